/*
 * Converts the packed header between its in-memory form, with numeric fields in host order, and
 * the 96-byte wire image in network byte order.
 */
#include "CodecHeader.h"

#include <QtEndian>

#include <cstring>

namespace {

template <typename T> void put(char* out, int offset, T value)
{
    qToBigEndian<T>(value, out + offset);
}

template <typename T> T get(const char* in, int offset)
{
    return qFromBigEndian<T>(in + offset);
}

} // namespace

void CodecHeader::toWire(char* out) const
{
    // The raw copy carries the byte arrays (magic, reserved bytes, device id) unchanged. Every
    // multi-byte field is then rewritten big-endian at its packed offset, for example bodyLength
    // at bytes 4 to 7.
    std::memcpy(out, this, kSize);
    put<quint16>(out, 2, version);
    put<quint32>(out, 4, bodyLength);
    put<quint32>(out, 40, rawLength);
    put<quint32>(out, 44, clientVersionOrRet);
    put<quint32>(out, 48, cmd);
    put<quint32>(out, 52, uid);
    put<quint16>(out, 72, headerConst);
    put<quint16>(out, 74, compressAlgo);
    put<quint16>(out, 76, compressFlag);
    put<quint16>(out, 78, cryptAlgo);
    put<quint32>(out, 80, reserved2);
    put<quint16>(out, 84, syncType);
    put<quint32>(out, 86, terminalCode);
}

CodecHeader CodecHeader::fromWire(const char* in)
{
    CodecHeader h;
    // The same steps in reverse: byte arrays are taken as they are, and each numeric field
    // replaces its copied wire-order value.
    std::memcpy(&h, in, kSize);
    h.version = get<quint16>(in, 2);
    h.bodyLength = get<quint32>(in, 4);
    h.rawLength = get<quint32>(in, 40);
    h.clientVersionOrRet = get<quint32>(in, 44);
    h.cmd = get<quint32>(in, 48);
    h.uid = get<quint32>(in, 52);
    h.headerConst = get<quint16>(in, 72);
    h.compressAlgo = get<quint16>(in, 74);
    h.compressFlag = get<quint16>(in, 76);
    h.cryptAlgo = get<quint16>(in, 78);
    h.reserved2 = get<quint32>(in, 80);
    h.syncType = get<quint16>(in, 84);
    h.terminalCode = get<quint32>(in, 86);
    return h;
}
