/*
 * Implements a locked queue of packet blocks with a second index per frame: a hash map from frame
 * number to that frame's blocks in queue order, plus a table by position. Each append links a
 * block at the queue tail and into its frame's list and table. Each removal must undo both, which
 * unlink does, while detaching a frame walks only that frame's list. Blocks come singly from
 * pelk_block_New or in bulk from a reference-counted group, and pelk_block_Release routes each one
 * to the right freeing path. Loss detection reads the position table to list the positions that
 * have no block.
 */
#include "av_block_fifo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "av_packet.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Positions past this are not indexed (no frame of the layer has them).
constexpr uint32_t kIndexedPositions = 1u << 16;

// Only the first block at a position goes into the table; later ones are only counted as repeats,
// so a lookup by position answers the earliest queued copy.
void index_add(AvFrameBlocks &f, AvBlock *block)
{
    block->frame_next = nullptr;
    block->frame_prev = f.last;
    if (f.last)
        f.last->frame_next = block;
    else
        f.first = block;
    f.last = block;
    ++f.count;
    const uint32_t pos = block->position;
    if (pos >= kIndexedPositions) return;
    // The table grows to the highest position seen; for example, a first block at position 5 makes
    // six entries, with 0 to 4 null.
    if (f.at.size() <= pos) f.at.resize(pos + 1, nullptr);
    if (f.at[pos])
        ++f.repeats;
    else
        f.at[pos] = block;
}

void index_remove(AvBlockFifo *fifo, AvBlock *block)
{
    // A block whose frame has no entry, as after a detach, leaves the index untouched.
    auto it = fifo->frames.find(block->frame_no);
    if (it == fifo->frames.end()) return;
    AvFrameBlocks &f = it->second;
    if (block->frame_prev)
        block->frame_prev->frame_next = block->frame_next;
    else
        f.first = block->frame_next;
    if (block->frame_next)
        block->frame_next->frame_prev = block->frame_prev;
    else
        f.last = block->frame_prev;
    block->frame_next = block->frame_prev = nullptr;
    --f.count;
    // The frame's entry, table included, goes with its last block, so frames holds only frames
    // that still have queued blocks.
    if (f.count == 0) {
        fifo->frames.erase(it);
        return;
    }
    const uint32_t pos = block->position;
    if (pos >= f.at.size()) return;
    // A block that is not in the table was a repeat, so removing it only lowers the repeat count.
    if (f.at[pos] != block) {
        if (f.repeats) --f.repeats;
        return;
    }
    f.at[pos] = nullptr;
    if (f.repeats == 0) return;
    // A repeat of the position takes its place.
    for (AvBlock *b = f.first; b; b = b->frame_next) {
        // The frame list is in queue order, so the earliest remaining repeat is the one promoted.
        if (b->position == pos) {
            f.at[pos] = b;
            --f.repeats;
            break;
        }
    }
}

// Unlinks a block from the queue and fixes the totals; the index is the caller's.
void queue_unlink(AvBlockFifo *fifo, AvBlock *block)
{
    if (block->prev)
        block->prev->next = block->next;
    else
        fifo->head = block->next;
    if (block->next)
        block->next->prev = block->prev;
    else
        fifo->tail = block->prev;
    block->next = block->prev = nullptr;
    // The totals stop at zero instead of wrapping below it.
    if (fifo->count) --fifo->count;
    fifo->bytes = fifo->bytes >= block->size ? fifo->bytes - block->size : 0;
}

// Unlinks a block from the queue and the index and fixes the totals.
void unlink(AvBlockFifo *fifo, AvBlock *block)
{
    queue_unlink(fifo, block);
    index_remove(fifo, block);
}

// The caller supplies the frame's entry, so a run of blocks from one frame costs a single map
// lookup.
void append_to(AvBlockFifo *fifo, AvFrameBlocks &f, AvBlock *block)
{
    block->next = nullptr;
    block->prev = fifo->tail;
    if (fifo->tail)
        fifo->tail->next = block;
    else
        fifo->head = block;
    fifo->tail = block;
    ++fifo->count;
    fifo->bytes += block->size;
    index_add(f, block);
}

// operator[] creates the frame's entry the first time the frame is seen.
void append(AvBlockFifo *fifo, AvBlock *block) { append_to(fifo, fifo->frames[block->frame_no], block); }

// Releases every block for which drop(block) holds.
template <typename Pred>
void remove_if(AvBlockFifo *fifo, Pred drop)
{
    if (!fifo) return;
    Guard g(fifo->lock);
    AvBlock *b = fifo->head;
    while (b) {
        // next is read before the block may be released.
        AvBlock *next = b->next;
        if (drop(b)) {
            unlink(fifo, b);
            pelk_block_Release(b);
        }
        b = next;
    }
}

// The indexed blocks of a frame, or null; caller holds the lock.
AvFrameBlocks *frame_of(AvBlockFifo *fifo, uint32_t frame)
{
    auto it = fifo->frames.find(frame);
    return it == fifo->frames.end() ? nullptr : &it->second;
}

AvBlock *block_at(AvBlockFifo *fifo, uint32_t frame, uint16_t position)
{
    AvFrameBlocks *f = frame_of(fifo, frame);
    return f && position < f->at.size() ? f->at[position] : nullptr;
}

}  // namespace

// The copy is made before *block is overwritten, so on failure the block keeps its old contents;
// on success every link, tag and group pointer is zeroed, and earlier data is not freed here.
int pelk_block_Alloc(AvBlock *block, const void *src, uint32_t size)
{
    if (!block) return 0;
    uint8_t *copy = nullptr;
    if (size) {
        if (!src) return 0;
        copy = static_cast<uint8_t *>(std::malloc(size));
        if (!copy) {
            std::printf("malloc err size[%d]!!!\n", static_cast<int>(size));
            return 0;
        }
        std::memcpy(copy, src, size);
    }
    *block = AvBlock{};
    block->size = size;
    block->data = copy;
    return 1;
}

AvBlock *pelk_block_New(const void *src, uint32_t size)
{
    AvBlock *b = new (std::nothrow) AvBlock{};
    if (!b) return nullptr;
    if (!pelk_block_Alloc(b, src, size)) {
        delete b;
        return nullptr;
    }
    return b;
}

void pelk_block_Release(AvBlock *block)
{
    if (!block) return;
    // A grouped block's memory belongs to its group, so releasing it only drops one reference.
    if (block->group) return pelk_block_GroupDrop(block->group, 1);
    std::free(block->data);
    delete block;
}

AvBlockGroup *pelk_block_GroupNew(uint32_t count, size_t bytes)
{
    // The header size is rounded up to AvBlock's alignment so that the block array after it is
    // aligned; for example, 36 with an alignment of 8 becomes 40.
    const size_t head = (sizeof(AvBlockGroup) + alignof(AvBlock) - 1) / alignof(AvBlock) * alignof(AvBlock);
    const size_t blocks = size_t{count} * sizeof(AvBlock);
    void *mem = std::malloc(head + blocks + bytes);
    if (!mem) return nullptr;
    auto *g = new (mem) AvBlockGroup;
    // count + 1 references: one per block, plus one that the creator drops when it is done.
    g->refs.store(count + 1, std::memory_order_relaxed);
    g->count = count;
    g->blocks = reinterpret_cast<AvBlock *>(static_cast<uint8_t *>(mem) + head);
    g->bytes = static_cast<uint8_t *>(mem) + head + blocks;
    for (uint32_t i = 0; i < count; ++i) {
        g->blocks[i] = AvBlock{};
        g->blocks[i].group = g;
    }
    return g;
}

void pelk_block_GroupDrop(AvBlockGroup *group, uint32_t n)
{
    if (!group || n == 0) return;
    // fetch_sub returns the old value, so only the call that brings the count to exactly zero
    // destroys and frees the group.
    if (group->refs.fetch_sub(n, std::memory_order_acq_rel) != n) return;
    group->~AvBlockGroup();
    std::free(group);
}

AvBlockFifo *pelk_block_FifoNew()
{
    AvBlockFifo *fifo = new (std::nothrow) AvBlockFifo;
    if (!fifo) std::printf("pelk_block_FifoNew malloc err");
    return fifo;
}

void pelk_block_FifoRelease(AvBlockFifo *fifo)
{
    if (!fifo) return;
    // FifoEmpty takes the lock, and the delete then destroys that mutex, so no other thread may
    // still be using the FIFO.
    pelk_block_FifoEmpty(fifo);
    delete fifo;
}

void pelk_block_FifoEmpty(AvBlockFifo *fifo)
{
    if (!fifo) return;
    Guard g(fifo->lock);
    AvBlock *b = fifo->head;
    while (b) {
        AvBlock *next = b->next;
        // Blocks are released without being unlinked; head, totals and index are reset together
        // after the loop.
        pelk_block_Release(b);
        b = next;
    }
    fifo->head = fifo->tail = nullptr;
    fifo->count = 0;
    fifo->bytes = 0;
    fifo->frames.clear();
}

uint32_t pelk_block_FifoPut(AvBlockFifo *fifo, AvBlock *block)
{
    if (!fifo || !block) return 0;
    Guard g(fifo->lock);
    append(fifo, block);
    return fifo->bytes;
}

uint32_t pelk_block_FifoPutArray(AvBlockFifo *fifo, AvBlock *blocks, uint32_t n)
{
    if (!fifo || !blocks) return 0;
    Guard g(fifo->lock);
    AvFrameBlocks *f = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        // The map is looked up again only when the frame number changes from the previous block;
        // blocks[i - 1] is read only once f is set, so i is at least 1 there.
        if (!f || blocks[i].frame_no != blocks[i - 1].frame_no) f = &fifo->frames[blocks[i].frame_no];
        append_to(fifo, *f, &blocks[i]);
    }
    return fifo->bytes;
}

uint32_t pelk_block_FifoPutByPassSameBlock(AvBlockFifo *fifo, AvBlock *block)
{
    if (!fifo || !block) return 0;
    Guard g(fifo->lock);
    // Duplicates are detected through the position table, so only a position that already holds a
    // tabled block is refused.
    if (block_at(fifo, block->frame_no, block->position)) return 0;
    append(fifo, block);
    return fifo->bytes;
}

AvBlock *pelk_block_FifoGet(AvBlockFifo *fifo)
{
    if (!fifo) return nullptr;
    Guard g(fifo->lock);
    AvBlock *b = fifo->head;
    if (b) unlink(fifo, b);
    return b;
}

AvBlock *pelk_block_FifoGetByFrmNo(AvBlockFifo *fifo, uint32_t frame)
{
    if (!fifo) return nullptr;
    Guard g(fifo->lock);
    AvFrameBlocks *f = frame_of(fifo, frame);
    // The first block on the frame list is the earliest queued block of that frame.
    AvBlock *b = f ? f->first : nullptr;
    if (b) unlink(fifo, b);
    return b;
}

AvBlock *pelk_block_FifoGetByFrmNoPos(AvBlockFifo *fifo, uint32_t frame, uint16_t position)
{
    if (!fifo) return nullptr;
    Guard g(fifo->lock);
    AvBlock *b = block_at(fifo, frame, position);
    if (b) unlink(fifo, b);
    return b;
}

AvBlock *pelk_block_FifoSeekByFrmNoPos(AvBlockFifo *fifo, uint32_t frame, uint16_t position)
{
    if (!fifo) return nullptr;
    Guard g(fifo->lock);
    return block_at(fifo, frame, position);
}

void pelk_block_FifoRemoveFrameByFrmNo(AvBlockFifo *fifo, uint32_t frame)
{
    // The frame is detached under the lock and its blocks are released after the lock is dropped.
    pelk_block_ReleaseList(pelk_block_FifoDetachFrame(fifo, frame));
}

void pelk_block_FifoRemoveAllFramesLessThanFrmNo(AvBlockFifo *fifo, uint32_t frame)
{
    // Plain unsigned comparison, not wrap-aware, unlike the audio ring.
    remove_if(fifo, [frame](const AvBlock *b) { return b->frame_no < frame; });
}

void pelk_block_FifoRemoveAllFramesBiggerThanFrmNo(AvBlockFifo *fifo, uint32_t frame)
{
    remove_if(fifo, [frame](const AvBlock *b) { return b->frame_no > frame; });
}

uint32_t pelk_block_FifoSize(AvBlockFifo *fifo)
{
    if (!fifo) return 0;
    Guard g(fifo->lock);
    // An empty queue answers 0 whatever the totals hold.
    return fifo->head ? fifo->bytes : 0;
}

uint32_t pelk_block_FifoCount(AvBlockFifo *fifo)
{
    if (!fifo) return 0;
    Guard g(fifo->lock);
    return fifo->head ? fifo->count : 0;
}

uint32_t pelk_block_FifoCountByFrmNo(AvBlockFifo *fifo, uint32_t frame)
{
    if (!fifo) return 0;
    Guard g(fifo->lock);
    AvFrameBlocks *f = frame_of(fifo, frame);
    return f ? f->count : 0;
}

void pelk_block_FifoGetInfoByFrmNo(AvBlockFifo *fifo, uint32_t frame, uint32_t *frame_size, uint16_t *info_size)
{
    if (!fifo) return;
    Guard g(fifo->lock);
    if (!fifo->head) return;
    AvFrameBlocks *f = frame_of(fifo, frame);
    AvBlock *b = f ? f->first : nullptr;
    if (frame_size) *frame_size = b ? b->frame_size : 0;
    if (info_size) *info_size = b ? b->info_size : 0;
}

int pelk_block_FifoExist(AvBlockFifo *fifo, uint32_t number, uint32_t *last_number)
{
    if (!fifo || !last_number) return 0;
    Guard g(fifo->lock);
    if (frame_of(fifo, number)) return 1;
    // Example: with blocks queued, last_number 7 and number 5 answers 1; number 8 with no such
    // frame answers 0 and sets last_number to 8.
    if (fifo->head && *last_number >= number) return 1;
    ++*last_number;
    return 0;
}

int pelk_block_FifoGetLostPos(AvBlockFifo *fifo, uint32_t frame, uint16_t *list, size_t cap, uint16_t *count,
                              int *no_block)
{
    if (!fifo || !count || !no_block || (cap && !list)) return -1;
    // A snapshot of the table lets the missing positions be listed after the lock is released.
    bool seen[kAvLostPosTable] = {};
    uint32_t positions = 0;
    bool found = false;
    {
        Guard g(fifo->lock);
        if (AvFrameBlocks *f = frame_of(fifo, frame)) {
            found = true;
            // The expected number of positions comes only from the first block's frame_size and
            // info_size.
            positions = av_frame_positions(f->first->frame_size, f->first->info_size);
            const size_t n = f->at.size() < kAvLostPosTable ? f->at.size() : kAvLostPosTable;
            for (size_t p = 0; p < n; ++p) seen[p] = f->at[p] != nullptr;
        }
    }
    *no_block = found ? 0 : 1;
    uint16_t n = 0;
    if (found) {
        // Example: with 4 positions and blocks at 0 and 2, the list is 1 and 3, and it stops early
        // once cap entries are written.
        uint32_t limit = positions < kAvLostPosTable ? positions : kAvLostPosTable;
        for (uint32_t p = 0; p < limit && n < cap; ++p)
            if (!seen[p]) list[n++] = static_cast<uint16_t>(p);
    }
    *count = n;
    return 0;
}

AvBlock *pelk_block_FifoDetachFrame(AvBlockFifo *fifo, uint32_t frame)
{
    if (!fifo) return nullptr;
    Guard g(fifo->lock);
    auto it = fifo->frames.find(frame);
    if (it == fifo->frames.end()) return nullptr;
    // The frame's own list gives its blocks; the index entry goes at once.
    AvBlock *out = nullptr, *out_tail = nullptr;
    // The walk follows frame_next, which queue_unlink leaves alone, and reuses next to chain the
    // detached list.
    for (AvBlock *b = it->second.first; b;) {
        AvBlock *next = b->frame_next;
        queue_unlink(fifo, b);
        b->frame_next = b->frame_prev = nullptr;
        if (out_tail)
            out_tail->next = b;
        else
            out = b;
        out_tail = b;
        b = next;
    }
    // Erasing the whole entry stands in for an index_remove on each block.
    fifo->frames.erase(it);
    return out;
}

void pelk_block_ReleaseList(AvBlock *list)
{
    while (list) {
        AvBlock *next = list->next;
        pelk_block_Release(list);
        list = next;
    }
}
