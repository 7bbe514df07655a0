#pragma once

#include <QString>

// Text that came from a peer (an answer body, an error text), ready for one log line:
// cut to a bounded length, then backslashes and line breaks written as escapes.
class PeerText
{
public:
    static constexpr int kLimit = 1024;

    static QString forLog(const QString& text);
};
