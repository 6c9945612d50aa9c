#include "av_block_fifo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "av_packet.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Unlinks block (whose predecessor is prev, null for the head) and fixes the
// totals; head and tail stay right wherever the block sat.
void unlink(AvBlockFifo *fifo, AvBlock *prev, AvBlock *block) {
    if (prev)
        prev->next = block->next;
    else
        fifo->head = block->next;
    if (fifo->tail == block) fifo->tail = prev;
    block->next = nullptr;
    if (fifo->count) --fifo->count;
    fifo->bytes = fifo->bytes >= block->size ? fifo->bytes - block->size : 0;
}

void append(AvBlockFifo *fifo, AvBlock *block) {
    block->next = nullptr;
    if (fifo->tail)
        fifo->tail->next = block;
    else
        fifo->head = block;
    fifo->tail = block;
    ++fifo->count;
    fifo->bytes += block->size;
}

// Releases every block for which drop(block) holds.
template <typename Pred>
void remove_if(AvBlockFifo *fifo, Pred drop) {
    if (!fifo) return;
    Guard g(fifo->lock);
    AvBlock *prev = nullptr;
    AvBlock *b = fifo->head;
    while (b) {
        AvBlock *next = b->next;
        if (drop(b)) {
            unlink(fifo, prev, b);
            pelk_block_Release(b);
        } else {
            prev = b;
        }
        b = next;
    }
}

// First block matching, with its predecessor; caller holds the lock.
template <typename Pred>
AvBlock *find(AvBlockFifo *fifo, Pred match, AvBlock **prev_out) {
    AvBlock *prev = nullptr;
    for (AvBlock *b = fifo->head; b; prev = b, b = b->next) {
        if (match(b)) {
            if (prev_out) *prev_out = prev;
            return b;
        }
    }
    return nullptr;
}

template <typename Pred>
AvBlock *take_first(AvBlockFifo *fifo, Pred match) {
    if (!fifo) return nullptr;
    Guard g(fifo->lock);
    AvBlock *prev = nullptr;
    AvBlock *b = find(fifo, match, &prev);
    if (b) unlink(fifo, prev, b);
    return b;
}

}  // namespace

int pelk_block_Alloc(AvBlock *block, const void *src, uint32_t size) {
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

AvBlock *pelk_block_New(const void *src, uint32_t size) {
    AvBlock *b = new (std::nothrow) AvBlock{};
    if (!b) return nullptr;
    if (!pelk_block_Alloc(b, src, size)) {
        delete b;
        return nullptr;
    }
    return b;
}

void pelk_block_Release(AvBlock *block) {
    if (!block) return;
    std::free(block->data);
    delete block;
}

AvBlockFifo *pelk_block_FifoNew() {
    AvBlockFifo *fifo = new (std::nothrow) AvBlockFifo;
    if (!fifo) std::printf("pelk_block_FifoNew malloc err");
    return fifo;
}

void pelk_block_FifoRelease(AvBlockFifo *fifo) {
    if (!fifo) return;
    pelk_block_FifoEmpty(fifo);
    delete fifo;
}

void pelk_block_FifoEmpty(AvBlockFifo *fifo) {
    if (!fifo) return;
    Guard g(fifo->lock);
    AvBlock *b = fifo->head;
    while (b) {
        AvBlock *next = b->next;
        pelk_block_Release(b);
        b = next;
    }
    fifo->head = fifo->tail = nullptr;
    fifo->count = 0;
    fifo->bytes = 0;
}

uint32_t pelk_block_FifoPut(AvBlockFifo *fifo, AvBlock *block) {
    if (!fifo || !block) return 0;
    Guard g(fifo->lock);
    append(fifo, block);
    return fifo->bytes;
}

uint32_t pelk_block_FifoPutByPassSameBlock(AvBlockFifo *fifo, AvBlock *block) {
    if (!fifo || !block) return 0;
    Guard g(fifo->lock);
    auto same = [block](const AvBlock *b) {
        return b->frame_no == block->frame_no && b->position == block->position;
    };
    if (find(fifo, same, nullptr)) return 0;
    append(fifo, block);
    return fifo->bytes;
}

AvBlock *pelk_block_FifoGet(AvBlockFifo *fifo) {
    return take_first(fifo, [](const AvBlock *) { return true; });
}

AvBlock *pelk_block_FifoGetByFrmNo(AvBlockFifo *fifo, uint32_t frame) {
    return take_first(fifo, [frame](const AvBlock *b) { return b->frame_no == frame; });
}

AvBlock *pelk_block_FifoGetByFrmNoPos(AvBlockFifo *fifo, uint32_t frame, uint16_t position) {
    return take_first(fifo, [frame, position](const AvBlock *b) {
        return b->frame_no == frame && b->position == position;
    });
}

AvBlock *pelk_block_FifoSeekByFrmNoPos(AvBlockFifo *fifo, uint32_t frame, uint16_t position) {
    if (!fifo) return nullptr;
    Guard g(fifo->lock);
    return find(fifo, [frame, position](const AvBlock *b) {
        return b->frame_no == frame && b->position == position;
    }, nullptr);
}

void pelk_block_FifoRemoveFrameByFrmNo(AvBlockFifo *fifo, uint32_t frame) {
    remove_if(fifo, [frame](const AvBlock *b) { return b->frame_no == frame; });
}

void pelk_block_FifoRemoveAllFramesLessThanFrmNo(AvBlockFifo *fifo, uint32_t frame) {
    remove_if(fifo, [frame](const AvBlock *b) { return b->frame_no < frame; });
}

void pelk_block_FifoRemoveAllFramesBiggerThanFrmNo(AvBlockFifo *fifo, uint32_t frame) {
    remove_if(fifo, [frame](const AvBlock *b) { return b->frame_no > frame; });
}

uint32_t pelk_block_FifoSize(AvBlockFifo *fifo) {
    if (!fifo) return 0;
    Guard g(fifo->lock);
    return fifo->head ? fifo->bytes : 0;
}

uint32_t pelk_block_FifoCount(AvBlockFifo *fifo) {
    if (!fifo) return 0;
    Guard g(fifo->lock);
    return fifo->head ? fifo->count : 0;
}

uint32_t pelk_block_FifoCountByFrmNo(AvBlockFifo *fifo, uint32_t frame) {
    if (!fifo) return 0;
    Guard g(fifo->lock);
    uint32_t n = 0;
    for (AvBlock *b = fifo->head; b; b = b->next)
        if (b->frame_no == frame) ++n;
    return n;
}

void pelk_block_FifoGetInfoByFrmNo(AvBlockFifo *fifo, uint32_t frame, uint32_t *frame_size,
                                   uint16_t *info_size) {
    if (!fifo) return;
    Guard g(fifo->lock);
    if (!fifo->head) return;
    AvBlock *b = find(fifo, [frame](const AvBlock *x) { return x->frame_no == frame; }, nullptr);
    if (frame_size) *frame_size = b ? b->frame_size : 0;
    if (info_size) *info_size = b ? b->info_size : 0;
}

int pelk_block_FifoExist(AvBlockFifo *fifo, uint32_t number, uint32_t *last_number) {
    if (!fifo || !last_number) return 0;
    Guard g(fifo->lock);
    if (find(fifo, [number](const AvBlock *b) { return b->frame_no == number; }, nullptr)) return 1;
    if (fifo->head && *last_number >= number) return 1;
    ++*last_number;
    return 0;
}

int pelk_block_FifoGetLostPos(AvBlockFifo *fifo, uint32_t frame, uint16_t *list, size_t cap,
                              uint16_t *count, int *no_block) {
    if (!fifo || !count || !no_block || (cap && !list)) return -1;
    bool seen[kAvLostPosTable] = {};
    uint32_t positions = 0;
    bool found = false;
    {
        Guard g(fifo->lock);
        for (AvBlock *b = fifo->head; b; b = b->next) {
            if (b->frame_no != frame) continue;
            if (!found) {
                found = true;
                positions = av_frame_positions(b->frame_size, b->info_size);
            }
            if (b->position < kAvLostPosTable) seen[b->position] = true;
        }
    }
    *no_block = found ? 0 : 1;
    uint16_t n = 0;
    if (found) {
        uint32_t limit = positions < kAvLostPosTable ? positions : kAvLostPosTable;
        for (uint32_t p = 0; p < limit && n < cap; ++p)
            if (!seen[p]) list[n++] = static_cast<uint16_t>(p);
    }
    *count = n;
    return 0;
}
