#include "MediaBuffer.h"

#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "byte_io.h"
#include "CLog.h"

// The live records always form one run in write order, from the oldest (the
// tail) to the newest, wrapping once: the writer only ever consumes space at
// the tail, so a reader's next record is found from sequence numbers rather
// than from a stored offset that a wrap could leave pointing at stale bytes.
// One lock guards the bookkeeping; it is held for a header and a copy, never
// for a wait.

namespace {

constexpr auto kWriterWaitLimit = std::chrono::milliseconds(500);
constexpr auto kReleaseWaitLimit = std::chrono::seconds(5);

enum HeaderOffset : uint32_t {
    H_MARKER = 0,
    H_TYPE = 4,
    H_SIZE = 8,
    H_SEQ = 12,
    H_TIMESTAMP = 16,
    H_EXTRA5 = 24,
    H_EXTRA1 = 28,  // extras 1 to 4 follow each other
    H_CODEC = 44,
    H_PREV = 52,
    H_NEXT = 56,
};
constexpr size_t kCodecField = 8;

struct Reader {
    bool inUse = false;
    bool overrun = false;
    // Rewound before the first key frame came: starts at that frame.
    bool awaitFirstKey = false;
    uint64_t nextSeq = 0;  // the record this reader takes next
    uint32_t lastOff = 0;  // offset of record nextSeq - 1
    int readCount = 0;
    int inRead = 0;
    bool holding = false;  // a record is taken and not yet given back
    uint32_t holdStart = 0, holdEnd = 0;
};

}  // namespace

struct MediaBuffer {
    std::mutex lock;
    std::mutex writerLock;  // a second writer waits instead of corrupting the ring
    std::condition_variable readEnded;
    uint8_t *data = nullptr;
    uint32_t cap = 0;

    uint32_t writePos = 0;   // where the next record goes (end of the newest)
    uint32_t lastPos = 0;    // the newest record
    uint32_t tailPos = 0;    // the oldest live record
    uint64_t writeSeq = 0;   // sequence number of the next record
    uint64_t oldestSeq = 0;  // of the tail; == writeSeq when nothing is live
    uint64_t firstSeq = 0;   // the first record since creation or the last reset
    bool haveKey = false;
    uint64_t keySeq = 0;
    uint32_t keyOff = 0;
    bool haveFirstKey = false;  // since creation or the last reset
    uint64_t firstKeySeq = 0;
    uint32_t firstKeyOff = 0;
    int writeCount = 0;
    Reader readers[kMediaBufferReaders];
};

namespace {

using cms::load_le32;
using cms::load_le64;
using cms::store_le32;

bool badReader(int reader) { return reader < 0 || reader >= kMediaBufferReaders; }

bool overlaps(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 < b1 && b0 < a1; }

// The bytes the next record of length rec consumes: [writePos, writePos+rec),
// or on a wrap [writePos, cap) and [0, rec).
struct Span {
    bool wrap;
    uint32_t pos;  // where the record goes
    bool hits(const MediaBuffer *mb, uint64_t s, uint64_t e, uint64_t rec) const
    {
        if (!wrap) return overlaps(s, e, pos, pos + rec);
        return overlaps(s, e, mb->writePos, mb->cap) || overlaps(s, e, 0, rec);
    }
};

Span nextSpan(const MediaBuffer *mb, uint64_t rec)
{
    if ((uint64_t)mb->writePos + rec > mb->cap) return {true, 0};
    return {false, mb->writePos};
}

// A header at off that fits, carries the marker and belongs to record seq.
bool validRecord(const MediaBuffer *mb, uint32_t off, uint64_t seq)
{
    if ((uint64_t)off + kMediaRecordHeaderSize > mb->cap) return false;
    const uint8_t *h = mb->data + off;
    if (load_le32(h + H_MARKER) != kMediaRecordMarker || load_le32(h + H_SEQ) != (uint32_t)seq) return false;
    return (uint64_t)off + kMediaRecordHeaderSize + load_le32(h + H_SIZE) <= mb->cap;
}

uint64_t recordLength(const MediaBuffer *mb, uint32_t off)
{
    return kMediaRecordHeaderSize + (uint64_t)load_le32(mb->data + off + H_SIZE);
}

// Drops tail records that the coming write consumes; a reader whose next
// record goes is marked as passed.
void dropConsumed(MediaBuffer *mb, const Span &span, uint64_t rec)
{
    while (mb->oldestSeq < mb->writeSeq) {
        uint32_t off = mb->tailPos;
        if (!span.hits(mb, off, off + recordLength(mb, off), rec)) break;
        for (int i = 0; i < kMediaBufferReaders; ++i) {
            Reader &r = mb->readers[i];
            if (r.inUse && !r.overrun && r.nextSeq == mb->oldestSeq) {
                r.overrun = true;
                ConsoleError(".........................write overwrite %d\n", i);
            }
        }
        ++mb->oldestSeq;
        mb->tailPos = load_le32(mb->data + off + H_NEXT);
    }
}

bool heldRecordInTheWay(const MediaBuffer *mb, const Span &span, uint64_t rec)
{
    for (const Reader &r : mb->readers)
        if (r.holding && span.hits(mb, r.holdStart, r.holdEnd, rec)) return true;
    return false;
}

}  // namespace

MediaBuffer *InitMediaBuffer(int size)
{
    if (size <= 0) return nullptr;
    MediaBuffer *mb = new (std::nothrow) MediaBuffer;
    if (!mb) return nullptr;
    // Mapped, not taken from the heap: the pages go back to the system when
    // the playback releases the buffer (a freed heap block of this size may
    // stay with the process), and untouched pages cost nothing meanwhile.
    void *area = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        delete mb;
        return nullptr;
    }
    mb->data = static_cast<uint8_t *>(area);
    mb->cap = (uint32_t)size;
    return mb;
}

int WriteBuffer(MediaBuffer *mb, const uint8_t *data, unsigned size, int type, uint64_t timeStamp, int extra1,
                int extra2, int extra3, int extra4, int extra5, const char *codec)
{
    if (!mb || (size > 0 && !data)) return -1;
    const uint64_t rec = kMediaRecordHeaderSize + (uint64_t)size;
    if (rec > mb->cap) {
        ConsoleError("media buffer: a frame of %u bytes does not fit in %u\n", size, mb->cap);
        return -1;
    }
    std::lock_guard<std::mutex> writer(mb->writerLock);
    std::unique_lock<std::mutex> lk(mb->lock);
    const auto deadline = std::chrono::steady_clock::now() + kWriterWaitLimit;
    Span span = nextSpan(mb, rec);
    while (heldRecordInTheWay(mb, span, rec)) {
        if (mb->readEnded.wait_until(lk, deadline) == std::cv_status::timeout &&
            heldRecordInTheWay(mb, nextSpan(mb, rec), rec)) {
            ConsoleError("media buffer: a read did not end, frame dropped\n");
            return -1;
        }
        span = nextSpan(mb, rec);  // a reset may have moved the write position
    }
    dropConsumed(mb, span, rec);
    const bool empty = mb->oldestSeq == mb->writeSeq;
    if (span.wrap) {
        ConsoleError(".................. loop...\n");
        if (!empty) store_le32(mb->data + mb->lastPos + H_NEXT, 0);
    }
    const uint32_t pos = span.pos;
    uint8_t *h = mb->data + pos;
    memset(h, 0, kMediaRecordHeaderSize);
    store_le32(h + H_MARKER, kMediaRecordMarker);
    store_le32(h + H_TYPE, (uint32_t)type);
    store_le32(h + H_SIZE, size);
    store_le32(h + H_SEQ, (uint32_t)mb->writeSeq);
    memcpy(h + H_TIMESTAMP, &timeStamp, sizeof timeStamp);
    store_le32(h + H_EXTRA5, (uint32_t)extra5);
    const int extras[4] = {extra1, extra2, extra3, extra4};
    for (int i = 0; i < 4; ++i) store_le32(h + H_EXTRA1 + 4 * i, (uint32_t)extras[i]);
    if (codec) strncpy(reinterpret_cast<char *>(h + H_CODEC), codec, kCodecField - 1);
    store_le32(h + H_PREV, mb->lastPos);
    store_le32(h + H_NEXT, (uint32_t)(pos + rec));
    if (size > 0) memcpy(h + kMediaRecordHeaderSize, data, size);

    if (empty) mb->tailPos = pos;
    if (type == 1) {
        mb->haveKey = true;
        mb->keySeq = mb->writeSeq;
        mb->keyOff = pos;
        if (!mb->haveFirstKey) {
            mb->haveFirstKey = true;
            mb->firstKeySeq = mb->writeSeq;
            mb->firstKeyOff = pos;
        }
    }
    mb->lastPos = pos;
    mb->writePos = (uint32_t)(pos + rec);
    if (type != 0) ++mb->writeCount;
    ++mb->writeSeq;
    return 0;
}

int ReadBuffer(MediaBuffer *mb, uint8_t **data, unsigned *size, int *type, uint64_t *timeStamp, int *extra1,
               int *extra2, int *extra3, int *extra4, int *extra5, int reader, char *codec)
{
    if (!mb) return -1;
    if (badReader(reader)) return -4;
    std::lock_guard<std::mutex> lk(mb->lock);
    Reader &r = mb->readers[reader];
    ++r.inRead;  // from here on the caller's unlockRead ends the read

    if (r.nextSeq < mb->oldestSeq || r.nextSeq > mb->writeSeq) r.overrun = true;
    // Find the record first; the reader's state changes only when it is taken.
    uint64_t seq = r.nextSeq;
    uint32_t off;
    if (r.overrun && r.awaitFirstKey && mb->haveFirstKey && mb->firstKeySeq >= mb->oldestSeq) {
        seq = mb->firstKeySeq;
        off = mb->firstKeyOff;
    } else if (r.overrun) {
        if (!mb->haveKey || mb->keySeq < mb->oldestSeq) return -2;
        seq = mb->keySeq;
        off = mb->keyOff;
    } else if (seq == mb->writeSeq) {
        return -2;
    } else if (seq == mb->oldestSeq) {
        off = mb->tailPos;
    } else {
        off = load_le32(mb->data + r.lastOff + H_NEXT);
    }
    if (!validRecord(mb, off, seq)) {
        // Cannot happen while the bookkeeping holds; restart at a key frame.
        ConsoleError(".................Error Header! Loop %d\n", (int)off);
        r.overrun = true;
        return -2;
    }
    const uint8_t *h = mb->data + off;
    const uint32_t payload = load_le32(h + H_SIZE);
    if (!size || payload > *size) return -3;
    if (r.overrun) {
        if (!r.awaitFirstKey) ConsoleError(".........................haved overwrite, found key... %d\n", (int)off);
        r.overrun = false;
        r.awaitFirstKey = false;
    }

    *size = payload;
    const uint64_t ts = load_le64(h + H_TIMESTAMP);
    if (type) *type = (int)load_le32(h + H_TYPE);
    if (timeStamp) *timeStamp = ts;
    int *extras[4] = {extra1, extra2, extra3, extra4};
    for (int i = 0; i < 4; ++i)
        if (extras[i]) *extras[i] = (int)load_le32(h + H_EXTRA1 + 4 * i);
    if (extra5) *extra5 = (int)load_le32(h + H_EXTRA5);
    if (codec) {
        memcpy(codec, h + H_CODEC, kCodecField);
        codec[kCodecField - 1] = '\0';
    }
    if (data) *data = mb->data + off + kMediaRecordHeaderSize;

    r.holding = true;
    r.holdStart = off;
    r.holdEnd = (uint32_t)(off + kMediaRecordHeaderSize + payload);
    r.lastOff = off;
    r.nextSeq = seq + 1;
    if (ts != 0) ++r.readCount;
    return 0;
}

int unlockRead(MediaBuffer *mb, int reader)
{
    if (!mb) return -1;
    if (badReader(reader)) return -4;
    std::lock_guard<std::mutex> lk(mb->lock);
    Reader &r = mb->readers[reader];
    if (r.inRead > 0) --r.inRead;
    if (r.inRead == 0) r.holding = false;
    // Notified under the lock: once a release sees the read ended, this call
    // no longer touches the buffer.
    mb->readEnded.notify_all();
    return 0;
}

int GetReadIndex(MediaBuffer *mb)
{
    if (!mb) return -1;
    std::lock_guard<std::mutex> lk(mb->lock);
    for (int i = 0; i < kMediaBufferReaders; ++i) {
        Reader &r = mb->readers[i];
        if (!r.inUse) {
            r.inUse = true;
            r.overrun = true;
            r.awaitFirstKey = false;
            return i;
        }
    }
    return -1;
}

int RewindReader(MediaBuffer *mb, int reader)
{
    if (!mb) return -1;
    if (badReader(reader)) return -4;
    std::lock_guard<std::mutex> lk(mb->lock);
    Reader &r = mb->readers[reader];
    if (!r.inUse || r.inRead > 0 || mb->oldestSeq != mb->firstSeq) return -1;
    // The first key frame from the oldest record on: a picture can be made
    // of what follows it.
    uint32_t off = mb->tailPos, prev = 0;
    for (uint64_t seq = mb->oldestSeq; seq < mb->writeSeq; ++seq) {
        if (!validRecord(mb, off, seq)) return -1;
        if (load_le32(mb->data + off + H_TYPE) == 1) {
            r.nextSeq = seq;
            r.lastOff = prev;
            r.overrun = false;
            return 0;
        }
        prev = off;
        off = load_le32(mb->data + off + H_NEXT);
    }
    // A viewer that came before the play's first picture sees it from there.
    r.overrun = true;
    r.awaitFirstKey = true;
    return 0;
}

void ReleaseReader(MediaBuffer *mb, int reader)
{
    if (!mb || badReader(reader)) return;
    std::lock_guard<std::mutex> lk(mb->lock);
    mb->readers[reader].inUse = false;
}

int GetWriteCount(MediaBuffer *mb)
{
    if (!mb) return 0;
    std::lock_guard<std::mutex> lk(mb->lock);
    return mb->writeCount;
}

int GetReadCount(MediaBuffer *mb, int reader)
{
    if (!mb || badReader(reader)) return 0;
    std::lock_guard<std::mutex> lk(mb->lock);
    return mb->readers[reader].readCount;
}

void ResetMediaBuffer(MediaBuffer *mb)
{
    if (!mb) return;
    std::lock_guard<std::mutex> lk(mb->lock);
    // Sequence numbers go on counting, so nothing from before the reset can
    // be taken for a new record. A read in progress keeps its record spared.
    mb->writePos = mb->lastPos = mb->tailPos = 0;
    mb->oldestSeq = mb->writeSeq;
    mb->firstSeq = mb->writeSeq;
    mb->haveKey = false;
    mb->keySeq = 0;
    mb->keyOff = 0;
    mb->haveFirstKey = false;
    mb->firstKeySeq = 0;
    mb->firstKeyOff = 0;
    mb->writeCount = 0;
    for (Reader &r : mb->readers) {
        r.nextSeq = mb->writeSeq;
        r.lastOff = 0;
        r.readCount = 0;
        r.overrun = false;
        r.awaitFirstKey = false;
    }
}

void ReleaseBuffer(MediaBuffer *mb)
{
    if (!mb) return;
    const auto deadline = std::chrono::steady_clock::now() + kReleaseWaitLimit;
    for (;;) {
        bool busy;
        {
            std::lock_guard<std::mutex> lk(mb->lock);
            busy = false;
            for (const Reader &r : mb->readers) busy = busy || r.inRead > 0;
        }
        if (!busy) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ConsoleError("media buffer: still in use, not freed\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    // A write in progress holds the writer lock (also while it waits).
    {
        std::lock_guard<std::mutex> w(mb->writerLock);
    }
    munmap(mb->data, mb->cap);
    delete mb;
}
