#pragma once

#include "CodecHeader.h"

#include <QByteArray>
#include <QMutex>

#include <optional>

// The process-wide codec state (uid, client version, session key, device id) and the
// packing of request bodies into codec frames and of answer frames back into bodies.
// The GUI thread sets the state; the connection thread packs; both may run at once.
class PacketCodec
{
public:
    static constexpr int kDeviceIdSize = 16;

    static PacketCodec& instance();

    void setUid(int uid);
    void setClientVersion(int version);
    void setDeviceId(const QByteArray& id);
    bool setSessionKey(const QByteArray& key);
    QByteArray deviceId() const;
    int uid() const;

    // Appends one frame to out. useRsa encrypts with the server's public key (login),
    // otherwise AES under the session key. On false nothing is appended.
    bool pack(int cmd, const QByteArray& body, QByteArray& out, bool useRsa, quint16 syncType);

    // Takes one answer frame apart. false: rejected or undecodable, header and body unset.
    // true with only header set: the server's result is not 0 and no body is read.
    // true with both: result 0 and the decoded (possibly empty) body.
    bool unpack(const QByteArray& frame, std::optional<CodecHeader>& header, std::optional<QByteArray>& body);

    // Sets up the calling thread for packing and unpacking (zlib, ciphers, the server's
    // key): a thread that will carry the login calls it before the user can ask for one.
    static void prepareThread();
    // Its counterpart, on the same thread as it finishes (BodyCodec::releaseThread()).
    static void releaseThread();

private:
    PacketCodec() = default;
    PacketCodec(const PacketCodec&) = delete;
    PacketCodec& operator=(const PacketCodec&) = delete;

    QByteArray sessionKeyText() const;

    mutable QMutex m_mutex;
    qint32 m_uid = 0;
    qint32 m_clientVersion = 0;
    QByteArray m_sessionKey;
    quint8 m_deviceId[kDeviceIdSize] = {};
};
