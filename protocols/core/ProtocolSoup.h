#ifndef ZENTOA_PROTOCOL_SOUP_H
#define ZENTOA_PROTOCOL_SOUP_H

// What the protocols that speak SOUP over a transfer share (SOUP over TCP
// or RDT, hole punching, TURN relay, SOUP over WebSocket): the SOUP object
// and its events, virtual connections inside the SOUP session, the receive
// path (stream frames to StreamData, everything else to SOUP), and the
// blocking operations, each of which waits for its answer or for the
// connection to go, within its bound:
//   login 10000 ms, channel count and stream description 5000 ms,
//   talk call 10000 ms, alarm pull 10 s.
// A concrete protocol adds its connect and close and, where it differs, its
// gate for the login, its receive test and its transfer callbacks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Protocol.h"
#include "Soup.h"
#include "Transfer.h"
#include "VconSink.h"
#include "cross_mutex.h"

class ProtocolSoup : public Protocol, public TransferSink, public VconSink {
public:
    enum State { kConnected = 0, kConnecting = 1, kDisconnected = 2 };
    enum {
        kLoginWaitMs = 10000,
        kQueryWaitMs = 5000,
        kTalkWaitMs = 10000,
        kPullWaitSeconds = 10,
    };

    ~ProtocolSoup() override;
    ProtocolSoup(const ProtocolSoup &) = delete;
    ProtocolSoup &operator=(const ProtocolSoup &) = delete;

    // Protocol
    int PtzCtrl(int channel, REMOTE_PTZ_CMD cmd, bool start, char param1, char param2) override;
    // SOUP's send result (0 sent).
    int OpenChannel(int channel, int stream, bool open) override;
    // 0 accepted, 1 rejected, 2 not connected, 3 not sent, 4 no answer in time.
    int CheckUser(char *user, char *password) override;
    void setOvixServer(unsigned, unsigned short) override {}
    void setSink(ProtocolSink *sink) override;
    int getChannelCount() override;
    int startMotionDetection() override { return 0; }
    int stopMotionDetection() override { return 0; }
    int getStreamDes(_tagStreamDes &des) override;
    int VconCreate(const char *application) override;
    int VconSend(int id, const void *data, unsigned long length) override;
    int VconDestroy(int id) override;
    const char *ConnectStepStr() override { return ""; }
    // 0 ok, -1 failed (or no answer, or the connection went), -2 busy.
    int VoP2PCall(int talkChannel) override;
    int VoP2PHangup() override;
    int VoP2PTalkSend(void *data, unsigned long length, unsigned long long timestampMs, const char *encoding,
                      int sampleRate, int sampleWidth, int channels, float compress) override;
    int PullAlarmMsg(const char *kind, int channel, long ticket) override;
    int SendData(void *data, unsigned long length) override;
    int FetchRecLists(char *, int, long, long, int, int, int) override { return -1; }
    int Replay(const char *, char *, int, int, int, int) override { return 0; }

    // TransferSink
    void OnPack(void *data, unsigned length) override;
    // Connected, whatever the error (these protocols' transfers report by
    // their connect's result instead).
    void OnConnect(void *session, int error) override;
    // Disconnected; the owner hears OnClose.
    void OnDisconnect() override;

    // VconSink: data of a virtual connection, passed up unchanged.
    void OnVconRecv(int id, void *data, unsigned long length) override;

    // Parses one stream frame and hands it to the sink. A frame that states
    // more bytes than arrived is dropped and counted; bytes behind a whole
    // frame are ignored.
    void StreamData(void *data, int length);

    int state() const { return state_.load(); }
    // Stream frames and SOUP messages dropped for stating more data than arrived.
    unsigned long long DroppedFrames() const { return droppedFrames_.load() + soup_.DroppedMessages(); }
    // Blocking operations whose wait ran to its bound (nothing answered or ended it).
    unsigned WaitsTimedOut() const { return waitsTimedOut_.load(); }

protected:
    ProtocolSoup();

    // The login's gate: the state here; the TURN protocol uses the connected flag.
    virtual bool loginGateOpen() const { return state_.load() == kConnected; }
    // Whether a received message is looked at: only while connected here.
    virtual bool acceptsPacks() const { return state_.load() == kConnected; }

    // State changes wake every wait.
    void setState(State s);
    void setConnected(bool on);
    bool connected() const { return connected_.load(); }
    ProtocolSink *sink() const { return sink_.load(); }
    // Waits until done() holds or ms pass; every state change and wakeWaits()
    // wake it. Answers done()'s last value.
    template <class Pred>
    bool waitFor(Pred done, int ms)
    {
        std::unique_lock<std::mutex> hold(waitLock_);
        return waitCv_.wait_for(hold, std::chrono::milliseconds(ms), done);
    }
    void wakeWaits()
    {
        std::lock_guard<std::mutex> hold(waitLock_);
        waitCv_.notify_all();
    }

    // SOUP events.
    virtual int SoupAuth(const SOUP::_tagSoupAuthAck &ack);
    virtual int SoupGetChannelCount(int count);
    virtual int SoupGetStreamDes(const _tagStreamDes &des);
    virtual int SoupVoP2PAnswer(const char *status);
    virtual int OnSoupVoP2PTalkRecv(const SOUP::_tagSoupTalkData *talk);
    virtual int OnSoupStreamReqOpen(const SOUP::_tagSoupStreamReq *req);
    virtual int OnSoupAlarmMsgData(const SOUP::_tagAlarmMsgImg *img);

    // Unbinds SOUP, detaches, closes the session and deletes the transfer.
    void releaseTransfer();

    SOUP soup_;
    Vcon *vcon_ = nullptr;
    Transfer *transfer_ = nullptr;
    void *session_ = nullptr;
    CMutex mutex_;  // for the protocols that negotiate before they connect

private:
    static int EventCallback(SOUP::_enProtocolEvent event, void *record, unsigned length, void *user);
    // Waits on waitCv_ (hold on waitLock_) until done() or ms pass; counts the time-outs.
    template <class Done>
    bool waitAnswer(std::unique_lock<std::mutex> &hold, int ms, Done done);

    std::atomic<int> state_{kDisconnected};
    std::atomic<bool> connected_{false};
    std::atomic<ProtocolSink *> sink_;
    ProtocolSink defaultSink_;

    // Answers the blocking operations wait for.
    std::mutex waitLock_;
    std::condition_variable waitCv_;
    bool loginAnswered_ = false;
    bool loginResult_ = false;
    bool countAnswered_ = false;
    int channelCount_ = -1;
    bool desAnswered_ = false;
    _tagStreamDes des_;
    std::atomic<bool> talkAnswered_{false};
    int talkResult_ = 0;
    std::atomic<unsigned> waitsTimedOut_{0};

    std::atomic<int> channel_{-1};
    std::atomic<int> stream_{-1};
    std::atomic<unsigned long long> droppedFrames_{0};
};

#endif
