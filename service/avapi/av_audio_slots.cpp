/*
 * Keeps one channel's audio frames in a fixed table of slots, each holding a malloc'd copy of the
 * information followed by the data, with every public call under one mutex. On the client, arrive
 * files frames through take_slot and fill, and on every fifth fresh frame uses list_missing to
 * report gaps between next_ and highest_. take then hands frames out strictly in number order,
 * skipping a number once a later frame is held. On the server, store and copy_out keep sent frames
 * by number for resending. Frame numbers are compared by signed wrap-around distance, so ordering
 * holds across the 32-bit wrap.
 */
#include "av_audio_slots.h"

#include <cstdlib>
#include <cstring>

#include "avapi.h"

namespace {

// Frame numbers wrap; order them by their signed distance.
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

// Passing a null pointer to free does nothing, so slots that were never filled need no check.
AvAudioRing::~AvAudioRing()
{
    for (auto &s : slots_) std::free(s.buf);
}

// Linear scan over every slot; only FULL slots match, so a slot being filled or read is invisible
// to lookups and duplicate checks.
int AvAudioRing::find_full(uint32_t frame_no) const
{
    for (int i = 0; i < kAvAudioSlots; ++i)
        if (slots_[i].state == AV_SLOT_FULL && slots_[i].frame_no == frame_no) return i;
    return -1;
}

// First free slot, else the held frame with the lowest number; -1 when every
// slot is being filled or read.
int AvAudioRing::take_slot()
{
    int oldest = -1;
    for (int i = 0; i < kAvAudioSlots; ++i) {
        if (slots_[i].state == AV_SLOT_FREE) return i;
        // Example: with frames 0xFFFFFFFE and 1 held, 0xFFFFFFFE - 1 read as int32 is -3, so the
        // frame from before the wrap counts as older and is overwritten first.
        if (slots_[i].state == AV_SLOT_FULL && (oldest < 0 || before(slots_[i].frame_no, slots_[oldest].frame_no)))
            oldest = i;
    }
    return oldest;
}

int AvAudioRing::fill(int slot, uint32_t frame_no, const uint8_t *info, uint16_t info_size, const uint8_t *data,
                      uint16_t data_size)
{
    AvAudioSlot &s = slots_[slot];
    // The slot is marked FILLING before its old buffer is freed, so it is never FULL with a freed
    // buffer.
    s.state = AV_SLOT_FILLING;
    std::free(s.buf);
    s.buf = nullptr;
    size_t len = size_t{info_size} + data_size;
    // A zero total leaves buf null, and the slot still becomes FULL with no bytes.
    if (len) {
        s.buf = static_cast<uint8_t *>(std::malloc(len));
        if (!s.buf) {
            // On allocation failure the slot is reset to FREE with zeroed fields, and any frame it
            // held before is lost.
            s = AvAudioSlot{};
            return AV_ER_NO_MEMORY;
        }
        if (info_size) std::memcpy(s.buf, info, info_size);
        if (data_size) std::memcpy(s.buf + info_size, data, data_size);
    }
    s.info_size = info_size;
    s.data_size = data_size;
    s.frame_no = frame_no;
    s.state = AV_SLOT_FULL;
    return 0;
}

void AvAudioRing::free_slot(int slot)
{
    std::free(slots_[slot].buf);
    slots_[slot] = AvAudioSlot{};
}

// Frames from 'from' up to 'to' (exclusive) that no slot holds; only for a
// range shorter than the ring.
uint32_t AvAudioRing::list_missing(uint32_t from, uint64_t to, uint32_t *out) const
{
    // An empty or reversed range is refused, and so is any span of 256 or more, which keeps n
    // below the 256 entries of each AvAudioLost list; to is 64-bit so that 1 << 32 can close the
    // wrapped half.
    if (to <= from || to - from >= kAvAudioSlots) return 0;
    uint32_t n = 0;
    for (uint64_t f = from; f < to; ++f)
        if (find_full(static_cast<uint32_t>(f)) < 0) out[n++] = static_cast<uint32_t>(f);
    return n;
}

int AvAudioRing::arrive(const AvAudioFrame &f, AvAudioLost &lost)
{
    // Cleared first so that every early return reports no losses.
    lost.count[0] = lost.count[1] = 0;
    std::lock_guard<std::mutex> g(lock_);
    const uint32_t no = f.h.number;
    const bool resent = f.h.type == AV_AUDIO_RESENT;
    if (f.h.frame_size > kAvAudioFrameMax || size_t{f.info_size} + f.data_size > kAvAudioFrameMax) return 0;
    // A resent frame older than the next one to read can no longer be read; before any arrival
    // next_ is only its initial 0, hence the any_ test.
    if (resent && any_ && before(no, next_)) return 0;
    if (find_full(no) >= 0) return 0;
    int slot = take_slot();
    if (slot < 0) return 0;
    int rc = fill(slot, no, f.info, f.info_size, f.data, f.data_size);
    if (rc < 0) return rc;
    any_ = true;
    // Resent frames fill gaps but neither move highest_ nor count toward the loss report.
    if (resent) return 1;

    if (before(highest_, no)) highest_ = no;
    // Example: next_ 10, highest_ 14 and slots holding 10 and 13: list_missing(10, 14) reports 11
    // and 12.
    if (++packets_ % 5 == 0 && before(next_, highest_)) {
        if (highest_ > next_) {
            lost.count[0] = list_missing(next_, highest_, lost.frames[0]);
        } else {
            // The counter wrapped between the next frame to read and the newest.
            lost.count[0] = list_missing(next_, uint64_t{1} << 32, lost.frames[0]);
            lost.count[1] = list_missing(0, highest_, lost.frames[1]);
        }
    }
    return 1;
}

int AvAudioRing::take(uint8_t *buf, size_t size, uint8_t *info, size_t info_cap, uint32_t &frame_no)
{
    std::lock_guard<std::mutex> g(lock_);
    // Only frame next_ can be handed out; a later frame comes out only after next_ has moved past
    // every gap before it.
    int slot = find_full(next_);
    if (slot < 0) {
        for (const auto &s : slots_) {
            // next_ is given up only when some newer frame is held; otherwise it may still arrive.
            if (s.state == AV_SLOT_FULL && before(next_, s.frame_no)) {
                frame_no = next_++;
                return AV_ER_LOSED_THIS_FRAME;
            }
        }
        return AV_ER_DATA_NOT_READY;
    }
    AvAudioSlot &s = slots_[slot];
    s.state = AV_SLOT_READING;
    int rc = 0;
    if (s.data_size > size || (s.data_size && !buf))
        rc = AV_ER_BUFFER_TOO_SMALL;
    else if (!info && info_cap > 0)
        rc = AV_ER_INVALID_ARG;
    if (rc < 0) {
        // Given up: the next read skips it. The slot itself goes back to use.
        free_slot(slot);
        return rc;
    }
    // The information is cut to info_cap, but the data is never cut; the size check above ensures
    // the data fits.
    size_t ilen = s.info_size < info_cap ? s.info_size : info_cap;
    if (ilen) std::memcpy(info, s.buf, ilen);
    if (s.data_size) std::memcpy(buf, s.buf + s.info_size, s.data_size);
    // data_size is at most 65535, so the positive return stays apart from the negative error
    // codes.
    int n = s.data_size;
    free_slot(slot);
    frame_no = next_++;
    return n;
}

int AvAudioRing::store(uint32_t frame_no, const uint8_t *info, uint16_t info_size, const uint8_t *data,
                       uint16_t data_size)
{
    if ((info_size && !info) || (data_size && !data)) return AV_ER_INVALID_ARG;
    std::lock_guard<std::mutex> g(lock_);
    int slot = take_slot();
    // take_slot fails only when every slot is FILLING or READING; otherwise the oldest kept frame
    // is overwritten.
    if (slot < 0) return AV_ER_BUFFER_TOO_SMALL;
    return fill(slot, frame_no, info, info_size, data, data_size);
}

int AvAudioRing::copy_out(uint32_t frame_no, uint8_t *info, size_t info_cap, uint16_t &info_size, uint8_t *data,
                          size_t data_cap, uint16_t &data_size)
{
    std::lock_guard<std::mutex> g(lock_);
    int slot = find_full(frame_no);
    if (slot < 0) return 0;
    const AvAudioSlot &s = slots_[slot];
    // Unlike take, nothing is copied partially: a frame too large for either buffer reads as
    // absent.
    if (s.info_size > info_cap || s.data_size > data_cap) return 0;
    if ((s.info_size && !info) || (s.data_size && !data)) return 0;
    if (s.info_size) std::memcpy(info, s.buf, s.info_size);
    if (s.data_size) std::memcpy(data, s.buf + s.info_size, s.data_size);
    info_size = s.info_size;
    data_size = s.data_size;
    return 1;
}

int AvAudioRing::count()
{
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto &s : slots_)
        if (s.state == AV_SLOT_FULL) ++n;
    return n;
}

void AvAudioRing::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; i < kAvAudioSlots; ++i) free_slot(i);
}

void AvAudioRing::reset()
{
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; i < kAvAudioSlots; ++i) free_slot(i);
    packets_ = next_ = highest_ = 0;
    any_ = false;
}

void AvAudioRing::drop_from(uint32_t frame_no)
{
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; i < kAvAudioSlots; ++i)
        if (slots_[i].state == AV_SLOT_FULL && !before(slots_[i].frame_no, frame_no)) free_slot(i);
}

uint32_t AvAudioRing::next_to_read()
{
    std::lock_guard<std::mutex> g(lock_);
    return next_;
}
