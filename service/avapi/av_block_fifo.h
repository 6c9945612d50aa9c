#ifndef AV_BLOCK_FIFO_H
#define AV_BLOCK_FIFO_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

// Singly linked FIFO of blocks, one block per packet, each tagged with the
// frame it belongs to and its position in it. A frame of frame_size bytes
// followed by info_size bytes of frame information travels in 1024-byte
// positions, 0 upward (av_frame_positions).
//
// Every operation takes the FIFO's own recursive lock, so a receive thread
// may append while a reader takes; a caller that needs several operations to
// be one step holds the lock around them (AvBlockFifoHold).
//
// Beside the queue, the FIFO keeps every frame's blocks on a list of their
// own with a table by position, so that looking up, counting and taking the
// blocks of one frame costs what that frame holds, not what the queue holds.

struct AvBlockGroup;

struct AvBlock {
    AvBlock *next;        // queue order (and the order of a detached list)
    AvBlock *prev;        // queue order; FIFO's own
    AvBlock *frame_next;  // the same frame's blocks in queue order; FIFO's own
    AvBlock *frame_prev;
    uint32_t frame_no;    // IO-control: sequence; resend book: the frame asked for
    uint32_t frame_size;  // the whole frame's data bytes, as the packet says
    uint16_t position;    // index within the frame
    uint16_t info_size;   // frame-information bytes after the frame's data
    uint32_t size;        // bytes in data
    uint8_t *data;        // exactly size bytes, owned; null when size is 0
    AvBlockGroup *group;  // set when block and data live in a group (below)
};

// Blocks and their bytes in one allocation (a sender's kept frame): each
// block holds a reference, and so does the creator; the last release frees
// the whole.
struct AvBlockGroup {
    std::atomic<uint32_t> refs;
    uint32_t count;
    AvBlock *blocks;  // count blocks, group set, data unset
    uint8_t *bytes;   // the area asked for
};

// One frame's blocks in a FIFO.
struct AvFrameBlocks {
    AvBlock *first = nullptr, *last = nullptr;  // queue order
    uint32_t count = 0;
    uint32_t repeats = 0;       // blocks whose position was already taken
    std::vector<AvBlock *> at;  // the first block at each position
};

struct AvBlockFifo {
    std::recursive_mutex lock;
    AvBlock *head = nullptr;
    AvBlock *tail = nullptr;
    uint32_t count = 0;
    uint32_t bytes = 0;
    std::unordered_map<uint32_t, AvFrameBlocks> frames;
};

// Fills a block the caller allocated (with pelk_block_New or new AvBlock):
// tags zero, a fresh copy of size bytes. 1, or 0 when the copy cannot be made.
int pelk_block_Alloc(AvBlock *block, const void *src, uint32_t size);
// A new block holding a copy of size bytes, or null.
AvBlock *pelk_block_New(const void *src, uint32_t size);
void pelk_block_Release(AvBlock *block);

// A group of count blocks and an area of bytes, count + 1 references; null
// when it cannot be allocated.
AvBlockGroup *pelk_block_GroupNew(uint32_t count, size_t bytes);
// Drops n references.
void pelk_block_GroupDrop(AvBlockGroup *group, uint32_t n);

AvBlockFifo *pelk_block_FifoNew();
void pelk_block_FifoRelease(AvBlockFifo *fifo);
void pelk_block_FifoEmpty(AvBlockFifo *fifo);

// Appends; answers the new byte total (0 when fifo or block is null).
uint32_t pelk_block_FifoPut(AvBlockFifo *fifo, AvBlock *block);
// Appends n blocks of one array in their order; answers the new byte total.
uint32_t pelk_block_FifoPutArray(AvBlockFifo *fifo, AvBlock *blocks, uint32_t n);
// As Put, but answers 0 and appends nothing when the same frame and position
// is already queued (the caller keeps the block).
uint32_t pelk_block_FifoPutByPassSameBlock(AvBlockFifo *fifo, AvBlock *block);

AvBlock *pelk_block_FifoGet(AvBlockFifo *fifo);
AvBlock *pelk_block_FifoGetByFrmNo(AvBlockFifo *fifo, uint32_t frame);
AvBlock *pelk_block_FifoGetByFrmNoPos(AvBlockFifo *fifo, uint32_t frame, uint16_t position);
// Not unlinked; valid only while the caller holds the FIFO's lock.
AvBlock *pelk_block_FifoSeekByFrmNoPos(AvBlockFifo *fifo, uint32_t frame, uint16_t position);

// Unlinks every block of a frame in one pass and hands them over as a list
// (queue order, linked by next), or null when there is none.
AvBlock *pelk_block_FifoDetachFrame(AvBlockFifo *fifo, uint32_t frame);
// Releases a list of blocks linked by next.
void pelk_block_ReleaseList(AvBlock *list);

void pelk_block_FifoRemoveFrameByFrmNo(AvBlockFifo *fifo, uint32_t frame);
void pelk_block_FifoRemoveAllFramesLessThanFrmNo(AvBlockFifo *fifo, uint32_t frame);
void pelk_block_FifoRemoveAllFramesBiggerThanFrmNo(AvBlockFifo *fifo, uint32_t frame);

uint32_t pelk_block_FifoSize(AvBlockFifo *fifo);
uint32_t pelk_block_FifoCount(AvBlockFifo *fifo);
uint32_t pelk_block_FifoCountByFrmNo(AvBlockFifo *fifo, uint32_t frame);

// Frame size and information size from the frame's first block; both 0 when
// blocks are queued but none of that frame; unchanged when the FIFO is empty.
void pelk_block_FifoGetInfoByFrmNo(AvBlockFifo *fifo, uint32_t frame, uint32_t *frame_size, uint16_t *info_size);

// Duplicate test for IO-control messages: 1 when a queued block carries the
// number, or when the FIFO is not empty and last_number already reaches it;
// otherwise last_number goes up by one and the answer is 0.
int pelk_block_FifoExist(AvBlockFifo *fifo, uint32_t number, uint32_t *last_number);

// Loss-detection limits: positions 2048 and above are never marked.
constexpr uint32_t kAvLostPosTable = 2048;
constexpr size_t kAvLostPosListMax = 656;

// Missing positions of a frame, ascending, into the caller's list (at most cap
// entries, and only positions below 2048). no_block = 1 and count = 0 when the
// frame has no block at all; a complete frame gives no_block = 0, count = 0.
// -1 for a null FIFO or output.
int pelk_block_FifoGetLostPos(AvBlockFifo *fifo, uint32_t frame, uint16_t *list, size_t cap, uint16_t *count,
                              int *no_block);

// Holds a FIFO's lock for a sequence of operations.
class AvBlockFifoHold {
public:
    explicit AvBlockFifoHold(AvBlockFifo *fifo) : fifo_(fifo)
    {
        if (fifo_) fifo_->lock.lock();
    }
    ~AvBlockFifoHold()
    {
        if (fifo_) fifo_->lock.unlock();
    }
    AvBlockFifoHold(const AvBlockFifoHold &) = delete;
    AvBlockFifoHold &operator=(const AvBlockFifoHold &) = delete;

private:
    AvBlockFifo *fifo_;
};

#endif
