#ifndef AV_AUDIO_SLOTS_H
#define AV_AUDIO_SLOTS_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "av_packet.h"

// The audio frames of one channel: 256 slots, each holding one frame
// (information, then data). When every slot is taken a new frame overwrites
// the one with the lowest frame number. A client files received frames here
// and reads them in frame-number order; a server keeps sent frames here for
// resending. Every operation takes the ring's own lock.

constexpr int kAvAudioSlots = 256;

enum AvAudioSlotState : uint8_t {
    AV_SLOT_FREE = 0,
    AV_SLOT_FILLING = 1,
    AV_SLOT_FULL = 2,
    AV_SLOT_READING = 3,
};

struct AvAudioSlot {
    uint32_t frame_no;
    uint16_t info_size;
    uint16_t data_size;
    uint8_t state;
    uint8_t *buf;  // info_size + data_size bytes, owned
};

// Missing frames to ask the server for, as at most two requests (two when
// the frame counter wrapped between the next frame to read and the newest).
struct AvAudioLost {
    uint32_t count[2];
    uint32_t frames[2][kAvAudioSlots];
};

class AvAudioRing {
public:
    AvAudioRing() = default;
    ~AvAudioRing();
    AvAudioRing(const AvAudioRing &) = delete;
    AvAudioRing &operator=(const AvAudioRing &) = delete;

    // Client: files a received audio frame (AV_AUDIO or AV_AUDIO_RESENT) whose
    // epoch the caller has checked. Answers 1 when filed, 0 when dropped (more
    // than 1280 bytes, an old resent frame, a frame already held, no slot),
    // AV_ER_NO_MEMORY.
    // On every fifth fresh frame, lost lists the frames still missing.
    int arrive(const AvAudioFrame &f, AvAudioLost &lost);

    // Client: the next frame in order. Answers its data size, with frame_no
    // set; AV_ER_LOSED_THIS_FRAME when it is missing but a newer one is held
    // (skipped, frame_no set); AV_ER_DATA_NOT_READY; AV_ER_BUFFER_TOO_SMALL
    // or AV_ER_INVALID_ARG (a null info buffer with a size) give the frame up.
    // At most info_cap bytes of the information are copied.
    int take(uint8_t *buf, size_t size, uint8_t *info, size_t info_cap, uint32_t &frame_no);

    // Server: keeps a sent frame under its number. 0, AV_ER_BUFFER_TOO_SMALL
    // (no slot can be taken) or AV_ER_NO_MEMORY.
    int store(uint32_t frame_no, const uint8_t *info, uint16_t info_size, const uint8_t *data, uint16_t data_size);
    // Server: copies a kept frame out, keeping it. 1 when held, 0 when not
    // (or when it does not fit the buffers).
    int copy_out(uint32_t frame_no, uint8_t *info, size_t info_cap, uint16_t &info_size, uint8_t *data, size_t data_cap,
                 uint16_t &data_size);

    int count();                        // slots holding a frame
    void clear();                       // frees every slot; the frame counters stay
    void reset();                       // as new: no frame held, counters at 0
    void drop_from(uint32_t frame_no);  // frees held frames from frame_no on
    uint32_t next_to_read();

private:
    int find_full(uint32_t frame_no) const;
    int take_slot();
    int fill(int slot, uint32_t frame_no, const uint8_t *info, uint16_t info_size, const uint8_t *data,
             uint16_t data_size);
    void free_slot(int slot);
    uint32_t list_missing(uint32_t from, uint64_t to, uint32_t *out) const;

    std::mutex lock_;
    AvAudioSlot slots_[kAvAudioSlots] = {};
    uint32_t packets_ = 0;  // fresh frames received
    uint32_t next_ = 0;     // next frame to read
    uint32_t highest_ = 0;  // newest fresh frame received
    bool any_ = false;      // a frame has arrived
};

#endif
