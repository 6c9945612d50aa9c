/*
 * Keeps the sub-packets of one packet in transit. A CSendTask holds one entry per outgoing
 * sub-packet with its buffer, send time and acknowledgement flag, and reports when all are
 * acknowledged. A CFrameContainer collects incoming sub-packet datagrams by index, ignoring
 * repeats, and once every slot is filled joins their data into one frame. Both take ownership of
 * buffers handed to them and free them even when they reject them.
 */
#include "rudp_containers.h"

#include <stdlib.h>
#include <string.h>

#include "byte_io.h"
#include "rudp_datagram.h"

// A failed calloc leaves entries_ null and valid() false; entries start zeroed, so unacknowledged
// and unsent.
CSendTask::CSendTask(uint32_t subCount, uint32_t packId)
    : packId_(packId), subCount_(subCount),
      entries_(subCount > 0 ? static_cast<Entry *>(calloc(subCount, sizeof(Entry))) : nullptr)
{
}

CSendTask::~CSendTask()
{
    for (uint32_t i = 0; entries_ != nullptr && i < subCount_; ++i) free(entries_[i].buffer);
    free(entries_);
}

void CSendTask::InsertSubPack(uint32_t index, uint32_t length, uint8_t *buffer, uint8_t *datagram)
{
    if (!valid() || index >= subCount_) {
        free(buffer);
        return;
    }
    Entry &e = entries_[index];
    // Replacing an entry frees its old buffer and resets it to unsent and unacknowledged.
    free(e.buffer);
    e.acknowledged = 0;
    e.lastSent = 0;
    e.length = length;
    e.buffer = buffer;
    e.datagram = datagram;
}

int CSendTask::CheckSendStatus(uint32_t &count, uint32_t &acknowledged) const
{
    count = subCount_;
    acknowledged = 0;
    if (!valid()) return 0;
    for (uint32_t i = 0; i < subCount_; ++i) acknowledged += entries_[i].acknowledged != 0;
    // A task of 0 sub-packets counts as fully acknowledged.
    return acknowledged == subCount_ ? 1 : 0;
}

CFrameContainer::CFrameContainer() = default;

CFrameContainer::CFrameContainer(uint32_t subCount)
    : subCount_(subCount),
      slots_(subCount > 0 ? static_cast<uint8_t **>(calloc(subCount, sizeof(uint8_t *))) : nullptr),
      present_(subCount > 0 ? static_cast<uint8_t *>(calloc(subCount, 1)) : nullptr)
{
}

CFrameContainer::~CFrameContainer()
{
    for (uint32_t i = 0; slots_ != nullptr && i < subCount_; ++i) free(slots_[i]);
    free(slots_);
    free(present_);
}

int CFrameContainer::InsertSubPack(uint32_t index, uint8_t *datagram)
{
    if (!valid() || static_cast<int32_t>(index) < 0 || index >= subCount_) {
        free(datagram);
        return -1;
    }
    // The first copy of a sub-packet is kept; later repeats are released.
    if (present_[index]) {
        free(datagram);
        return 0;
    }
    slots_[index] = datagram;
    present_[index] = 1;
    ++presentCount_;
    return 0;
}

int CFrameContainer::CheckPack() const { return valid() && presentCount_ == subCount_ ? 1 : 0; }

uint32_t CFrameContainer::GetFrameSize() const
{
    // 0xFFFFFFFF marks both an incomplete frame and a sum that would not fit; e.g. data lengths
    // 1000, 1000 and 200 at offset 44 give 2200.
    if (!CheckPack()) return 0xFFFFFFFFu;
    uint64_t total = 0;
    for (uint32_t i = 0; i < subCount_; ++i) total += cms::load_le32(slots_[i] + 44);
    return total >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

uint8_t *CFrameContainer::GetFrame() const
{
    uint32_t size = GetFrameSize();
    if (size == 0xFFFFFFFFu) return nullptr;
    // At least one byte, so an empty frame still comes back non-null.
    uint8_t *frame = static_cast<uint8_t *>(calloc(size > 0 ? size : 1, 1));
    if (frame == nullptr) return nullptr;
    size_t at = 0;
    for (uint32_t i = 0; i < subCount_; ++i) {
        uint32_t n = cms::load_le32(slots_[i] + 44);
        memcpy(frame + at, slots_[i] + rudp::kSubHeadSize, n);
        at += n;
    }
    return frame;
}

uint32_t *CFrameContainer::GetSubIds(int32_t &count, uint32_t *buffer) const
{
    count = 0;
    if (presentCount_ == 0) return nullptr;
    // A caller's buffer must hold presentCount_ indexes.
    if (buffer == nullptr) buffer = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * presentCount_));
    if (buffer == nullptr) return nullptr;
    for (uint32_t i = 0; i < subCount_; ++i)
        if (present_[i]) buffer[count++] = i;
    return buffer;
}

void CFrameContainer::PresentIndexes(std::vector<uint32_t> *out) const
{
    out->clear();
    for (uint32_t i = 0; valid() && i < subCount_; ++i)
        if (present_[i]) out->push_back(i);
}
