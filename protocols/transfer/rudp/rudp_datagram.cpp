/*
 * Parses and builds RUDP datagrams with little-endian fields. Parse reads the head (magic,
 * version, session id, ticket at 24, command at 28), then the command's fields, into a Datagram
 * that points into the input. CRudpPackBuilder writes the same layout: headOnly fills the head
 * with its sessionId, each Create method adds its fields from byte 32 and answers the length, or
 * -1 when it does not fit.
 */
#include "rudp_datagram.h"

#include <stdlib.h>
#include <string.h>

#include "byte_io.h"

namespace rudp {

uint32_t Datagram::IndexAt(uint32_t i) const { return cms::load_le32(indexes + 4 * static_cast<size_t>(i)); }

int Parse(const uint8_t *data, size_t size, Datagram *out)
{
    cms::ByteReader r(data, size);
    // Any other magic rejects the datagram; the version is read but not checked.
    if (r.le32() != kMagic) return -1;
    r.le32();  // version
    out->sessionId = r.le32();
    r.skip(12);
    out->ticket = r.le32();
    out->command = r.le32();
    if (!r.ok()) return -1;
    switch (out->command) {
    case RUDP_NEW_SESSION:
    case RUDP_NEW_SESSION_ANSWER: out->nonce = r.le32(); break;
    case RUDP_SUB_PACK:
        out->packId = r.le32();
        out->subIndex = r.le32();
        out->subCount = r.le32();
        out->dataLength = r.le32();
        // dataLength must fit in what follows, so data never points past the input.
        if (!r.ok() || out->dataLength > r.remaining()) return -1;
        out->data = r.cursor();
        break;
    case RUDP_PACK_ACK:
        out->packId = r.le32();
        // The index list is whatever remains; e.g. 8 bytes after the pack id give 2 indexes, and a
        // trailing partial word is ignored.
        out->indexCount = static_cast<uint32_t>(r.remaining() / 4);
        out->indexes = r.cursor();
        break;
    case RUDP_ERROR: out->code = r.le32(); break;
    // Other commands carry only the head and parse successfully.
    default: break;
    }
    return r.ok() ? 0 : -1;
}

// Rounds up: a length of kSubData + 1 needs 2 sub-packets, and 0 needs none.
uint32_t SubCountFor(uint64_t length) { return static_cast<uint32_t>((length + kSubData - 1) / kSubData); }

}  // namespace rudp

CRudpPackBuilder::CRudpPackBuilder()
    : buffer_(static_cast<uint8_t *>(calloc(rudp::kBigBuffer, 1))), size_(static_cast<int>(rudp::kBigBuffer))
{
}

CRudpPackBuilder::CRudpPackBuilder(uint8_t *buffer, int size) : buffer_(buffer), size_(size) {}

void CRudpPackBuilder::FreeBuffer(uint8_t *buffer) { free(buffer); }

void CRudpPackBuilder::InitHead(_enCommand command)
{
    // Leaves the session id and bytes 12-23 as they are; callers write the session field.
    if (!fits(rudp::kHeadSize)) return;
    cms::store_le32(buffer_, rudp::kMagic);
    cms::store_le32(buffer_ + 4, rudp::kVersion);
    cms::store_le32(buffer_ + 24, ticket);
    cms::store_le32(buffer_ + 28, command);
}

int CRudpPackBuilder::headOnly(_enCommand command)
{
    if (!fits(rudp::kHeadSize)) return -1;
    InitHead(command);
    cms::store_le32(buffer_ + 8, sessionId);
    return static_cast<int>(rudp::kHeadSize);
}

int CRudpPackBuilder::CreateNewSession()
{
    if (!fits(36)) return -1;
    InitHead(RUDP_NEW_SESSION);
    // The session field carries kNoSession instead of the builder's sessionId.
    cms::store_le32(buffer_ + 8, rudp::kNoSession);
    cms::store_le32(buffer_ + 32, nonce);
    return 36;
}

int CRudpPackBuilder::CreatePackAck(uint32_t packId, uint32_t count, const uint32_t *indexes)
{
    size_t length = rudp::kAckHeadSize + 4 * static_cast<size_t>(count);
    if (!fits(length) || (count > 0 && indexes == nullptr)) return -1;
    headOnly(RUDP_PACK_ACK);
    cms::store_le32(buffer_ + 32, packId);
    // Indexes follow the pack id from byte 36, the list Parse counts back from the remaining
    // length.
    for (uint32_t i = 0; i < count; ++i) cms::store_le32(buffer_ + 36 + 4 * static_cast<size_t>(i), indexes[i]);
    return static_cast<int>(length);
}

int CRudpPackBuilder::CreateSubPack(uint32_t packId, uint32_t subIndex, uint32_t subCount, uint32_t length,
                                    const void *data)
{
    size_t total = rudp::kSubHeadSize + static_cast<size_t>(length);
    if (!fits(total) || (length > 0 && data == nullptr)) return -1;
    headOnly(RUDP_SUB_PACK);
    cms::store_le32(buffer_ + 32, packId);
    cms::store_le32(buffer_ + 36, subIndex);
    cms::store_le32(buffer_ + 40, subCount);
    // CFrameContainer reads this length at byte 44 to size the joined frame.
    cms::store_le32(buffer_ + 44, length);
    if (length > 0) memcpy(buffer_ + 48, data, length);
    return static_cast<int>(total);
}

int CRudpPackBuilder::CreateSessionHeartBeat() { return headOnly(RUDP_HEARTBEAT); }
int CRudpPackBuilder::CreateClose() { return headOnly(RUDP_CLOSE); }
int CRudpPackBuilder::CreateCloseAck() { return headOnly(RUDP_CLOSE_ACK); }

int CRudpPackBuilder::CreateError(uint32_t code)
{
    if (!fits(36)) return -1;
    headOnly(RUDP_ERROR);
    cms::store_le32(buffer_ + 32, code);
    return 36;
}
