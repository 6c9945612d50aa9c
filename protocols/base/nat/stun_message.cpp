// STUN message encoding, parsing and binding requests.

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "byte_io.h"
#include "cross_log.h"
#include "cross_util.h"
#include "stun.h"

namespace {

// Attribute type codes as they travel on the wire; the parser switches on them and the encoder
// writes them.
enum : uint16_t {
    kMappedAddress = 0x0001,
    kResponseAddress = 0x0002,
    kChangeRequest = 0x0003,
    kSourceAddress = 0x0004,
    kChangedAddress = 0x0005,
    kUsername = 0x0006,
    kPassword = 0x0007,
    kMessageIntegrity = 0x0008,
    kErrorCode = 0x0009,
    kUnknownAttribute = 0x000A,
    kReflectedFrom = 0x000B,
    kXorMappedOld = 0x0020,  // the type Debian's stund sends
    kXorOnly = 0x0021,
    kXorMappedAddress = 0x8020,
    kServerName = 0x8022,
    kSecondaryAddress = 0x8050,
};

// Reads the 8-byte value in wire order (pad, family, port, address) and turns port and address
// into host order; any other length, family 2 or any family but 1 fails the attribute.
bool parseAddress(cms::ByteReader &r, uint16_t length, StunAtrAddress4 *out, bool verbose)
{
    if (length != 8) {
        if (verbose) zentoa::Print("problem parsing address: length %u\n", length);
        return false;
    }
    out->pad = r.u8();
    out->family = r.u8();
    out->ipv4.port = r.be16();
    out->ipv4.addr = r.be32();
    if (out->family == 2) {
        if (verbose) zentoa::Print("ipv6 not supported\n");
        return false;
    }
    if (out->family != 1) {
        if (verbose) zentoa::Print("bad address family: %d\n", out->family);
        return false;
    }
    return r.ok();
}

bool parseString(cms::ByteReader &r, uint16_t length, StunAtrString *out, bool verbose)
{
    // The largest length that passes both checks is 252, so the terminator written at
    // value[length] stays inside the 256-byte array.
    if (length >= STUN_MAX_STRING) {
        if (verbose) zentoa::Print("String is too large\n");
        return false;
    }
    // String values must fill whole 4-byte words: a length of 10 is refused and 12 is taken.
    if (length % 4 != 0) {
        if (verbose) zentoa::Print("Bad length string %u\n", length);
        return false;
    }
    out->sizeValue = length;
    r.bytes(out->value, length);
    out->value[length] = '\0';
    return r.ok();
}

// Writes 12 bytes: a 4-byte head and an 8-byte value with pad 0 and family 1, whatever the
// struct's pad and family hold.
void writeAddress(cms::ByteWriter &w, uint16_t type, const StunAtrAddress4 &a)
{
    w.be16(type);
    w.be16(8);
    w.u8(0);
    w.u8(1);
    w.be16(a.ipv4.port);
    w.be32(a.ipv4.addr);
}

// Writes sizeValue bytes with no padding, so parseString reads a string back only when its
// sizeValue is a multiple of 4.
void writeString(cms::ByteWriter &w, uint16_t type, const StunAtrString &s)
{
    w.be16(type);
    w.be16(s.sizeValue);
    w.bytes(s.value, s.sizeValue);
}

}  // namespace

bool stunParseMessage(const char *buffer, unsigned size, StunMsg *msg, bool verbose)
{
    if (msg == nullptr) return false;
    memset(msg, 0, sizeof *msg);  // nothing of an earlier message survives
    // A buffer shorter than the 20-byte head cannot hold a message.
    if (buffer == nullptr || size < 20) {
        if (verbose) zentoa::Print("Bad message\n");
        return false;
    }
    cms::ByteReader r(buffer, size);
    msg->msgHdr.msgType = r.be16();
    msg->msgHdr.msgLength = r.be16();
    r.bytes(msg->msgHdr.id, 16);
    // The header length must cover exactly the bytes after the head: a 32-byte datagram needs
    // msgLength 12, and trailing or missing bytes are refused.
    if (static_cast<unsigned>(msg->msgHdr.msgLength) + 20 != size) {
        if (verbose)
            zentoa::Print("Message header length doesn't match message size:%u - %u\n", msg->msgHdr.msgLength, size);
        return false;
    }
    while (r.remaining() > 0) {
        // Fewer than 4 bytes left cannot hold an attribute's type and length.
        if (r.remaining() < 4) return false;
        uint16_t type = r.be16();
        uint16_t length = r.be16();
        if (length > r.remaining()) {
            if (verbose) zentoa::Print("claims attribute is larger than size of message (attribute type= %u\n", type);
            return false;
        }
        // The end is noted before the case runs, so the seek below lands on the next attribute
        // whatever the case read; cases that read nothing, such as XorOnly or an unknown type from
        // 0x8000 up, are skipped whole.
        size_t end = r.pos() + length;
        bool ok = true;
        switch (type) {
        case kMappedAddress: msg->hasMappedAddress = ok = parseAddress(r, length, &msg->mappedAddress, verbose); break;
        case kResponseAddress:
            msg->hasResponseAddress = ok = parseAddress(r, length, &msg->responseAddress, verbose);
            break;
        case kChangeRequest:
            ok = length == 4;
            if (ok) msg->changeRequest.value = r.be32();
            msg->hasChangeRequest = ok;
            break;
        case kSourceAddress: msg->hasSourceAddress = ok = parseAddress(r, length, &msg->sourceAddress, verbose); break;
        case kChangedAddress:
            msg->hasChangedAddress = ok = parseAddress(r, length, &msg->changedAddress, verbose);
            break;
        case kUsername: msg->hasUsername = ok = parseString(r, length, &msg->username, verbose); break;
        case kPassword: msg->hasPassword = ok = parseString(r, length, &msg->password, verbose); break;
        case kMessageIntegrity:
            ok = length == 20;
            if (ok) r.bytes(msg->messageIntegrity.hash, 20);
            msg->hasMessageIntegrity = ok;
            break;
        case kErrorCode:
            // Four fixed bytes and at most 3 reason bytes: length 7 gives sizeReason 3, and
            // anything longer is refused.
            ok = length >= 4 && length <= 7;
            if (ok) {
                msg->errorCode.pad = r.be16();
                msg->errorCode.errorClass = r.u8();
                msg->errorCode.number = r.u8();
                msg->errorCode.sizeReason = static_cast<uint16_t>(length - 4);
                r.bytes(msg->errorCode.reason, msg->errorCode.sizeReason);
            }
            msg->hasErrorCode = ok;
            break;
        case kUnknownAttribute:
            // Only an empty value or one holding a single type plus 16 filler bits is taken; the
            // seek skips the filler.
            ok = length == 0 || length == 4;
            if (ok && length == 4) {
                msg->unknownAttributes.attrType[0] = r.be16();
                msg->unknownAttributes.numAttributes = 1;
            }
            msg->hasUnknownAttributes = ok;
            break;
        case kReflectedFrom: msg->hasReflectedFrom = ok = parseAddress(r, length, &msg->reflectedFrom, verbose); break;
        case kXorMappedOld:
        case kXorMappedAddress:
            msg->hasXorMappedAddress = ok = parseAddress(r, length, &msg->xorMappedAddress, verbose);
            break;
        case kXorOnly: msg->xorOnly = true; break;
        case kServerName: msg->hasServerName = ok = parseString(r, length, &msg->serverName, verbose); break;
        case kSecondaryAddress:
            msg->hasSecondaryAddress = ok = parseAddress(r, length, &msg->secondaryAddress, verbose);
            break;
        default:
            // An unknown type below 0x8000 fails the whole message; types from 0x8000 up are only
            // logged.
            if (type < 0x8000) {
                if (verbose) zentoa::Print("Unknown attribute: %u\n", type);
                return false;
            }
            if (verbose) zentoa::Print("Unknown attribute: %u\n", type);
            break;
        }
        if (!ok) {
            if (verbose) zentoa::Print("problem parsing attribute %u\n", type);
            return false;
        }
        if (!r.seek(end)) return false;
    }
    return r.ok();
}

// Writes the head with a zero length, then each present attribute in a fixed order, then patches
// in the length. A binding request holding only ChangeRequest comes to 20 + 8 = 28 bytes.
unsigned stunEncodeMessage(const StunMsg *msg, char *buffer, unsigned bufferSize, const StunAtrString *password,
                           bool verbose)
{
    (void)verbose;
    if (msg == nullptr || buffer == nullptr || bufferSize < 20) return 0;
    cms::ByteWriter w(buffer, bufferSize);
    w.be16(msg->msgHdr.msgType);
    w.be16(0);  // the length, once known
    w.bytes(msg->msgHdr.id, 16);
    if (msg->hasMappedAddress) writeAddress(w, kMappedAddress, msg->mappedAddress);
    if (msg->hasResponseAddress) writeAddress(w, kResponseAddress, msg->responseAddress);
    if (msg->hasChangeRequest) {
        w.be16(kChangeRequest);
        w.be16(4);
        w.be32(msg->changeRequest.value);
    }
    if (msg->hasSourceAddress) writeAddress(w, kSourceAddress, msg->sourceAddress);
    if (msg->hasChangedAddress) writeAddress(w, kChangedAddress, msg->changedAddress);
    if (msg->hasUsername) writeString(w, kUsername, msg->username);
    if (msg->hasPassword) writeString(w, kPassword, msg->password);
    if (msg->hasErrorCode) {
        w.be16(kErrorCode);
        // Covers the 4 fixed bytes plus the reason.
        w.be16(static_cast<uint16_t>(4 + msg->errorCode.sizeReason));
        w.be16(msg->errorCode.pad);
        w.u8(msg->errorCode.errorClass);
        w.u8(msg->errorCode.number);
        w.bytes(msg->errorCode.reason, msg->errorCode.sizeReason);
    }
    if (msg->hasUnknownAttributes) {
        w.be16(kUnknownAttribute);
        w.be16(4);
        w.be16(msg->unknownAttributes.attrType[0]);
        // Pads the single type with 16 zero bits to the 4-byte value the parser expects.
        w.be16(0);
    }
    if (msg->hasReflectedFrom) writeAddress(w, kReflectedFrom, msg->reflectedFrom);
    // A message read with either type 0x0020 or 0x8020 goes out as 0x8020.
    if (msg->hasXorMappedAddress) writeAddress(w, kXorMappedAddress, msg->xorMappedAddress);
    if (msg->xorOnly) w.be16(kXorOnly);
    if (msg->hasServerName) writeString(w, kServerName, msg->serverName);
    if (msg->hasSecondaryAddress) writeAddress(w, kSecondaryAddress, msg->secondaryAddress);
    // Integrity comes after every other attribute; only the password's size is looked at.
    if (password != nullptr && password->sizeValue > 0) {
        // The integrity value is a placeholder: no HMAC is computed.
        static const char placeholder[20] = {'h', 'm', 'a', 'c', '-', 'n', 'o', 't', '-', 'i',
                                             'm', 'p', 'l', 'e', 'm', 'e', 'n', 't', 'e', 'd'};
        w.be16(kMessageIntegrity);
        w.be16(20);
        w.bytes(placeholder, 20);
    }
    if (!w.ok()) return 0;
    // The length at byte offset 2 counts everything after the head: 28 - 20 = 8 for the request
    // above.
    cms::store_be16(reinterpret_cast<uint8_t *>(buffer) + 2, static_cast<uint16_t>(w.size() - 20));
    return static_cast<unsigned>(w.size());
}

// The request always carries ChangeRequest, with value 0 when both flags are false; the username
// is copied only when it is not empty.
void stunBuildReqSimple(StunMsg *msg, const StunAtrString *username, bool changePort, bool changeIp,
                        unsigned testNumber)
{
    if (msg == nullptr) return;
    memset(msg, 0, sizeof *msg);
    msg->msgHdr.msgType = STUN_BINDING_REQUEST;
    // Four random 32-bit values fill the 16 id bytes, each stored little-endian.
    for (int i = 0; i < 4; ++i) cms::store_le32(msg->msgHdr.id + 4 * i, stunRand());
    // The first id byte carries the test number so an answer can be matched to its test; only the
    // low 8 bits are kept, and 0 leaves the random byte.
    if (testNumber != 0) msg->msgHdr.id[0] = static_cast<uint8_t>(testNumber);
    msg->hasChangeRequest = true;
    // changeIp with changePort gives 0x06; changePort alone gives 0x02.
    msg->changeRequest.value = (changeIp ? 0x04u : 0u) | (changePort ? 0x02u : 0u);
    if (username != nullptr && username->sizeValue > 0) {
        msg->hasUsername = true;
        msg->username = *username;
    }
}

uint32_t stunRand(void) { return zentoa::Random32(); }

// Keeping the low 15 bits and setting 0x4000 yields 16384..32767: low bits 0x0001 give 0x4001,
// which is 16385.
int stunRandomPort(void) { return static_cast<int>((stunRand() & 0x7FFF) | 0x4000); }

// Wall-clock seconds, which stunCreateUserName puts into the username.
uint64_t stunGetSystemTimeSecs(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec);
}
