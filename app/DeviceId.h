#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <functional>

class QSettings;

// The 16-byte id of this installation, sent in the header of every request and with the
// feedback. Made once from a random UUID and kept in "d.ini" under "d".
class DeviceId
{
public:
    static constexpr int kSize = 16;
    using UuidSource = std::function<QUuid()>;

    // "d.ini" in the program's application-data location.
    static QString settingsPath();

    // The stored id, or a new one when the stored value is empty or missing: logs "uuid"
    // with its 32 hex digits and stores it. A stored value longer than 16 bytes gives its
    // first 16 and is left as it is. Logs "device id " with the id in hex.
    static QByteArray readOrCreate(QSettings& ini, const UuidSource& newUuid = &QUuid::createUuid);

    // The UUID's text without "{", "}" and "-", decoded pairwise in text order.
    static QString uuidDigits(const QUuid& uuid);
    static QByteArray fromDigits(const QString& digits);
    // In hex the id is FeedbackReport::deviceIdHex, as the feedback sends it.
};
