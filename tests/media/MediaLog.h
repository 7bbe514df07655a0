#pragma once

#include <QStringList>

class LogCapture;

// What the media code logged: its debug lines only (the session's connection runs
// alongside and logs too), with runs of spaces collapsed, since qDebug puts a space
// between the items of a line.
class MediaLog
{
public:
    static QStringList lines(const LogCapture& log);
};
