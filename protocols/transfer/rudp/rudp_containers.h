#ifndef ZENTOA_RUDP_CONTAINERS_H
#define ZENTOA_RUDP_CONTAINERS_H

// The sub-packets of one outgoing packet with their acknowledgement state,
// and the sub-packets of one incoming packet until it is whole. Buffers are
// malloc'd and owned once handed over.

#include <stddef.h>
#include <stdint.h>

#include <vector>

class CSendTask {
public:
    struct Entry {
        uint32_t acknowledged;
        uint64_t lastSent;  // ms of the last transmission; 0 = not sent yet
        uint32_t length;    // datagram length (48 + data length)
        uint8_t *datagram;  // inside buffer (after any head room)
        uint8_t *buffer;    // owned
    };

    CSendTask(uint32_t subCount, uint32_t packId);
    virtual ~CSendTask();
    CSendTask(const CSendTask &) = delete;
    CSendTask &operator=(const CSendTask &) = delete;

    // index < sub count; the task owns buffer from here.
    void InsertSubPack(uint32_t index, uint32_t length, uint8_t *buffer, uint8_t *datagram);
    // Non-zero when every entry is acknowledged; count = sub count.
    int CheckSendStatus(uint32_t &count, uint32_t &acknowledged) const;

    uint32_t PackId() const { return packId_; }
    uint32_t SubCount() const { return subCount_; }
    Entry &At(uint32_t index) { return entries_[index]; }
    bool valid() const { return subCount_ == 0 || entries_ != nullptr; }

private:
    uint32_t packId_;
    uint32_t subCount_;
    Entry *entries_;
};

class CFrameContainer {
public:
    CFrameContainer();
    explicit CFrameContainer(uint32_t subCount);
    virtual ~CFrameContainer();
    CFrameContainer(const CFrameContainer &) = delete;
    CFrameContainer &operator=(const CFrameContainer &) = delete;

    // Takes over datagram (a malloc'd buffer starting with a checked
    // sub-packet). 0 stored or repeated (the repeat is released); -1 for an
    // index out of range (released).
    int InsertSubPack(uint32_t index, uint8_t *datagram);
    int CheckPack() const;
    uint32_t GetFrameSize() const;
    // A new malloc'd buffer with the joined data, or null while a slot is missing.
    uint8_t *GetFrame() const;
    // Indexes present, ascending, into buffer (or a new malloc'd one when
    // null); null with count 0 when none is present.
    uint32_t *GetSubIds(int32_t &count, uint32_t *buffer) const;
    void PresentIndexes(std::vector<uint32_t> *out) const;
    void Checked() { checked_ = true; }
    bool IsChecked() const { return checked_; }
    uint32_t SubCount() const { return subCount_; }
    bool valid() const { return subCount_ == 0 || (slots_ != nullptr && present_ != nullptr); }

private:
    uint32_t subCount_ = 0;
    uint8_t **slots_ = nullptr;
    uint8_t *present_ = nullptr;
    uint32_t presentCount_ = 0;
    bool checked_ = false;
};

#endif
