#pragma once

#include "VeskAuthInfo.h"

#include <QByteArray>
#include <QString>

#include <string>

// The feedback report posted after the logs are stored: client, device, user, the
// user's text and the storage key of the zipped logs, as JSON with keys in ascending
// order.
class FeedbackReport
{
public:
    // The device id as upper-case hex digits, the high half of each byte first.
    static QString deviceIdHex(const QByteArray& deviceId);

    // The report as UTF-8 JSON. Throws when it cannot be serialised.
    static std::string build(const QString& content, const VeskAuthInfo& user, const QString& logKey,
                             const QString& deviceIdHex);
};
