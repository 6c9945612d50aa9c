#ifndef RUXLINK2_MEDIA_MEDIA_PUSH_H
#define RUXLINK2_MEDIA_MEDIA_PUSH_H

// Media push: a sending queue for audio, video and data frames in front of a
// stream's data channel. Frames are queued per kind family and source id and
// dropped by fixed rules (video of a source before its key frame, older video
// when a key frame arrives, the oldest audio beyond the limit); a send cycle
// hands queued frames to the stream as one data record each, as long as the
// stream takes them: data first, then audio and video by turns, one frame per
// source per pass.
//
// Frame record:  0..3 source id (BE)  4 kind (bits 0-1) | value << 2  5.. bytes

#include <stdint.h>

#include <deque>
#include <map>

#include "linux/rux_lock.h"
#include "runtime/ref_pool.h"
#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class CRuxBuff;
class RuxLibrary;
class CMediaPush;

// What the media push needs of its stream.
class IFrameStream {
public:
    virtual int IsConnected() = 0;
    virtual int IsFullBuffs(int channel) = 0;
    virtual int SendBuff(unsigned char *data, int len) = 0;
    // A pass of the first generation's cycle stopped on a full stream.
    virtual void OnMediaPushFrameEvent(int, int, int) {}

protected:
    ~IFrameStream() {}
};

enum FrameKind : int { kFrameAudio = 0, kFrameKey = 1, kFrameVideo = 2, kFrameData = 3 };

const int kFrameHead = 5;

class CFrame : public CRef {
public:
    explicit CFrame(RuxLibrary *lib);
    ~CFrame() override;
    void Reset() override;
    int AddBuff(unsigned int sid, const unsigned char *data, int len, int kind, int value);
    unsigned char *GetHead();
    unsigned char *GetBuff() { return GetHead(); }
    int GetLen();

private:
    CRuxBuff *buff_;
};

// The queue of one source id within one kind family.
class CGroupFrame {
public:
    explicit CGroupFrame(CMediaPush *owner) : owner_(owner), lock_(1) {}
    virtual ~CGroupFrame() { Clear(); }
    int AddFrame(unsigned int sid, const unsigned char *data, int len, int kind, int value);
    CFrame *GetFrame();
    void AddFrameToFront(CFrame *f);
    void DropOldest();
    void Clear();
    int GetFrameCount();

private:
    CMediaPush *owner_;
    std::deque<CFrame *> frames_;
    CLockBase lock_;
    int count_ = 0;
};

// The queues of one kind family, in ascending source-id order, with the
// cursor where the next pass starts.
class CSidGroup : public CLockBase {
public:
    CSidGroup() : CLockBase(1) { cursor_ = groups_.begin(); }
    virtual ~CSidGroup() { Clear(); }
    // signedIds: the first generation orders source ids as signed numbers.
    void SetSignedIds(bool on) { signed_ = on; }
    CGroupFrame *GetGroup(unsigned int sid, CMediaPush *owner);
    int GetFrameCount();
    int SendFrames(CMediaPush *owner);
    int SendAllFrames(CMediaPush *owner);  // every queue from the first, no cursor
    void Remove(unsigned int sid);
    void Clear();

private:
    int64_t Key(unsigned int sid) const { return signed_ ? static_cast<int32_t>(sid) : static_cast<int64_t>(sid); }

    bool signed_ = false;
    std::map<int64_t, CGroupFrame *> groups_;
    std::map<int64_t, CGroupFrame *>::iterator cursor_;
};

class CMediaPush : public IMediaPush {
public:
    explicit CMediaPush(RuxLibrary *lib);
    virtual ~CMediaPush();

    // IMediaPush
    void SendFrame(unsigned int sid, unsigned char *data, int len, int kind, int value) override;
    void SetAudioFrameMaxCount(int n) override { audioLimit_.store(n < 50 ? 50 : n); }
    void SendFrames() override;
    void Reset() override;

    void SetRuxTcp(IFrameStream *s) { stream_.store(s); }
    void Clear();
    int SendGroup(CGroupFrame *g);
    int SendGroupAll(CGroupFrame *g);
    int GetAudioMaxCount() const { return audioLimit_.load(); }
    CGroupFrame *GetDGroup(unsigned int sid) { return data_.GetGroup(sid, this); }
    CGroupFrame *GetVGroup(unsigned int sid) { return video_.GetGroup(sid, this); }
    CGroupFrame *GetAGroup(unsigned int sid) { return audio_.GetGroup(sid, this); }
    CFrame *NewFrame() { return frames_.GetNewRef(); }
    void CheckPool() { frames_.CheckPool(); }
    int KeyFrameSeen() const { return keySeen_.load(); }

private:
    std::atomic<IFrameStream *> stream_{nullptr};
    std::atomic<int> keySeen_{0};
    std::atomic<int> audioLimit_;
    const bool firstGen_;
    CSidGroup data_;
    CSidGroup video_;
    CSidGroup audio_;
    CTemplRefPool<CFrame> frames_;
};

}  // namespace RUX2

#endif
