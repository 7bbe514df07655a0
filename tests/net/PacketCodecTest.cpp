/*
 * Checks the encoding under PacketCodec: BodyCodec's AES, RSA and zlib steps against fixed
 * vectors, size tables and WireBuilder's server-side references, then whole request frames made by
 * pack and answer frames read by unpack. The AES, RSA and zlib cases call BodyCodec directly; the
 * frame cases derive from CodecStateTest, which sets the process-wide codec back to uid 0, client
 * version 0, no device id and an empty session key first. BodyCodec calls return an int code, 0 on
 * success, and the cases pin the other codes; pack and unpack return bool, and the refusals tested
 * here leave the frame as it was or header and body without a value.
 */
#include "PacketCodec.h"
#include "BodyCodec.h"
#include "CodecPacket.h"
#include "LogCapture.h"
#include "RsaTestKey.h"
#include "TestDeploy.h"
#include "WireBuilder.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

namespace {

// Fixed request body used by several cases; AesKnownAnswer pins its ciphertext under each key.
const QByteArray kSyncBody = QByteArray::fromHex("0a02080d");
const QByteArray kHash = "e10adc3949ba59abbe56e057f20f883e"; // MD5 of "123456"

// Random bytes, which zlib does not shrink here, so bodies made of them take the stored path; each
// call differs.
QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    for (char& c : b)
        c = char(QRandomGenerator::global()->bounded(256));
    return b;
}

// Repeated text that compresses well, cut to exactly n bytes.
QByteArray textBytes(int n)
{
    QByteArray b;
    while (b.size() < n)
        b += "channel member list entry; ";
    return b.left(n);
}

// Resets the process-wide codec state each case depends on.
class CodecStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PacketCodec& codec = PacketCodec::instance();
        codec.setUid(0);
        codec.setClientVersion(0);
        codec.setDeviceId(QByteArray());
        codec.setSessionKey(QByteArray());
    }

    // Returns nullopt when unpack refuses the frame, else the body, or "<no body>" when the header
    // came without one, so a missing body never equals an expected empty one; ret, if given,
    // receives the header's result.
    static std::optional<QByteArray> unpackBody(const QByteArray& frame, qint32* ret = nullptr)
    {
        std::optional<CodecHeader> header;
        std::optional<QByteArray> body;
        if (!PacketCodec::instance().unpack(frame, header, body))
            return std::nullopt;
        EXPECT_TRUE(header.has_value());
        if (ret)
            *ret = header->ret();
        return body ? body : QByteArray("<no body>");
    }
};

// ---- AES ----

struct AesVector
{
    const char* key;
    const char* cipherHex;
};

class AesKnownAnswer : public ::testing::TestWithParam<AesVector>
{
};

TEST_P(AesKnownAnswer, EncryptsSyncBodyToVector)
{
    const QByteArray key(GetParam().key);
    QByteArray out;
    ASSERT_EQ(
        BodyCodec::aesEncryptBody(kSyncBody.constData(), kSyncBody.size(), &out, key.constData(), key.size()),
        0);
    // The ciphertext is compared as hex, then decrypted back to prove the round trip.
    EXPECT_EQ(out.toHex(), QByteArray(GetParam().cipherHex));

    QByteArray back;
    ASSERT_EQ(BodyCodec::aesDecryptBody(out.constData(), out.size(), &back, key.constData(), key.size()), 0);
    EXPECT_EQ(back, kSyncBody);
}

// An empty key is the zero key; a 32-digit hash keys with its first 16 digits.
INSTANTIATE_TEST_SUITE_P(KeyDerivation, AesKnownAnswer,
                         ::testing::Values(AesVector{"", "750239fd3feebd877f6b4f389ed026a9"},
                                           AesVector{"e10adc3949ba59ab", "07249b50ff3fd239bddcd3fa16e07b30"},
                                           AesVector{"e10adc3949ba59abbe56e057f20f883e",
                                                     "07249b50ff3fd239bddcd3fa16e07b30"}));

// Plain length paired with the expected cipher length.
class AesSize : public ::testing::TestWithParam<std::pair<int, int>>
{
};

TEST_P(AesSize, PadsToNextWholeBlockAndRoundTrips)
{
    const QByteArray plain = randomBytes(GetParam().first);
    QByteArray out;
    ASSERT_EQ(
        BodyCodec::aesEncryptBody(plain.constData(), plain.size(), &out, kHash.constData(), kHash.size()), 0);
    // The table fits length / 16 * 16 + 16: 15 gives 16, 16 gives 32, 32 gives 48; a whole block
    // of padding is added when the input already fills blocks.
    EXPECT_EQ(out.size(), GetParam().second);
    // The server's own AES (PKCS#7) must read it.
    EXPECT_EQ(WireBuilder::aesEncrypt(plain, kHash), out);
    QByteArray back;
    ASSERT_EQ(BodyCodec::aesDecryptBody(out.constData(), out.size(), &back, kHash.constData(), kHash.size()),
              0);
    EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, AesSize,
                         ::testing::Values(std::make_pair(0, 16), std::make_pair(1, 16),
                                           std::make_pair(15, 16), std::make_pair(16, 32),
                                           std::make_pair(17, 32), std::make_pair(31, 32),
                                           std::make_pair(32, 48)));

TEST(AesDecrypt, RejectsLengthsThatAreNotWholeBlocks)
{
    // Each length is refused with 8, including 0, and out keeps its earlier contents.
    for (int n : {0, 8, 15, 17, 20, 31}) {
        const QByteArray cipher = randomBytes(n);
        QByteArray out("untouched");
        EXPECT_EQ(BodyCodec::aesDecryptBody(cipher.constData(), cipher.size(), &out, "", 0), 8) << n;
        EXPECT_EQ(out, QByteArray("untouched")) << n;
    }
}

TEST(AesDecrypt, ChecksOnlyTheLastPaddingByte)
{
    struct Case
    {
        int last;
        int expected;
    };
    // 1 to 16 as the last byte is accepted and removes that many bytes; 0 and anything above 16
    // give 8, and the bytes before it are never checked.
    for (const Case c : {Case{0, 8}, Case{17, 8}, Case{255, 8}, Case{16, 0}, Case{5, 0}, Case{1, 0}}) {
        QByteArray block = randomBytes(32);
        block[31] = char(c.last);
        // Encrypted without added padding, so block[31] is what decryption reads as the pad
        // length.
        const QByteArray cipher = WireBuilder::aesEncryptRaw(block, kHash);
        QByteArray out;
        EXPECT_EQ(BodyCodec::aesDecryptBody(cipher.constData(), cipher.size(), &out, kHash.constData(), 16),
                  c.expected)
            << c.last;
        if (c.expected == 0) {
            // With last = 5, 32 - 5 = 27 bytes come back.
            EXPECT_EQ(out, block.left(32 - c.last)) << c.last;
        }
    }
}

TEST(AesSteps, MissingInputOrKeyIsRejected)
{
    QByteArray out;
    // A null input or null key pointer gives 8 even when its length is 0.
    EXPECT_EQ(BodyCodec::aesEncryptBody(nullptr, 0, &out, "", 0), 8);
    EXPECT_EQ(BodyCodec::aesEncryptBody("abc", 3, &out, nullptr, 0), 8);
    EXPECT_EQ(BodyCodec::aesDecryptBody(nullptr, 16, &out, "", 0), 8);
    EXPECT_EQ(BodyCodec::aesDecryptBody(randomBytes(16).constData(), 16, &out, nullptr, 0), 8);
}

// A thread that released its state and then carries another body sets it up again and
// gives the same bytes.
TEST(AesSteps, AThreadWorksOnAfterReleasingItsState)
{
    const QByteArray body = randomBytes(100);
    const QByteArray key = "0123456789abcdef";
    QByteArray first;
    QByteArray again;
    QByteArray opened;
    std::thread([&] {
        EXPECT_EQ(
            BodyCodec::aesEncryptBody(body.constData(), body.size(), &first, key.constData(), key.size()), 0);
        BodyCodec::releaseThread();
        // A second release in a row must be harmless; the next call on this thread sets its state
        // up again.
        BodyCodec::releaseThread();
        EXPECT_EQ(
            BodyCodec::aesEncryptBody(body.constData(), body.size(), &again, key.constData(), key.size()), 0);
        EXPECT_EQ(
            BodyCodec::aesDecryptBody(again.constData(), again.size(), &opened, key.constData(), key.size()),
            0);
        BodyCodec::releaseThread();
    }).join();
    // Same body and key before and after the release must give the same ciphertext.
    EXPECT_EQ(again, first);
    EXPECT_EQ(opened, body);
}

// ---- RSA ----

class RsaSize : public ::testing::TestWithParam<std::pair<int, int>>
{
};

TEST_P(RsaSize, SplitsInto116ByteBlocksOfPkcs1Type2)
{
    RsaTestKey& key = RsaTestKey::instance();
    const QByteArray plain = randomBytes(GetParam().first);
    QByteArray out;
    ASSERT_EQ(BodyCodec::rsaEncryptBody(plain.constData(), plain.size(), &out, key.modulusHex().constData(),
                                        "010001"),
              0);
    ASSERT_EQ(out.size(), GetParam().second);

    QByteArray joined;
    // Each 128-byte output block carries at most 116 input bytes: 117 bytes give two blocks (256),
    // 233 give three (384), and 0 still gives one.
    for (int offset = 0; offset < out.size(); offset += 128) {
        const QByteArray block = out.mid(offset, 128);
        const QByteArray raw = key.rawDecrypt(block);
        ASSERT_EQ(raw.size(), 128);
        // Input bytes in this block: for 117 bytes, block 0 holds 116 and block 1 holds 1.
        const int m = qMin(116, plain.size() - offset / 128 * 116);
        // 00 02, then k - 3 - m nonzero random bytes, 00, the m input bytes.
        EXPECT_EQ(quint8(raw[0]), 0x00);
        EXPECT_EQ(quint8(raw[1]), 0x02);
        // For m = 116 this is 2 + 125 - 116 = 11, so nine padding bytes (2 to 10) and the zero at
        // 11.
        const int separator = 2 + 128 - 3 - m;
        for (int i = 2; i < separator; ++i)
            ASSERT_NE(raw[i], '\0') << "padding byte " << i;
        EXPECT_EQ(raw[separator], '\0');
        EXPECT_EQ(raw.mid(separator + 1), plain.mid(offset / 128 * 116, m));

        // decrypt removes the padding and must give the same m bytes.
        const std::optional<QByteArray> decoded = key.decrypt(block);
        ASSERT_TRUE(decoded.has_value());
        joined += *decoded;
    }
    EXPECT_EQ(joined, plain);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, RsaSize,
                         ::testing::Values(std::make_pair(0, 128), std::make_pair(1, 128),
                                           std::make_pair(116, 128), std::make_pair(117, 256),
                                           std::make_pair(232, 256), std::make_pair(233, 384)));

TEST(RsaEncrypt, PaddingIsRandom)
{
    RsaTestKey& key = RsaTestKey::instance();
    QByteArray a;
    QByteArray b;
    BodyCodec::rsaEncryptBody("abc", 3, &a, key.modulusHex().constData(), "010001");
    BodyCodec::rsaEncryptBody("abc", 3, &b, key.modulusHex().constData(), "010001");
    // The same input under the same key must differ between calls, because the padding bytes are
    // random.
    EXPECT_NE(a, b);
}

// The key parsed for one body must not outlive a change of the key text.
TEST(RsaEncrypt, EncryptsUnderTheKeyItIsGivenEachTime)
{
    // Instance, other, then instance again, so a key kept from the round before would be caught in
    // the second and third rounds.
    RsaTestKey* const keys[] = {&RsaTestKey::instance(), &RsaTestKey::other(), &RsaTestKey::instance()};
    for (RsaTestKey* key : keys) {
        QByteArray out;
        ASSERT_EQ(BodyCodec::rsaEncryptBody("abc", 3, &out, key->modulusHex().constData(), "010001"), 0);
        EXPECT_EQ(key->decrypt(out), QByteArray("abc"));
        RsaTestKey* const wrong =
            key == &RsaTestKey::other() ? &RsaTestKey::instance() : &RsaTestKey::other();
        // The key that was not used must not open the result.
        EXPECT_NE(wrong->decrypt(out), QByteArray("abc"));
    }
    // A bad text after a good one is refused, not served from the earlier key.
    QByteArray out;
    // Code 1 for a modulus that is not hex, with out left empty.
    EXPECT_EQ(BodyCodec::rsaEncryptBody("abc", 3, &out, "NOT-HEX", "010001"), 1);
    EXPECT_TRUE(out.isEmpty());
}

TEST(RsaEncrypt, ReportsEachBadArgument)
{
    const QByteArray modulus = RsaTestKey::instance().modulusHex();
    QByteArray out;
    // 8 for a null input, output or modulus; 1 for a modulus that is not hex or is empty; 2 for an
    // exponent that is not hex; out stays empty throughout.
    EXPECT_EQ(BodyCodec::rsaEncryptBody(nullptr, 0, &out, modulus.constData(), "010001"), 8);
    EXPECT_EQ(BodyCodec::rsaEncryptBody("a", 1, nullptr, modulus.constData(), "010001"), 8);
    EXPECT_EQ(BodyCodec::rsaEncryptBody("a", 1, &out, nullptr, "010001"), 8);
    EXPECT_EQ(BodyCodec::rsaEncryptBody("a", 1, &out, "NOT-HEX", "010001"), 1);
    EXPECT_EQ(BodyCodec::rsaEncryptBody("a", 1, &out, "", "010001"), 1);
    EXPECT_EQ(BodyCodec::rsaEncryptBody("a", 1, &out, modulus.constData(), "XY"), 2);
    EXPECT_TRUE(out.isEmpty());
}

// ---- zlib ----

class Compression : public ::testing::TestWithParam<int>
{
};

TEST_P(Compression, GivesTheBytesOfOneShotCompressOrStores)
{
    // When WireBuilder's one-shot zlib output is shorter than the input, it must be returned byte
    // for byte with code 0 and flag 1; otherwise the input is kept as is with code 8 and flag 2.
    for (const QByteArray& plain : {textBytes(GetParam()), randomBytes(GetParam())}) {
        for (int round = 0; round < 2; ++round) { // the per-thread stream is reused
            // Both are in-out; starting them at 1 and 1001 shows what the call writes, and algo
            // must come back 1001 either way.
            quint16 flag = 1;
            quint16 algo = 1001;
            QByteArray out;
            const int rc = BodyCodec::compressBody(plain.constData(), plain.size(), &out, &flag, &algo);
            const QByteArray reference = WireBuilder::zlibCompress(plain);
            // For size 0 the reference can never be shorter than the input, so the stored branch
            // is checked.
            if (reference.size() < plain.size()) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(flag, 1);
                EXPECT_EQ(out, reference);
            } else {
                EXPECT_EQ(rc, 8);
                EXPECT_EQ(flag, 2);
                EXPECT_EQ(out, plain);
            }
            EXPECT_EQ(algo, 1001);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Compression, ::testing::Values(0, 4, 64, 1024, 65536));

TEST(Decompression, ResultCodes)
{
    const QByteArray plain = textBytes(1000);
    const QByteArray packed = WireBuilder::zlibCompress(plain);
    struct Case
    {
        const char* what;
        QByteArray data;
        quint32 rawLength;
        quint16 flag;
        quint16 algo;
        int rc;
        int outSize;
    };
    // Codes as pinned: 0 success, 2 for raw length 0 or no data, 4 for algorithm 1000, 6 when
    // inflating fails, the raw length is too small or over the cap, 7 for flag 3; a larger raw
    // length is fine and a stored body ignores it.
    const Case cases[] = {
        {"exact raw length", packed, 1000, 1, 1001, 0, 1000},
        {"larger raw length", packed, 5000, 1, 1001, 0, 1000},
        {"smaller raw length", packed, 999, 1, 1001, 6, -1},
        {"stored ignores raw length", plain, 7, 2, 1001, 0, 1000},
        {"algorithm 1000", packed, 1000, 1, 1000, 4, -1},
        {"flag 3", packed, 1000, 3, 1001, 7, -1},
        {"raw length 0", packed, 0, 1, 1001, 2, -1},
        {"no data", QByteArray(), 1000, 1, 1001, 2, -1},
        {"truncated stream", packed.left(packed.size() - 3), 1000, 1, 1001, 6, -1},
        {"garbage", randomBytes(64), 1000, 1, 1001, 6, -1},
        {"raw length over the cap", packed, 0xFFFFFFFFu, 1, 1001, 6, -1},
    };
    for (const Case& c : cases) {
        QByteArray out;
        EXPECT_EQ(
            BodyCodec::decompressBody(c.data.constData(), c.data.size(), &out, c.rawLength, c.flag, c.algo),
            c.rc)
            << c.what;
        // Output is checked only where the call must succeed.
        if (c.outSize >= 0) {
            EXPECT_EQ(out, plain) << c.what;
        }
    }
}

// ---- frames ----

TEST_F(CodecStateTest, SyncKeyRequestFrameLayout)
{
    PacketCodec& codec = PacketCodec::instance();
    codec.setUid(123456);
    codec.setClientVersion(0x0101000B);
    codec.setDeviceId(QByteArray::fromHex("00112233445566778899aabbccddeeff"));

    // pack appends, so the 6-byte prefix survives and is removed before offsets are read.
    QByteArray frame("prefix");
    ASSERT_TRUE(codec.pack(74, kSyncBody, frame, false, 7));
    // 4-byte length prefix, 96 header bytes and a 16-byte AES body; the length field counts the
    // 112 bytes after itself.
    ASSERT_EQ(frame.size(), 6 + 116);
    frame.remove(0, 6);
    using W = WireBuilder;
    EXPECT_EQ(W::u32(frame, 0), 112u);
    EXPECT_EQ(quint8(frame[4]), 0xBD);
    EXPECT_EQ(quint8(frame[5]), 0x60);
    EXPECT_EQ(W::u16(frame, 4 + 2), 1);
    // 16 is the encrypted body length; the 4 at 4 + 40 is kSyncBody's plain length.
    EXPECT_EQ(W::u32(frame, 4 + 4), 16u);
    EXPECT_EQ(frame.mid(4 + 8, 32), QByteArray(32, '\0'));
    EXPECT_EQ(W::u32(frame, 4 + 40), 4u);
    EXPECT_EQ(W::u32(frame, 4 + 44), 0x0101000Bu);
    // Command, then the uid, device id and client version as set above.
    EXPECT_EQ(W::u32(frame, 4 + 48), 74u);
    EXPECT_EQ(W::u32(frame, 4 + 52), 123456u);
    EXPECT_EQ(frame.mid(4 + 56, 16).toHex(), QByteArray("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(W::u16(frame, 4 + 72), 3);
    EXPECT_EQ(W::u16(frame, 4 + 74), 1001);
    // 2: four bytes do not shrink, so the body is stored before encryption.
    EXPECT_EQ(W::u16(frame, 4 + 76), 2);
    // 5 for a body under the session key; LoginFrame sees 1 when pack is asked for a login.
    EXPECT_EQ(W::u16(frame, 4 + 78), 5);
    EXPECT_EQ(W::u32(frame, 4 + 80), 0u);
    // The last argument given to pack.
    EXPECT_EQ(W::u16(frame, 4 + 84), 7);
    EXPECT_EQ(W::u32(frame, 4 + 86), 0x0035000Du);
    EXPECT_EQ(frame.mid(4 + 90, 6), QByteArray(6, '\0'));
    // With an empty session key the body equals the empty-key vector in AesKnownAnswer.
    EXPECT_EQ(frame.mid(100).toHex(), QByteArray("750239fd3feebd877f6b4f389ed026a9"));
}

TEST_F(CodecStateTest, CompressedRequestDecodesOnTheServerSide)
{
    PacketCodec::instance().setSessionKey(kHash);
    const QByteArray plain = textBytes(3000);
    QByteArray frame;
    ASSERT_TRUE(PacketCodec::instance().pack(2084, plain, frame, false, 0));
    // 3000 bytes of text shrink, so flag 1 and raw length 3000 are set and the server-side decoder
    // recovers the text with the 16-character key.
    EXPECT_EQ(WireBuilder::u16(frame, 4 + 76), 1);
    EXPECT_EQ(WireBuilder::u32(frame, 4 + 40), 3000u);
    EXPECT_EQ(WireBuilder::requestBody(frame, kHash.left(16)), plain);
}

TEST_F(CodecStateTest, SessionKeyTextEndsAtFirstZeroByte)
{
    QByteArray a;
    QByteArray b;
    PacketCodec::instance().setSessionKey(QByteArray("abc\0xyz", 7));
    PacketCodec::instance().pack(74, kSyncBody, a, false, 0);
    PacketCodec::instance().setSessionKey("abc");
    PacketCodec::instance().pack(74, kSyncBody, b, false, 0);
    // The frames are compared whole, so pack must also put nothing random into a frame that is not
    // a login.
    EXPECT_EQ(a, b);
}

class LoginFrame : public CodecStateTest, public ::testing::WithParamInterface<std::pair<int, int>>
{
};

TEST_P(LoginFrame, IsRsaEncryptedWithTheConfiguredModulus)
{
    // A login takes the modulus from the deploy settings written here.
    TestDeploy::write(8080, RsaTestKey::instance().modulusHex());
    PacketCodec::instance().setSessionKey(kHash);
    const QByteArray plain = randomBytes(GetParam().first); // incompressible: sent stored
    QByteArray frame;
    // The login argument selects RSA instead of AES; the raw length is the plain size and the flag
    // is 2 since random bytes do not shrink.
    ASSERT_TRUE(PacketCodec::instance().pack(10, plain, frame, true, 0));
    EXPECT_EQ(WireBuilder::u16(frame, 4 + 78), 1);
    EXPECT_EQ(WireBuilder::u16(frame, 4 + 76), 2);
    EXPECT_EQ(WireBuilder::u32(frame, 4 + 40), quint32(plain.size()));
    const QByteArray body = frame.mid(100);
    ASSERT_EQ(body.size(), GetParam().second);
    QByteArray joined;
    for (int offset = 0; offset < body.size(); offset += 128) {
        const std::optional<QByteArray> part = RsaTestKey::instance().decrypt(body.mid(offset, 128));
        ASSERT_TRUE(part.has_value());
        joined += *part;
    }
    EXPECT_EQ(joined, plain);
}

INSTANTIATE_TEST_SUITE_P(BlockBoundary, LoginFrame,
                         ::testing::Values(std::make_pair(116, 128), std::make_pair(117, 256)));

TEST_F(CodecStateTest, LoginWithUnparsableModulusIsNotPacked)
{
    // A modulus that is not hex makes pack refuse the login and leave the frame as it was.
    TestDeploy::write(8080, "ZZZZ");
    QByteArray frame("keep");
    EXPECT_FALSE(PacketCodec::instance().pack(10, kSyncBody, frame, true, 0));
    EXPECT_EQ(frame, QByteArray("keep"));
}

TEST_F(CodecStateTest, DeviceIdIsCopiedToSixteenBytes)
{
    struct Case
    {
        QByteArray given;
        QByteArray stored;
    };
    const QByteArray twenty = QByteArray::fromHex("0102030405060708090a0b0c0d0e0f1011121314");
    // Shorter ids are filled with zeros at the end, longer ones cut to 16, and an empty one
    // becomes 16 zeros; the copy at 4 + 56 in the header must match.
    const Case cases[] = {
        {twenty.left(10), twenty.left(10) + QByteArray(6, '\0')},
        {twenty.left(16), twenty.left(16)},
        {twenty, twenty.left(16)},
        {QByteArray(), QByteArray(16, '\0')},
    };
    for (const Case& c : cases) {
        PacketCodec::instance().setDeviceId(c.given);
        EXPECT_EQ(PacketCodec::instance().deviceId(), c.stored);
        QByteArray frame;
        PacketCodec::instance().pack(74, kSyncBody, frame, false, 0);
        EXPECT_EQ(frame.mid(4 + 56, 16), c.stored);
    }
}

// ---- unpack ----

TEST_F(CodecStateTest, AnswerRoundTrips)
{
    PacketCodec::instance().setSessionKey(kHash);
    // A short body, a compressible one and an incompressible one, so both the inflate and stored
    // paths are decoded.
    for (const QByteArray& plain : {kSyncBody, textBytes(5000), randomBytes(300)}) {
        WireBuilder::Frame f;
        f.plain = plain;
        f.key = kHash.left(16);
        // Starts away from 0 so a result never written would show.
        qint32 ret = -99;
        const std::optional<QByteArray> body = unpackBody(WireBuilder::answerFrame(f), &ret);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(*body, plain);
    }
}

// edit changes the frame description before it is built, cut changes the built bytes; either may
// be empty.
struct Rejection
{
    const char* what;
    std::function<void(WireBuilder::Frame&)> edit;
    std::function<void(QByteArray&)> cut;
};

class UnpackRejects : public CodecStateTest, public ::testing::WithParamInterface<Rejection>
{
};

TEST_P(UnpackRejects, Frame)
{
    PacketCodec::instance().setSessionKey(kHash);
    WireBuilder::Frame f;
    f.plain = textBytes(400);
    f.key = kHash.left(16);
    if (GetParam().edit)
        GetParam().edit(f);
    QByteArray frame = WireBuilder::answerFrame(f);
    if (GetParam().cut)
        GetParam().cut(frame);
    std::optional<CodecHeader> header;
    std::optional<QByteArray> body;
    // Any refusal must leave header and body without a value, not a half-filled header.
    EXPECT_FALSE(PacketCodec::instance().unpack(frame, header, body));
    EXPECT_FALSE(header.has_value());
    EXPECT_FALSE(body.has_value());
}

// Overwrites the big-endian length at the front of the frame.
void setLength(QByteArray& frame, quint32 v)
{
    qToBigEndian<quint32>(v, frame.data());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackRejects,
    ::testing::Values(
        Rejection{"first magic byte", [](WireBuilder::Frame& f) { f.magic0 = 0xBC; }, nullptr},
        Rejection{"second magic byte", [](WireBuilder::Frame& f) { f.magic1 = 0x61; }, nullptr},
        Rejection{"version 2", [](WireBuilder::Frame& f) { f.version = 2; }, nullptr},
        Rejection{"version 0", [](WireBuilder::Frame& f) { f.version = 0; }, nullptr},
        Rejection{"algorithm 1000", [](WireBuilder::Frame& f) { f.compressAlgo = 1000; }, nullptr},
        Rejection{"flag 3", [](WireBuilder::Frame& f) { f.compressFlag = 3; }, nullptr},
        Rejection{"flag 0 on the wire",
                  [](WireBuilder::Frame& f) {
                      f.compressFlag = 2;
                      f.rawLength = 400;
                  },
                  [](QByteArray& b) {
                      // The flag bytes at 4 + 76 are zeroed after building, giving flag 0 on the
                      // wire.
                      b[4 + 76] = 0;
                      b[4 + 77] = 0;
                  }},
        Rejection{"raw length below the inflated size", [](WireBuilder::Frame& f) { f.rawLength = 399; },
                  nullptr},
        Rejection{"raw length beyond the cap", [](WireBuilder::Frame& f) { f.rawLength = 0xFFFFFFF0; },
                  nullptr},
        Rejection{"body length one more", [](WireBuilder::Frame& f) { f.bodyLengthDelta = 1; }, nullptr},
        Rejection{"body length one less", [](WireBuilder::Frame& f) { f.bodyLengthDelta = -1; }, nullptr},
        Rejection{"buffer one byte short", nullptr, [](QByteArray& b) { b.chop(1); }},
        Rejection{"buffer one byte long", nullptr, [](QByteArray& b) { b.append('\0'); }},
        Rejection{"frame length 95", nullptr,
                  [](QByteArray& b) {
                      // 95 header bytes after the length, one short of the 96 a header takes.
                      b = b.left(4 + 95);
                      setLength(b, 95);
                  }},
        Rejection{"negative frame length", nullptr, [](QByteArray& b) { setLength(b, 0x80000000u); }},
        Rejection{"frame length near 2^31", nullptr, [](QByteArray& b) { setLength(b, 0x7FFFFFFFu); }},
        Rejection{"length field only", nullptr, [](QByteArray& b) { b = b.left(4); }},
        Rejection{"three bytes", nullptr, [](QByteArray& b) { b = b.left(3); }},
        Rejection{"20-byte body",
                  [](WireBuilder::Frame& f) {
                      f.encrypt = false;
                      // 20 bytes cannot be whole AES blocks.
                      f.cipherOverride = randomBytes(20);
                  },
                  nullptr},
        Rejection{"last padding byte 0",
                  [](WireBuilder::Frame& f) {
                      f.encrypt = false;
                      f.compressFlag = 2;
                      // 32 zero bytes without added padding decrypt to a last byte of 0.
                      f.cipherOverride = WireBuilder::aesEncryptRaw(QByteArray(32, '\0'), kHash);
                  },
                  nullptr},
        Rejection{"last padding byte 17",
                  [](WireBuilder::Frame& f) {
                      f.encrypt = false;
                      f.compressFlag = 2;
                      // The last byte decrypts to 17, one above the 16 allowed.
                      f.cipherOverride = WireBuilder::aesEncryptRaw(QByteArray(32, '\x11'), kHash);
                  },
                  nullptr}),
    [](const ::testing::TestParamInfo<Rejection>& info) {
        QString name = QString::fromLatin1(info.param.what);
        // gtest parameter names may hold only letters, digits and underscores, so every other
        // character in the description becomes an underscore.
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"));
        return name.toStdString();
    });

TEST_F(CodecStateTest, NonZeroResultGivesHeaderWithoutBody)
{
    PacketCodec::instance().setSessionKey(kHash);
    for (qint32 ret : {-11, -100001, 5}) {
        WireBuilder::Frame f;
        f.ret = ret;
        // Not decryptable: it must not even be tried.
        f.encrypt = false;
        f.cipherOverride = randomBytes(20);
        std::optional<CodecHeader> header;
        std::optional<QByteArray> body;
        // A non-zero result, negative or positive, gives a header carrying it and no body, and
        // unpack still succeeds.
        ASSERT_TRUE(PacketCodec::instance().unpack(WireBuilder::answerFrame(f), header, body)) << ret;
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->ret(), ret);
        EXPECT_FALSE(body.has_value()) << ret;
    }
}

TEST_F(CodecStateTest, EmptyAnswerBodyIsNotDecrypted)
{
    WireBuilder::Frame f;
    f.encrypt = false;
    f.compressFlag = 2;
    const QByteArray frame = WireBuilder::answerFrame(f);
    // Length prefix plus header and no body bytes; with no session key set it unpacks to an empty
    // body.
    ASSERT_EQ(frame.size(), 100);
    const std::optional<QByteArray> body = unpackBody(frame);
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(body->isEmpty());
}

TEST_F(CodecStateTest, StoredAnswerIgnoresRawLength)
{
    PacketCodec::instance().setSessionKey(kHash);
    WireBuilder::Frame f;
    f.plain = textBytes(100);
    f.key = kHash.left(16);
    f.compressFlag = 2;
    f.rawLength = 3;
    // A raw length of 3 would cut an inflated body short; stored, it is ignored and all 100 bytes
    // come back.
    EXPECT_EQ(unpackBody(WireBuilder::answerFrame(f)), f.plain);
}

TEST_F(CodecStateTest, NoLogLineCarriesTheKey)
{
    LogCapture log;
    PacketCodec& codec = PacketCodec::instance();
    codec.setDeviceId(QByteArray::fromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90"));
    codec.setSessionKey(kHash);
    QByteArray frame;
    codec.pack(74, kSyncBody, frame, false, 0);
    WireBuilder::Frame ok;
    ok.plain = kSyncBody;
    ok.key = kHash.left(16);
    unpackBody(WireBuilder::answerFrame(ok));
    WireBuilder::Frame bad = ok;
    bad.encrypt = false;
    bad.cipherOverride = randomBytes(20);
    unpackBody(WireBuilder::answerFrame(bad));

    // The device id appears in hex and the failed decrypt of the 20-byte body is logged, so the
    // capture did see the codec's lines.
    EXPECT_TRUE(log.contains(QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90")));
    EXPECT_TRUE(log.contains(QStringLiteral("decrypt failed at [line 211]")));
    // Yet no line may hold the 16-character AES key, in either case.
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QString::fromLatin1(kHash.left(16)), Qt::CaseInsensitive))
            << line.toStdString();
}

} // namespace
