/*
 * Queues media frames per source and sends them over a frame stream in passes per family.
 * CMediaPush owns three CSidGroup families (data, audio, video); each maps a source id to a
 * CGroupFrame queue of CFrame records, which carry a big-endian source id and a packed kind/value
 * byte ahead of the payload. SendFrame enqueues one frame and at once tries to drain the queues; a
 * frame whose send fails goes back to the front of its queue, so order holds for the next attempt.
 */
#include "media_push.h"

#include <string.h>

#include "byte_io.h"
#include "runtime/rux_buff.h"
#include "runtime/rux_library.h"

namespace RUX2 {

// ---------------------------------------------------------------- frame

CFrame::CFrame(RuxLibrary *lib) : buff_(lib->GetEmptyRuxBuff(1)) {}

CFrame::~CFrame() { buff_->Release(); }

void CFrame::Reset() { buff_->ChangePoint(0); }

int CFrame::AddBuff(unsigned int sid, const unsigned char *data, int len, int kind, int value)
{
    unsigned char *p = buff_->ChangePoint(len + kFrameHead);
    cms::store_be32(p, sid);
    // The low two bits hold the kind, the next six the value, so kind 2 with value 5 gives 2 | 20
    // = 22; higher value bits are lost.
    p[4] = static_cast<unsigned char>((kind & 3) | ((value & 0x3F) << 2));
    if (len > 0) memcpy(p + kFrameHead, data, static_cast<size_t>(len));
    return 1;
}

unsigned char *CFrame::GetHead() { return buff_->GetBuff(); }

int CFrame::GetLen() { return buff_->GetLen(); }

// ---------------------------------------------------------------- queue of one source

int CGroupFrame::AddFrame(unsigned int sid, const unsigned char *data, int len, int kind, int value)
{
    // Kinds outside audio..data are ignored, yet still report success.
    if (kind < kFrameAudio || kind > kFrameData) return 1;
    CFrame *f = owner_->NewFrame();
    f->AddBuff(sid, data, len, kind, value);
    std::deque<CFrame *> dropped;
    {
        CSubLock g(lock_);
        // An audio queue above the limit loses its oldest frame to make room.
        if (kind == kFrameAudio && count_ > owner_->GetAudioMaxCount()) {
            dropped.push_back(frames_.front());
            frames_.pop_front();
        } else if (kind == kFrameKey) {
            dropped.swap(frames_);  // a key frame makes the older video of its source useless
        }
        frames_.push_back(f);
        count_ = static_cast<int>(frames_.size());
    }
    // Dropped frames are released after the lock is let go.
    for (CFrame *d : dropped) d->Release();
    return 1;
}

CFrame *CGroupFrame::GetFrame()
{
    CSubLock g(lock_);
    if (frames_.empty()) return nullptr;
    // The caller owns the frame and must release it or give it back with AddFrameToFront.
    CFrame *f = frames_.front();
    frames_.pop_front();
    count_ = static_cast<int>(frames_.size());
    return f;
}

void CGroupFrame::AddFrameToFront(CFrame *f)
{
    CSubLock g(lock_);
    frames_.push_front(f);
    count_ = static_cast<int>(frames_.size());
}

void CGroupFrame::DropOldest()
{
    CFrame *f = GetFrame();
    if (f != nullptr) f->Release();
}

void CGroupFrame::Clear()
{
    std::deque<CFrame *> out;
    {
        CSubLock g(lock_);
        out.swap(frames_);
        count_ = 0;
    }
    for (CFrame *f : out) f->Release();
}

int CGroupFrame::GetFrameCount()
{
    CSubLock g(lock_);
    return count_;
}

// ---------------------------------------------------------------- family

CGroupFrame *CSidGroup::GetGroup(unsigned int sid, CMediaPush *owner)
{
    CSubLock g(*this);
    auto it = groups_.find(Key(sid));
    if (it != groups_.end()) return it->second;
    // A source's queue is made on its first frame and owned by the map until Remove or Clear
    // deletes it.
    return groups_.emplace(Key(sid), new CGroupFrame(owner)).first->second;
}

int CSidGroup::GetFrameCount()
{
    CSubLock g(*this);
    int n = 0;
    for (auto &e : groups_) n += e.second->GetFrameCount();
    return n;
}

int CSidGroup::SendFrames(CMediaPush *owner)
{
    CSubLock g(*this);
    // Round robin: a pass sends at most one frame per source, starting where a blocked pass
    // stopped; a finished pass rewinds the cursor to the first source.
    for (; cursor_ != groups_.end(); ++cursor_) {
        if (owner->SendGroup(cursor_->second) == 0) return 0;  // the next pass starts here
    }
    if (!groups_.empty()) cursor_ = groups_.begin();
    return 1;
}

int CSidGroup::SendAllFrames(CMediaPush *owner)
{
    CSubLock g(*this);
    for (auto &e : groups_) {
        if (owner->SendGroupAll(e.second) == 0) return 0;
    }
    return 1;
}

void CSidGroup::Remove(unsigned int sid)
{
    CGroupFrame *q = nullptr;
    {
        CSubLock g(*this);
        auto it = groups_.find(Key(sid));
        if (it == groups_.end()) return;
        // Removing the source under the cursor, or a cursor left at the end, restarts the next
        // pass at the first source.
        if (cursor_ == it) cursor_ = groups_.end();
        q = it->second;
        groups_.erase(it);
        if (cursor_ == groups_.end()) cursor_ = groups_.begin();
    }
    delete q;
}

void CSidGroup::Clear()
{
    CSubLock g(*this);
    for (auto &e : groups_) delete e.second;
    groups_.clear();
    cursor_ = groups_.begin();
}

// ---------------------------------------------------------------- media push

CMediaPush::CMediaPush(RuxLibrary *lib)
    : audioLimit_(lib->Services().audioLimit), firstGen_(lib->Services().mediaFirstGen),
      frames_([lib] { return new CFrame(lib); })
{
    data_.SetSignedIds(firstGen_);
    video_.SetSignedIds(firstGen_);
    audio_.SetSignedIds(firstGen_);
}

CMediaPush::~CMediaPush() { Clear(); }

void CMediaPush::SendFrame(unsigned int sid, unsigned char *data, int len, int kind, int value)
{
    IFrameStream *s = stream_.load();
    // Nothing is queued while the stream is missing or disconnected.
    if (s == nullptr || s->IsConnected() == 0) return;
    // A negative length is no frame (the record would be sized below its head).
    if (len < 0 || (len > 0 && data == nullptr)) return;
    if (kind == kFrameData) {
        GetDGroup(sid)->AddFrame(sid, data, len, kind, value);
        SendFrames();
        return;
    }
    // Until the first key frame, non-key video is dropped while audio and data pass.
    if (keySeen_.load() == 0) {
        if (kind == kFrameKey) {
            keySeen_.store(1);
        } else if (kind != kFrameAudio) {
            return;
        }
    }
    if (kind == kFrameAudio) {
        CGroupFrame *g = GetAGroup(sid);
        // Trims before adding, so a queue over the limit loses its oldest frame here.
        if (g->GetFrameCount() > GetAudioMaxCount()) g->DropOldest();
        g->AddFrame(sid, data, len, kind, value);
    } else if (kind == kFrameKey || kind == kFrameVideo) {
        GetVGroup(sid)->AddFrame(sid, data, len, kind, value);
    }
    SendFrames();
}

void CMediaPush::SendFrames()
{
    IFrameStream *s = stream_.load();
    if (s == nullptr) return;
    if (firstGen_) {
        // One pass per family; a blocked audio or video pass is reported
        // with the number of audio frames still queued.
        if (data_.SendAllFrames(this) == 0) return;
        if (audio_.SendAllFrames(this) == 0) {
            s->OnMediaPushFrameEvent(0, 0, audio_.GetFrameCount());
            return;
        }
        if (video_.SendAllFrames(this) == 0) s->OnMediaPushFrameEvent(0, 1, audio_.GetFrameCount());
        return;
    }
    // Data queues drain first; then audio and video take alternate round-robin passes until both
    // are empty, the stream disconnects or a send blocks. With two video sources of two frames
    // each and no audio, the first pass sends one frame of each source, the next pass the second
    // of each.
    while (s->IsConnected() != 0 && data_.GetFrameCount() != 0) {
        if (data_.SendFrames(this) == 0) return;
    }
    for (;;) {
        if (s->IsConnected() == 0) return;
        if (audio_.GetFrameCount() == 0 && video_.GetFrameCount() == 0) return;
        if (audio_.SendFrames(this) == 0) return;
        if (video_.SendFrames(this) == 0) return;
    }
}

int CMediaPush::SendGroup(CGroupFrame *g)
{
    IFrameStream *s = stream_.load();
    if (s == nullptr || g == nullptr || s->IsConnected() == 0) return 1;
    // Returns 0 only when the stream's buffers are full or the send failed, which stops the
    // caller's pass; every other case returns 1 and the pass moves on.
    if (s->IsFullBuffs(1) != 0) return 0;
    CFrame *f = g->GetFrame();
    if (f == nullptr) return 1;
    // An empty record is dropped unsent.
    if (f->GetLen() < 1) {
        f->Release();
        return 1;
    }
    if (s->SendBuff(f->GetBuff(), f->GetLen()) == 0) {
        g->AddFrameToFront(f);  // it leads the next cycle
        return 0;
    }
    f->Release();
    return 1;
}

int CMediaPush::SendGroupAll(CGroupFrame *g)
{
    IFrameStream *s = stream_.load();
    if (s == nullptr || g == nullptr) return 1;
    // Drains g until it is empty; a disconnect also ends with 1, leaving the rest queued.
    while (s->IsConnected() != 0) {
        if (s->IsFullBuffs(1) != 0) return 0;
        CFrame *f = g->GetFrame();
        if (f == nullptr) return 1;
        // Records shorter than one byte are released unsent.
        if (f->GetLen() >= 1 && s->SendBuff(f->GetBuff(), f->GetLen()) == 0) {
            g->AddFrameToFront(f);
            return 0;
        }
        f->Release();
    }
    return 1;
}

void CMediaPush::Clear()
{
    data_.Clear();
    audio_.Clear();
    video_.Clear();
}

void CMediaPush::Reset()
{
    Clear();
    // After Clear, clearing keySeen_ makes video wait for the next key frame.
    keySeen_.store(0);
}

}  // namespace RUX2
