/*
 * Hands byte streams from writers to a reader through the one buffer of a VconCapturer, a piece at
 * a time, under its single mutex and condition variable. A write needs an id registered by
 * VconCapturerInsertVconId; before each piece it waits for state kEmpty, then tags the piece with
 * its id and sets kReady. A read waits for kReady, takes what fits and sets kEmpty once the piece
 * is used up, which wakes the writer.
 */
#include "VconCapturer.h"

#include <string.h>

#include <chrono>
#include <new>

#include "cross_log.h"

VconCapturer *VconCapturerAlloc()
{
    VconCapturer *c = new (std::nothrow) VconCapturer;
    if (c == nullptr) {
        ZLOG_ERROR("vcon capturer alloc failed");
        return nullptr;
    }
    // The struct leaves ids uninitialised; -1 marks a free slot, so an id of -1 can never pass the
    // registration check in VconCapturerWrite.
    for (int &id : c->ids) id = -1;
    return c;
}

void VconCapturerFree(VconCapturer *c) { delete c; }

long VconCapturerWrite(VconCapturer *c, int id, const void *data, size_t length)
{
    if (c == nullptr || (data == nullptr && length > 0)) return -1;
    std::unique_lock<std::mutex> hold(c->lock);
    bool registered = false;
    for (int x : c->ids) registered = registered || (x == id && id != -1);
    if (!registered) return -1;
    const uint8_t *from = static_cast<const uint8_t *>(data);
    size_t left = length;
    while (left > 0) {
        // Each piece waits for the reader to empty the previous one.
        if (!c->changed.wait_for(hold, std::chrono::milliseconds(c->writeWaitMs),
                                 [c] { return c->state == VconCapturer::kEmpty; })) {
            ZLOG_ERROR("VconCapturerWrite timeout!");
            return 0;
        }
        // A 50000-byte write goes as pieces of 20480, 20480 and 9040 bytes; a timeout on a later
        // piece returns 0 although earlier pieces already went. A length of 0 skips the loop and
        // returns 0 at once.
        size_t n = left < sizeof c->buffer ? left : sizeof c->buffer;
        c->currentId = id;
        memcpy(c->buffer, from, n);
        c->held = n;
        c->readPos = 0;
        c->state = VconCapturer::kReady;
        c->changed.notify_all();
        from += n;
        left -= n;
    }
    return static_cast<long>(length);
}

long VconCapturerRead(VconCapturer *c, int id, void *buffer, size_t size)
{
    if (c == nullptr || buffer == nullptr) return -1;
    std::unique_lock<std::mutex> hold(c->lock);
    if (!c->changed.wait_for(hold, std::chrono::milliseconds(c->readWaitMs),
                             [c] { return c->state == VconCapturer::kReady; })) {
        ZLOG_ERROR("VconCapturerRead timeout!");
        return 0;
    }
    // A piece tagged with another id is left in place, still kReady, for its own reader.
    if (id != c->currentId) return -1;
    // Partial reads are allowed: with held 20480 and size 8000, three reads return 8000, 8000 and
    // 4480, and only the last sets kEmpty.
    size_t n = c->held < size ? c->held : size;
    memcpy(buffer, c->buffer + c->readPos, n);
    c->held -= n;
    c->readPos += n;
    if (c->held == 0) {
        c->state = VconCapturer::kEmpty;
        c->changed.notify_all();
    }
    return static_cast<long>(n);
}

int VconCapturerInsertVconId(VconCapturer *c, int id)
{
    if (c == nullptr) return -1;
    std::lock_guard<std::mutex> hold(c->lock);
    for (int &x : c->ids) {
        if (x != -1) continue;
        x = id;
        return 0;
    }
    return -1;
}

int VconCapturerClearVconId(VconCapturer *c, int id)
{
    if (c == nullptr) {
        ZLOG_ERROR("VconCapturerClearVconId err:nil cap!");
        return -1;
    }
    std::lock_guard<std::mutex> hold(c->lock);
    for (int &x : c->ids) {
        if (x != id) continue;
        x = -1;
        return 0;
    }
    return -1;
}
