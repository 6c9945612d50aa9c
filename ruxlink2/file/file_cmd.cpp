/*
 * Encodes and decodes the file transfer's wire formats: command messages made of a fixed header
 * (code at byte 12, body length at byte 28) followed by the body, the offer body, and the
 * break-point record that ends an incomplete temporary file.
 */
#include "file_cmd.h"

#include <string.h>

#include "byte_io.h"
#include "runtime/md5.h"

namespace RUX2 {

// Gives the body length each code needs; -1 marks an unknown code, which DecodeCmd rejects.
int CmdBodyLen(int code)
{
    switch (code) {
    case kCmdError: return 1;
    case kCmdOffer: return static_cast<int>(kOfferLen);
    case kCmdResume: return 8;
    case kCmdAccept:
    case kCmdSendCancel:
    case kCmdReadCancel:
    case kCmdDone:
    case kCmdPresent:
    case kCmdSendCancelAck:
    case kCmdReadCancelAck: return 0;
    default: return -1;
    }
}

std::vector<uint8_t> EncodeCmd(int code, const uint8_t *body, size_t n)
{
    // The message is zero-filled and always holds at least one body byte, even for commands
    // without a body.
    std::vector<uint8_t> m(kCmdHeadLen + (n > 0 ? n : 1), 0);
    cms::store_be32(m.data(), kCmdMarker);
    m[4] = 1;
    m[5] = 2;
    m[6] = 3;
    m[7] = 4;
    cms::store_be32(m.data() + 8, 1);
    cms::store_be32(m.data() + 12, static_cast<uint32_t>(code));
    cms::store_be32(m.data() + 28, static_cast<uint32_t>(n));
    if (n > 0) memcpy(m.data() + kCmdHeadLen, body, n);
    return m;
}

int DecodeCmd(const uint8_t *p, size_t n, int *code, const uint8_t **body)
{
    if (n < kCmdHeadLen) return -1;
    int c = static_cast<int>(cms::load_le32(p + 12));
    int need = CmdBodyLen(c);
    if (need < 0 || n < kCmdHeadLen + static_cast<size_t>(need)) return -1;
    // The file name must end inside its field.
    if (c == kCmdOffer && memchr(p + kCmdHeadLen + 8, 0, 256) == nullptr) return -1;
    *code = c;
    *body = p + kCmdHeadLen;
    return 0;
}

void EncodeOffer(uint8_t *out, const RuxFileInfo &info)
{
    memset(out, 0, kOfferLen);
    // Offer layout: length in bytes 0-7, name in 8-263, then head, middle and tail samples of 10
    // bytes each from 264, 274 and 284.
    cms::store_le64(out, static_cast<uint64_t>(info.filelen));
    memcpy(out + 8, info.filename, 256);
    memcpy(out + 264, info.head, 10);
    memcpy(out + 274, info.middle, 10);
    memcpy(out + 284, info.tail, 10);
}

void DecodeOffer(const uint8_t *p, RuxFileInfo &info)
{
    info.filelen = static_cast<int64_t>(cms::load_le64(p));
    memcpy(info.filename, p + 8, 256);
    memcpy(info.head, p + 264, 10);
    memcpy(info.middle, p + 274, 10);
    memcpy(info.tail, p + 284, 10);
}

void EncodeBreakPoint(uint8_t *out, const BreakPoint &bp)
{
    memset(out, 0, kBreakPointLen);
    // Record layout: marker, file length, end position, each 8 bytes little-endian, then the
    // checksum string of those 24 bytes.
    cms::store_le64(out, kBreakPointMarker);
    cms::store_le64(out + 8, static_cast<uint64_t>(bp.filelen));
    cms::store_le64(out + 16, static_cast<uint64_t>(bp.endpos));
    std::string md5 = CMD5Checksum::GetMD5(out, 24);
    memcpy(out + 24, md5.c_str(), 33);
}

bool DecodeBreakPoint(const uint8_t *p, BreakPoint &bp)
{
    // A record is accepted only when both its marker and its checksum match, so a damaged tail
    // reads as no break point.
    if (cms::load_le64(p) != kBreakPointMarker) return false;
    std::string md5 = CMD5Checksum::GetMD5(p, 24);
    if (memcmp(p + 24, md5.c_str(), 33) != 0) return false;
    bp.filelen = static_cast<int64_t>(cms::load_le64(p + 8));
    bp.endpos = static_cast<int64_t>(cms::load_le64(p + 16));
    return true;
}

}  // namespace RUX2
