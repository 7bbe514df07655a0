#pragma once

#include <QtGlobal>

// The 96-byte header in front of every request and answer body. In memory the numeric
// fields are in host order; toWire()/fromWire() convert to and from network order.
#pragma pack(push, 1)
struct CodecHeader
{
    static constexpr int kSize = 96;
    static constexpr quint8 kMagic0 = 0xBD;
    static constexpr quint8 kMagic1 = 0x60;
    static constexpr quint16 kVersion = 1;
    static constexpr quint16 kHeaderConst = 3;
    static constexpr quint16 kCompressAlgoZlib = 1001;
    static constexpr quint16 kCompressFlagZlib = 1;
    static constexpr quint16 kCompressFlagStored = 2;
    static constexpr quint16 kCryptAlgoRsa = 1;
    static constexpr quint16 kCryptAlgoAes = 5;
    static constexpr quint32 kTerminalCode = 0x0035000D;

    quint8 magic[2];
    quint16 version;
    quint32 bodyLength;
    quint8 reserved1[32];
    quint32 rawLength;
    // The client version in a request, the server's result code in an answer.
    quint32 clientVersionOrRet;
    quint32 cmd;
    quint32 uid;
    quint8 deviceId[16];
    quint16 headerConst;
    quint16 compressAlgo;
    quint16 compressFlag;
    quint16 cryptAlgo;
    quint32 reserved2;
    quint16 syncType;
    quint32 terminalCode;
    quint8 reserved3[6];

    qint32 ret() const { return static_cast<qint32>(clientVersionOrRet); }

    // Writes the 96 header bytes in network order.
    void toWire(char* out) const;
    // Reads 96 header bytes in network order.
    static CodecHeader fromWire(const char* in);
};
#pragma pack(pop)

static_assert(sizeof(CodecHeader) == CodecHeader::kSize, "CodecHeader must be 96 bytes without gaps");
