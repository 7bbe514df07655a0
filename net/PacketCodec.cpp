/*
 * Holds the codec state behind one mutex and turns request bodies into compressed, encrypted codec
 * frames and answer frames back into plain bodies. Setters and readers lock only to copy fields.
 * pack copies the uid, client version, device id and session key under the lock, then compresses
 * and encrypts outside it, so cipher work on the connection thread never holds up a setter on the
 * GUI thread. unpack reads the session key when the answer arrives, so a key set between a request
 * and its answer decides how that answer is decrypted. prepareThread and releaseThread bracket
 * per-thread cipher setup with the server's RSA key from DeploySettings.
 */
#include "PacketCodec.h"

#include "BodyCodec.h"
#include "CodecPacket.h"
#include "DeploySettings.h"

#include <QDebug>
#include <QMutexLocker>

#include <cstring>

namespace {

// The key text ends at its first zero byte.
QByteArray keyText(const QByteArray& key)
{
    // A key without a zero byte comes back whole; "ab\0cd" gives "ab", so bytes after the first
    // zero never reach the cipher.
    const int end = key.indexOf('\0');
    return end < 0 ? key : key.left(end);
}

} // namespace

PacketCodec& PacketCodec::instance()
{
    // Never destroyed: the connection thread may still pack while the process exits
    // without joining it, after function-local statics are gone.
    static PacketCodec* const codec = new PacketCodec;
    return *codec;
}

void PacketCodec::setUid(int uid)
{
    QMutexLocker lock(&m_mutex);
    m_uid = uid;
}

int PacketCodec::uid() const
{
    QMutexLocker lock(&m_mutex);
    return m_uid;
}

void PacketCodec::setClientVersion(int version)
{
    QMutexLocker lock(&m_mutex);
    m_clientVersion = version;
}

// The id is cut or zero-padded to 16 bytes: a 10-byte id leaves bytes 10 to 15 zero, and a 20-byte
// id keeps only its first 16 bytes.
void PacketCodec::setDeviceId(const QByteArray& id)
{
    QByteArray stored;
    {
        QMutexLocker lock(&m_mutex);
        std::memset(m_deviceId, 0, sizeof(m_deviceId));
        std::memcpy(m_deviceId, id.constData(), size_t(qMin(id.size(), kDeviceIdSize)));
        // The copy for the log is taken under the lock, so it shows the same bytes that pack will
        // copy into a header.
        stored = QByteArray(reinterpret_cast<const char*>(m_deviceId), kDeviceIdSize);
    }
    // Raw id bytes are not text; the log carries them as hex.
    qDebug("deviceId : [%s] [%d]", stored.toHex().constData(), CodecHeader::kSize);
}

// Always returns true. The key is stored whole, including any bytes after a zero byte; it is cut
// only when read through keyText.
bool PacketCodec::setSessionKey(const QByteArray& key)
{
    qDebug() << "setting session key";
    {
        QMutexLocker lock(&m_mutex);
        m_sessionKey = key;
    }
    qDebug() << "session key set";
    return true;
}

QByteArray PacketCodec::deviceId() const
{
    QMutexLocker lock(&m_mutex);
    return QByteArray(reinterpret_cast<const char*>(m_deviceId), kDeviceIdSize);
}

QByteArray PacketCodec::sessionKeyText() const
{
    QMutexLocker lock(&m_mutex);
    return keyText(m_sessionKey);
}

bool PacketCodec::pack(int cmd, const QByteArray& body, QByteArray& out, bool useRsa, quint16 syncType)
{
    CodecPacket packet;
    CodecHeader& h = packet.header();
    QByteArray key;
    {
        // All the state fields are read in one locked step, so a packet never mixes the uid of one
        // setting with the key or device id of another.
        QMutexLocker lock(&m_mutex);
        h.clientVersionOrRet = quint32(m_clientVersion);
        h.uid = quint32(m_uid);
        std::memcpy(h.deviceId, m_deviceId, sizeof(h.deviceId));
        // RSA packets carry the login and need no session key, so the key is read only for AES.
        if (!useRsa)
            key = keyText(m_sessionKey);
    }
    h.cmd = quint32(cmd);
    h.syncType = syncType;
    h.headerConst = CodecHeader::kHeaderConst;
    h.terminalCode = CodecHeader::kTerminalCode;
    h.compressAlgo = CodecHeader::kCompressAlgoZlib;
    h.compressFlag = CodecHeader::kCompressFlagZlib;
    // rawLength records the size before compression; unpack hands it back to decompressBody to
    // size the inflated body.
    h.rawLength = quint32(body.size());
    h.cryptAlgo = useRsa ? CodecHeader::kCryptAlgoRsa : CodecHeader::kCryptAlgoAes;

    QByteArray compressed;
    // compressBody receives pointers to compressFlag and compressAlgo, so the header ends up
    // describing what was actually applied to the body.
    const int zrc =
        BodyCodec::compressBody(body.constData(), body.size(), &compressed, &h.compressFlag, &h.compressAlgo);
    if (zrc != 0 && zrc != 8)
        return false;

    QByteArray encrypted;
    int crc = 0;
    if (useRsa) {
        const QByteArray modulus = DeploySettings::instance().rsaModulus();
        const QByteArray exponent = DeploySettings::instance().rsaExponent();
        crc = BodyCodec::rsaEncryptBody(compressed.constData(), compressed.size(), &encrypted,
                                        modulus.constData(), exponent.constData());
    } else {
        crc = BodyCodec::aesEncryptBody(compressed.constData(), compressed.size(), &encrypted,
                                        key.constData(), key.size());
        qDebug() << "session key used to encrypt the body";
    }
    // Every failure returns before serialize, so out is left untouched, as the header promises.
    if (crc != 0)
        return false;

    packet.body() = encrypted;
    packet.serialize(out);
    return true;
}

void PacketCodec::prepareThread()
{
    // The modulus and exponent are handed to BodyCodec for the calling thread, so that thread is
    // ready before it packs a login.
    const QByteArray modulus = DeploySettings::instance().rsaModulus();
    const QByteArray exponent = DeploySettings::instance().rsaExponent();
    BodyCodec::prepareThread(modulus.constData(), exponent.constData());
}

void PacketCodec::releaseThread()
{
    BodyCodec::releaseThread();
}

bool PacketCodec::unpack(const QByteArray& frame, std::optional<CodecHeader>& header,
                         std::optional<QByteArray>& body)
{
    // Both optionals are cleared first, so every false return leaves them unset.
    header.reset();
    body.reset();
    CodecPacket packet;
    qDebug("before unpackBody at [line %d]", 357);
    if (packet.unpackBody(frame) != 0)
        return false;
    qDebug("before getHead at [line %d]", 363);
    const CodecHeader& h = packet.header();
    qDebug("before check head->ret %d at [line %d]", h.ret(), 366);
    // A non-zero server result carries no body to read; the header alone goes back so the caller
    // can see the result.
    if (h.ret() != 0) {
        header = h;
        return true;
    }
    qDebug("before decompress at [line %d]", 372);
    // An empty body skips decryption and decompression and yields result 0 with an empty body.
    if (packet.body().isEmpty()) {
        header = h;
        body = QByteArray();
        return true;
    }

    qDebug() << "session key used to decode the body";
    const QByteArray key = sessionKeyText();
    QByteArray plain;
    if (BodyCodec::aesDecryptBody(packet.body().constData(), packet.body().size(), &plain, key.constData(),
                                  key.size()) != 0) {
        qErrnoWarning("decrypt failed at [line %d]", 211);
        return false;
    }
    // The steps run in the reverse order of pack: decrypt first, then inflate to rawLength using
    // the flag and algorithm named in the header.
    QByteArray inflated;
    if (BodyCodec::decompressBody(plain.constData(), plain.size(), &inflated, h.rawLength, h.compressFlag,
                                  h.compressAlgo) != 0) {
        qErrnoWarning("Decompress failed at [line %d]", 221);
        return false;
    }
    header = h;
    body = inflated;
    return true;
}
