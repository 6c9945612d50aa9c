#ifndef MIRELO_VIEWER_SEND_QUEUE_H
#define MIRELO_VIEWER_SEND_QUEUE_H

// The bytes waiting to go out on one viewer's connection.
//
// Producers (the device receive threads, the playback client, the
// connection's own thread) push whole messages from any thread and never
// wait for the viewer; one consumer, the connection's thread, writes them to
// the socket as fast as the viewer reads, without blocking. A message is
// never split with another: what it was pushed as goes out back to back.
//
// Media is bounded. When a viewer falls behind (its media no longer fits the
// limit), video is dropped up to the next key frame: the frame that does not
// fit and every later video frame are dropped and counted; the next key
// frame first discards the video still queued behind the one being written
// (it is older than the key frame) and then goes in, so a viewer that comes
// back gets a key frame first. Audio that does not fit is dropped and counted
// as well. Control messages (answers, events, pulled playback frames) are
// never dropped; they are bounded by kControlLimit, past which a push fails
// and the connection should be given up.
//
// The consumer waits on WakeFd() (readable after a push into an empty queue,
// a Wake() or a Close()) together with the socket, and on the socket's
// writability while Pending().

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

class ViewerSendQueue {
public:
    enum class Kind { Control, Audio, Video, VideoKey };
    enum class PushResult {
        Queued,
        Resumed,  // queued: a key frame that ended a drop run
        Dropped,
        Behind,  // dropped: the first drop of a run
        Closed,  // the queue takes nothing (closed, another connection, over the control limit)
    };
    struct Part {
        const void *data;
        size_t size;
    };
    struct Stats {
        uint64_t videoDropped = 0;
        uint64_t audioDropped = 0;
        uint64_t dropRuns = 0;
        size_t queuedBytes = 0;  // not yet written, all kinds
        size_t mediaBytes = 0;   // of that, media
        size_t peakBytes = 0;
    };

    static constexpr size_t kDefaultMediaLimit = 2u << 20;
    static constexpr size_t kControlLimit = 8u << 20;

    explicit ViewerSendQueue(size_t mediaLimit = kDefaultMediaLimit);
    ~ViewerSendQueue();
    ViewerSendQueue(const ViewerSendQueue &) = delete;
    ViewerSendQueue &operator=(const ViewerSendQueue &) = delete;

    // Empty and open again for a new connection; pushes that name another
    // epoch are refused from now on.
    void Reset(uint64_t epoch);
    // Refuses every later push, forgets what is queued, wakes the consumer
    // and every producer waiting for room.
    void Close();

    // Appends one message made of the parts, copied. epoch 0 pushes into
    // whatever connection the queue serves.
    PushResult Push(Kind kind, std::initializer_list<Part> parts, uint64_t epoch = 0);
    // For producers that must not drop: waits until `bytes` more media fit
    // under the limit (true), or the queue closed or ms passed (false).
    bool WaitForRoom(size_t bytes, int ms);

    // ---- consumer ----
    int WakeFd() const { return m_wakeFd; }
    void Wake();
    // Reads the wake descriptor so that the next wake is seen.
    void ClearWake();
    bool Pending() const;
    size_t ControlBytes() const;
    // Writes as much as the socket takes without blocking: the bytes
    // written (0 when it would block or nothing waits), or -1 with errno
    // set for a failed socket.
    ssize_t SendTo(int fd);
    // Forgets queued media that has not begun to go out (an ending
    // connection keeps only its answers and the message being written).
    void DropUnsentMedia();

    Stats GetStats() const;

private:
    struct Item {
        std::unique_ptr<uint8_t[]> data;
        size_t capacity = 0;
        size_t size = 0;
        size_t offset = 0;  // written so far; a begun item is never dropped
        Kind kind = Kind::Control;
        bool claimed = false;  // in the write under way
    };

    bool droppableLocked(const Item &it, bool video) const;
    // Removes unbegun media of one sort; answers how many.
    uint64_t purgeLocked(bool video);
    // Counts one dropped message; a first drop begins a run.
    PushResult dropLocked(uint64_t &counter);
    void appendLocked(Kind kind, std::initializer_list<Part> parts, size_t size);
    void removeBytesLocked(const Item &it);
    void recycleLocked(std::unique_ptr<Item> item);
    bool emptyLocked() const { return m_items.empty(); }

    const size_t m_mediaLimit;
    int m_wakeFd = -1;
    mutable std::mutex m_lock;
    std::condition_variable m_room;
    std::deque<std::unique_ptr<Item>> m_items;
    // Items written out, kept for the next messages: a stream of frames of
    // about the same size then allocates nothing.
    std::vector<std::unique_ptr<Item>> m_spare;
    uint64_t m_epoch = 0;
    bool m_closed = false;
    bool m_waitKey = false;  // a drop run: video waits for a key frame
    size_t m_mediaBytes = 0;
    size_t m_controlBytes = 0;
    Stats m_stats;
};

#endif
