#ifndef ZENTOA_P2P_SESSION_H
#define ZENTOA_P2P_SESSION_H

// The object behind a handle of the qv_p2p_ interface: it owns one client,
// is that client's sink, keeps the flags the exported calls test and turns
// the client's callbacks into calls of the host's table.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "IClient.h"
#include "PlaybackStream.h"
#include "qv_p2p.h"

class P2PSession : public IClientSink {
public:
    enum { kVconSlots = 32, kAudioHeadSize = 36 };
    enum Outcome { kPending = 0, kSucceeded = 1, kFailed = 2 };

    P2PSession();
    ~P2PSession() override;
    P2PSession(const P2PSession &) = delete;
    P2PSession &operator=(const P2PSession &) = delete;

    // IClientSink
    void OnConnectStatusChange(int code, int arg) override;
    void OnStreamEx(void *data, unsigned length, unsigned frameType, unsigned long long timestamp, unsigned width,
                    unsigned height, char *videoCodec, unsigned sampleRate, unsigned sampleWidth, unsigned channels,
                    char *audioCodec) override;
    void OnVconRecv(int id, void *data, unsigned long length) override;
    void OnConnectReq(int a, int b, unsigned ipv4, unsigned short port, unsigned c) override;
    void OnStreamReqOpen(int channel, int stream, const char *text) override;
    void OnRecvAlarmMsgImg(int kind, int channel, long ticket, const char *source, const char *encoding, int width,
                           int height, int frameRate, int totalLength, int chunkLength, void *data) override;
    void OnFetchRecLists(const char *text, int count) override;
    void OnReplayData(unsigned channel, void *data, unsigned length, int frameType, unsigned long long timestamp,
                      const char *codec, int width, int height, int frameRate, int sampleRate, int sampleWidth,
                      int channels, float compress) override;

    // The text of the last status code 0..7 ("" before any).
    const char *GetStatus() const;

    // Virtual-connection handles of this session, by vcon id.
    _tagVconHandle *AllocVcon(int id);
    _tagVconHandle *FindVcon(int id);
    int FreeVcon(int id);

    // The outcome of the race started after ExpectConnect, and the end of
    // the close started after ExpectClose: woken by the client's events, not
    // by the last status code (a late hole code may overwrite it).
    void ExpectConnect();
    Outcome AwaitConnect();
    void ExpectClose();
    // The ending event: 5 (closed) or 6 (close failed).
    int AwaitClose();

    // Frames reach the host only while receiving is on.
    void SetReceiving(bool on);

    // "id/address:port" and the channel opened, for log lines.
    void SetLabel(const char *id, const char *address, unsigned port);
    void AddChannelToLabel(int channel, int stream);
    void CopyLabel(char *out, size_t size) const;
    void StoreLogin(const char *user, const char *password);
    void CopyLogin(char *user, char *password, size_t size) const;

    // Calls entry m of the host's table when the session points at one and
    // the entry is set.
    template <class F, class... A>
    bool Call(F P2PSDKClientCallBack::*m, A... args)
    {
        const P2PSDKClientCallBack *table = callbacks.load(std::memory_order_acquire);
        if (table == nullptr) return false;
        F f = __atomic_load_n(&(table->*m), __ATOMIC_ACQUIRE);
        if (f == nullptr) return false;
        f(args...);
        return true;
    }

    IClient *client = nullptr;
    std::atomic<const P2PSDKClientCallBack *> callbacks{nullptr};
    std::atomic<int> statusCode{0};
    std::atomic<bool> alive{false};
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> useVcon{true};
    std::atomic<int> holeResult{0};  // last status code 8..12, 0 if none

    // Record search and playback. recLock guards the task and playback
    // pointers and the delivery count; recCv tells of a stream reply, an
    // arrived list, a delivery's end and a change of the connection.
    struct VconCapturer *capturer = nullptr;
    std::mutex recLock;
    std::condition_variable recCv;
    struct PlaybackSearchTask *searchTask = nullptr;
    struct _tagPlaybackHandle *playback = nullptr;
    int playDeliveries = 0;
    std::thread::id playDeliverer;
    PlaybackStream stream;  // the playback's receive thread only

    // Kept by the handle table under its lock.
    int refs = 0;
    bool closing = false;

private:
    mutable std::mutex waitLock_;
    std::condition_variable waitCv_;
    Outcome connectOutcome_ = kPending;
    int closeEnd_ = 0;

    std::mutex frameLock_;
    bool receiving_ = false;

    std::atomic<int> statusText_{-1};

    mutable std::mutex textLock_;
    char label_[256] = {0};
    char user_[64] = {0};
    char password_[64] = {0};

    // Held across OnVconRecv2, so a vcon handle is not freed under its reader.
    std::recursive_mutex vconLock_;
    _tagVconHandle *vcons_[kVconSlots] = {};
};

// Writes the 36-byte head of an audio frame of `length` bytes; answers the
// head's size, or -1 when size is too small.
int EncodeAudioHead(uint8_t *buf, size_t size, unsigned length, unsigned long long timestampMs, const char *codec,
                    unsigned sampleRate, unsigned sampleWidth);

#endif
