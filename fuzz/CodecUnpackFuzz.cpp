// The codec's unpacking of answer frames (PacketCodec, CodecPacket, BodyCodec) and the
// request layer's use of it. Three kinds of input, by the first byte:
//   0: a whole frame as the server sends it;
//   1: an answer whose payload (what comes after compression) is the fuzz input, in a
//      frame built and encrypted here under the session key, so that mutations reach
//      the decompression instead of dying in the cipher: rawLength (4 bytes),
//      compressFlag, compressAlgo (2 bytes each), result (4 bytes), then the payload;
//   2: a body (not empty: an empty one is never packed) that is packed and must unpack
//      to itself.

#include "BodyCodec.h"
#include "ByteReader.h"
#include "CodecPacket.h"
#include "FuzzEnvironment.h"
#include "NetCore.h"
#include "PacketCodec.h"

#include <QDataStream>

#include <optional>

namespace {

// The key the seed frames are encrypted with (fuzz/make-corpus.py uses the same).
const QByteArray kSessionKey = QByteArrayLiteral("0123456789abcdef");

void unpackFrame(const QByteArray& frame)
{
    std::optional<CodecHeader> header;
    std::optional<QByteArray> body;
    const bool ok = PacketCodec::instance().unpack(frame, header, body);
    FUZZ_CHECK(ok == header.has_value());
    if (ok) {
        FUZZ_CHECK(body.has_value() == (header->ret() == 0));
        // Inflating never gives more than the header announced.
        if (body && header->compressFlag == CodecHeader::kCompressFlagZlib)
            FUZZ_CHECK(quint32(body->size()) <= header->rawLength);
    } else {
        FUZZ_CHECK(!body.has_value());
    }

    QByteArray decoded;
    QDataStream out(&decoded, QIODevice::WriteOnly);
    const int ret = NetCore::UnpackResponse(out, frame.constData(), frame.size());
    if (!ok)
        FUZZ_CHECK(ret == NetCore::RESULT_UNDECODABLE || frame.isEmpty());
    else
        FUZZ_CHECK(ret == header->ret() && decoded == body.value_or(QByteArray()));
}

QByteArray encryptedAnswer(ByteReader& input)
{
    CodecPacket packet;
    CodecHeader& h = packet.header();
    h.rawLength = quint32(input.i32());
    h.compressFlag = input.u16();
    h.compressAlgo = input.u16();
    h.clientVersionOrRet = quint32(input.i32());
    h.cryptAlgo = CodecHeader::kCryptAlgoAes;
    const QByteArray payload = input.rest();
    if (!payload.isEmpty() && BodyCodec::aesEncryptBody(payload.constData(), payload.size(), &packet.body(),
                                                        kSessionKey.constData(), kSessionKey.size()) != 0)
        FuzzEnvironment::fail("AES encryption refused a body");
    QByteArray frame;
    packet.serialize(frame);
    return frame;
}

void roundTrip(const QByteArray& body)
{
    QByteArray frame;
    if (!PacketCodec::instance().pack(74, body, frame, false, 0))
        FuzzEnvironment::fail("a body could not be packed");
    std::optional<CodecHeader> header;
    std::optional<QByteArray> unpacked;
    FUZZ_CHECK(PacketCodec::instance().unpack(frame, header, unpacked));
    FUZZ_CHECK(unpacked && *unpacked == body);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment::setUp(argc, argv);
    PacketCodec::instance().setSessionKey(kSessionKey);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader input(data, size);
    switch (input.u8() % 3) {
    case 0:
        unpackFrame(input.rest());
        break;
    case 1:
        unpackFrame(encryptedAnswer(input));
        break;
    default: {
        const QByteArray body = input.rest();
        if (!body.isEmpty())
            roundTrip(body);
        break;
    }
    }
    return 0;
}
