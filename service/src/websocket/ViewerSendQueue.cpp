/*
 * Implements the per-viewer outgoing queue. Producers copy whole messages into pooled items under
 * one mutex; the single consumer gathers up to 64 items into one non-blocking sendmsg and then
 * advances offsets by what the socket took. Separate media and control byte counters are adjusted
 * on every append, write, purge and close. A media push past the limit starts a drop run that ends
 * at the next key frame. An eventfd wakes the consumer after a push into an empty queue, and a
 * condition variable wakes producers in WaitForRoom whenever media bytes leave.
 */
#include "ViewerSendQueue.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Bounds for one SendTo: at most 64 messages, and gathering stops once 1 MiB is reached, so one
// large message can take a single write past it.
constexpr int kMaxIov = 64;
constexpr size_t kMaxWrite = 1u << 20;  // per sendmsg
// The spare pool keeps at most 8 items, each of at most 1 MiB capacity.
constexpr size_t kSpareItems = 8;
constexpr size_t kSpareMaxBytes = 1u << 20;  // larger buffers go back to the allocator

bool isMedia(ViewerSendQueue::Kind k) { return k != ViewerSendQueue::Kind::Control; }
bool isVideo(ViewerSendQueue::Kind k)
{
    return k == ViewerSendQueue::Kind::Video || k == ViewerSendQueue::Kind::VideoKey;
}

}  // namespace

ViewerSendQueue::ViewerSendQueue(size_t mediaLimit) : m_mediaLimit(mediaLimit)
{
    // Non-blocking, so Wake and ClearWake do not stall. If eventfd fails the descriptor stays -1,
    // and both calls then do nothing.
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ViewerSendQueue::~ViewerSendQueue()
{
    if (m_wakeFd >= 0) close(m_wakeFd);
}

// Clears the items but keeps the spare pool. From here on, a push naming any other nonzero epoch
// answers Closed.
void ViewerSendQueue::Reset(uint64_t epoch)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_items.clear();
    m_epoch = epoch;
    m_closed = false;
    m_waitKey = false;
    m_mediaBytes = m_controlBytes = 0;
    m_stats = Stats();
}

void ViewerSendQueue::Close()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_closed = true;
        // A write under way still points into its items; SendTo lets them go.
        for (auto it = m_items.begin(); it != m_items.end();) {
            if ((*it)->claimed) {
                ++it;
            } else {
                removeBytesLocked(**it);
                it = m_items.erase(it);
            }
        }
    }
    // Producers blocked in WaitForRoom see m_closed and return false.
    m_room.notify_all();
    Wake();
}

void ViewerSendQueue::Wake()
{
    if (m_wakeFd < 0) return;
    uint64_t one = 1;
    // eventfd adds to its counter, so several wakes before one ClearWake leave a single readable
    // state.
    ssize_t w = write(m_wakeFd, &one, sizeof one);
    (void)w;
}

void ViewerSendQueue::ClearWake()
{
    if (m_wakeFd < 0) return;
    uint64_t v;
    // A read resets the counter to zero; on a zero counter the non-blocking read just fails with
    // EAGAIN.
    ssize_t r = read(m_wakeFd, &v, sizeof v);
    (void)r;
}

bool ViewerSendQueue::droppableLocked(const Item &it, bool video) const
{
    // Only whole, unbegun, unclaimed media of the requested sort can be dropped. A partly written
    // message must be finished so that no other bytes land inside it on the socket. Control
    // messages are never droppable.
    return it.offset == 0 && !it.claimed && isMedia(it.kind) && isVideo(it.kind) == video;
}

void ViewerSendQueue::removeBytesLocked(const Item &it)
{
    // Only the unwritten remainder is still counted, so only that comes off.
    size_t left = it.size - it.offset;
    if (isMedia(it.kind))
        m_mediaBytes -= left;
    else
        m_controlBytes -= left;
}

uint64_t ViewerSendQueue::purgeLocked(bool video)
{
    uint64_t n = 0;
    for (auto it = m_items.begin(); it != m_items.end();) {
        if (droppableLocked(**it, video)) {
            removeBytesLocked(**it);
            it = m_items.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

void ViewerSendQueue::recycleLocked(std::unique_ptr<Item> item)
{
    // An item that is not kept is freed when the unique_ptr goes out of scope.
    if (m_spare.size() < kSpareItems && item->capacity <= kSpareMaxBytes) m_spare.push_back(std::move(item));
}

void ViewerSendQueue::appendLocked(Kind kind, std::initializer_list<Part> parts, size_t size)
{
    std::unique_ptr<Item> item;
    // First fit: the first spare with enough capacity is reused, otherwise a new buffer is
    // allocated. A zero-size message still gets one byte, so data is not null.
    for (auto it = m_spare.begin(); it != m_spare.end(); ++it) {
        if ((*it)->capacity >= size) {
            item = std::move(*it);
            m_spare.erase(it);
            break;
        }
    }
    if (!item) {
        item = std::make_unique<Item>();
        item->capacity = size > 0 ? size : 1;
        item->data.reset(new uint8_t[item->capacity]);
    }
    item->size = size;
    item->offset = 0;
    item->claimed = false;
    item->kind = kind;
    size_t at = 0;
    for (const Part &p : parts) {
        if (p.size > 0) memcpy(item->data.get() + at, p.data, p.size);
        at += p.size;
    }
    m_items.push_back(std::move(item));
    if (isMedia(kind))
        m_mediaBytes += size;
    else
        m_controlBytes += size;
    // The peak counts media and control together, as they stand just after this append.
    m_stats.peakBytes = std::max(m_stats.peakBytes, m_mediaBytes + m_controlBytes);
}

ViewerSendQueue::PushResult ViewerSendQueue::dropLocked(uint64_t &counter)
{
    // The first drop of a run sets m_waitKey, counts a run and answers Behind. Later drops in the
    // same run answer Dropped, so the caller sees the start of each run once.
    ++counter;
    if (m_waitKey) return PushResult::Dropped;
    m_waitKey = true;
    ++m_stats.dropRuns;
    return PushResult::Behind;
}

ViewerSendQueue::PushResult ViewerSendQueue::Push(Kind kind, std::initializer_list<Part> parts, uint64_t epoch)
{
    size_t size = 0;
    for (const Part &p : parts) {
        // A part that claims bytes but has no data gets the whole message refused, before the lock
        // is taken.
        if (p.size > 0 && !p.data) return PushResult::Closed;
        size += p.size;
    }
    bool wake = false;
    PushResult result = PushResult::Queued;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed || (epoch != 0 && epoch != m_epoch)) return PushResult::Closed;
        // over means the queued media plus this message passes the limit. An empty media queue is
        // never over, so a lone message larger than the limit still goes in. For example, with a 2
        // MiB limit and 1.5 MiB queued, a 0.6 MiB frame is over; with nothing queued, a 3 MiB
        // frame is not.
        const bool over = m_mediaBytes > 0 && m_mediaBytes + size > m_mediaLimit;
        switch (kind) {
        case Kind::Control:
            if (m_controlBytes + size > kControlLimit) return PushResult::Closed;
            break;
        case Kind::VideoKey:
            if (m_waitKey || over) {
                // Everything older than this picture can go; the viewer
                // starts again from it.
                const uint64_t video = purgeLocked(true);
                // Audio is purged only when the key frame still does not fit after the video is
                // gone.
                const uint64_t audio = m_mediaBytes > 0 && m_mediaBytes + size > m_mediaLimit ? purgeLocked(false) : 0;
                m_stats.videoDropped += video;
                m_stats.audioDropped += audio;
                // A key frame that finds the queue full drops what waits
                // before it: a run of its own, begun and ended here.
                const bool dropped = video + audio > 0;
                if (!m_waitKey && dropped) ++m_stats.dropRuns;
                if (m_waitKey || dropped) result = PushResult::Resumed;
                // The key frame ends the run whether or not anything was purged.
                m_waitKey = false;
            }
            break;
        case Kind::Video:
            if (m_waitKey || over) return dropLocked(m_stats.videoDropped);
            break;
        case Kind::Audio:
            // Audio that fits goes in during a run as well; audio that does
            // not starts one, so the video waits for a key frame and the
            // queue drains.
            if (over) return dropLocked(m_stats.audioDropped);
            break;
        }
        // Only a push into an empty queue signals the eventfd. With items already waiting, the
        // consumer is polling the socket for writability anyway.
        wake = emptyLocked();
        appendLocked(kind, parts, size);
    }
    if (wake) Wake();
    return result;
}

bool ViewerSendQueue::WaitForRoom(size_t bytes, int ms)
{
    std::unique_lock<std::mutex> g(m_lock);
    // Room means closed, no media queued, or the bytes fit. The result is false both on time-out
    // and when the wait ended because the queue closed.
    return m_room.wait_for(g, std::chrono::milliseconds(ms), [&] {
        return m_closed || m_mediaBytes == 0 || m_mediaBytes + bytes <= m_mediaLimit;
    }) && !m_closed;
}

bool ViewerSendQueue::Pending() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return !m_items.empty();
}

size_t ViewerSendQueue::ControlBytes() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_controlBytes;
}

ssize_t ViewerSendQueue::SendTo(int fd)
{
    // Items are gathered under the lock, but sendmsg runs outside it so producers are not held up
    // by the socket. The claimed mark keeps Close and the purges from freeing buffers the kernel
    // is reading.
    iovec iov[kMaxIov];
    int n = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        size_t total = 0;
        for (auto &it : m_items) {
            if (n == kMaxIov || total >= kMaxWrite) break;
            it->claimed = true;
            iov[n].iov_base = it->data.get() + it->offset;
            iov[n].iov_len = it->size - it->offset;
            total += iov[n].iov_len;
            ++n;
        }
    }
    if (n == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)n;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, and MSG_DONTWAIT keeps the
        // consumer from blocking. EINTR retries the call.
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // errno is saved now because the locking and notify calls that follow may change it.
    const int err = errno;

    bool room = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Only this thread removes begun or claimed items, so the first n
        // items are still the ones written from.
        size_t left = sent > 0 ? (size_t)sent : 0;
        for (int i = 0; i < n && !m_items.empty(); ++i) {
            Item &it = *m_items.front();
            it.claimed = false;
            size_t take = std::min(left, it.size - it.offset);
            left -= take;
            if (isMedia(it.kind)) {
                m_mediaBytes -= take;
                room = room || take > 0;
            } else {
                m_controlBytes -= take;
            }
            it.offset += take;
            if (it.offset < it.size) {
                // After a partial write, the claim is cleared on every item, including those
                // gathered after it that received nothing.
                for (auto &rest : m_items) rest->claimed = false;
                break;
            }
            recycleLocked(std::move(m_items.front()));
            m_items.pop_front();
        }
        // Claimed items that Close left in place are discarded now that the write is over.
        if (m_closed) {
            m_items.clear();
            m_mediaBytes = m_controlBytes = 0;
        }
    }
    if (room) m_room.notify_all();
    if (sent < 0) {
        errno = err;
        // Would-block counts as 0 bytes, not a failure. errno is restored for the caller either
        // way.
        return (err == EAGAIN || err == EWOULDBLOCK) ? 0 : -1;
    }
    return sent;
}

void ViewerSendQueue::DropUnsentMedia()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Purges without touching the drop counters or the run state. Producers in WaitForRoom are
        // woken because media has left.
        purgeLocked(true);
        purgeLocked(false);
    }
    m_room.notify_all();
}

ViewerSendQueue::Stats ViewerSendQueue::GetStats() const
{
    std::lock_guard<std::mutex> g(m_lock);
    // Byte figures are read live under the lock; the drop counts and peak come from the stored
    // stats.
    Stats s = m_stats;
    s.mediaBytes = m_mediaBytes;
    s.queuedBytes = m_mediaBytes + m_controlBytes;
    return s;
}
