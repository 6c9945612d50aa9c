#ifndef ZENTOA_RUDP_DATAGRAM_H
#define ZENTOA_RUDP_DATAGRAM_H

// Reliable-UDP datagrams. Every word is a little-endian u32.
//
//  offset  field
//  0       magic 0xFF9A1234 (wire bytes 34 12 9A FF)
//  4       version 0x01000000 (never checked on receipt)
//  8       session id (0xFFFFFFFF in a new-session request)
//  12      three reserved words, zero
//  24      ticket: the sender's datagram counter
//  28      command, then its body:
//
//  cmd  meaning                body                                        size
//  1    new-session request    nonce @32                                   36
//  2    new-session answer     nonce echoed @32 (session id @8 assigned)   36
//  3    heartbeat              -                                           32
//  4    sub-packet             pack id @32, sub index @36, sub count @40,  48 + data length
//                              data length @44, data @48
//  5    acknowledgement        pack id @32, sub indexes from @36           36 + 4 x indexes
//  6    error                  code @32 (1: end the session)               36
//  7    close                  -                                           32
//  8    close acknowledgement  -                                           32
//
// An application packet travels as ceil(length / 1320) sub-packets of 1320
// data bytes, the last one carrying the rest.

#include <stddef.h>
#include <stdint.h>

enum _enCommand {
    RUDP_NEW_SESSION = 1,
    RUDP_NEW_SESSION_ANSWER = 2,
    RUDP_HEARTBEAT = 3,
    RUDP_SUB_PACK = 4,
    RUDP_PACK_ACK = 5,
    RUDP_ERROR = 6,
    RUDP_CLOSE = 7,
    RUDP_CLOSE_ACK = 8,
};

namespace rudp {

const uint32_t kMagic = 0xFF9A1234u;
const uint32_t kVersion = 0x01000000u;
const uint32_t kNoSession = 0xFFFFFFFFu;
const size_t kHeadSize = 32;
const size_t kSubHeadSize = 48;
const size_t kAckHeadSize = 36;
const uint32_t kSubData = 1320;       // data bytes per sub-packet as we send them
const uint32_t kMaxSubDataIn = 2000;  // as we accept them
const size_t kSmallBuffer = 1024;     // heartbeat, error, close, request
const size_t kBigBuffer = 2048;       // sub-packets, acknowledgements, receipts
const uint32_t kMaxAckIndexes = 503;  // (2048 - 36) / 4
const uint32_t kErrorEndSession = 1;

// A received datagram, checked against the size its command needs. Pointers
// point into the caller's bytes.
struct Datagram {
    uint32_t sessionId = 0;
    uint32_t ticket = 0;
    uint32_t command = 0;
    uint32_t nonce = 0;       // 1, 2
    uint32_t packId = 0;      // 4, 5
    uint32_t subIndex = 0;    // 4
    uint32_t subCount = 0;    // 4
    uint32_t dataLength = 0;  // 4
    const uint8_t *data = nullptr;
    uint32_t indexCount = 0;  // 5
    const uint8_t *indexes = nullptr;
    uint32_t code = 0;  // 6
    uint32_t IndexAt(uint32_t i) const;
};

// 0, or -1 for a wrong magic, a datagram shorter than its command needs, or
// a sub-packet whose data length runs past the datagram. Unknown commands
// parse with their head only.
int Parse(const uint8_t *data, size_t size, Datagram *out);

// Sub-packets needed for a packet of length bytes (0 for 0).
uint32_t SubCountFor(uint64_t length);

}  // namespace rudp

// Writes datagrams into one buffer. The caller sets ticket, session id and
// nonce first; the buffer must be zeroed (reserved words are not written).
// Every creating call answers the datagram length, or -1 when it does not
// fit the buffer.
class CRudpPackBuilder {
public:
    CRudpPackBuilder();  // a 2048-byte buffer of its own, released with FreeBuffer
    CRudpPackBuilder(uint8_t *buffer, int size);
    virtual ~CRudpPackBuilder() = default;

    void InitHead(_enCommand command);
    int CreateNewSession();
    int CreatePackAck(uint32_t packId, uint32_t count, const uint32_t *indexes);
    int CreateSubPack(uint32_t packId, uint32_t subIndex, uint32_t subCount, uint32_t length, const void *data);
    int CreateSessionHeartBeat();
    int CreateClose();
    int CreateCloseAck();
    int CreateError(uint32_t code);
    uint8_t *GetData() { return buffer_; }
    static void FreeBuffer(uint8_t *buffer);

    uint32_t ticket = 0;
    uint32_t sessionId = rudp::kNoSession;
    uint32_t nonce = 0;

private:
    int headOnly(_enCommand command);
    bool fits(size_t n) const { return buffer_ != nullptr && size_ >= 0 && n <= static_cast<size_t>(size_); }

    uint8_t *buffer_;
    int size_;
};

#endif
