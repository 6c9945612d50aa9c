#ifndef ZENTOA_FAKE_PROTOCOL_H
#define ZENTOA_FAKE_PROTOCOL_H

// Scriptable protocols and services for tests of the client and the qv_p2p_
// interface: a protocol connects after a delay or when released, or fails
// with a chosen code; it pushes frames on its own thread after an open,
// delivers what a test hands it, and closes by itself when told. Nothing of
// this is part of the shipped library.

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientServices.h"
#include "OvixStatistics.h"
#include "Protocol.h"

namespace zentoa {
namespace fake {

struct Script {
    int connectResult = -1;    // 0 connects; anything else is the failure code
    int connectDelayMs = 0;    // answer after this long (a close cuts it short)
    bool connectHeld = false;  // answer only when released (or closed)
    int checkUserResult = 0;
    // The first logins answer these in turn, later ones checkUserResult
    // (plain data: scripts are set from a library's constructor).
    int checkUserAnswers[4] = {0, 0, 0, 0};
    int checkUserAnswerCount = 0;
    int openResult = 0;
    int channelCount = 4;
    // Pushed on the protocol's own thread after an open: video frames of
    // videoBytes, then audio frames of audioBytes, each pair in turn.
    int videoFrames = 0;
    unsigned videoBytes = 65536;
    int audioFrames = 0;
    unsigned audioBytes = 640;
    int closeAfterFrames = -1;  // close by itself after this many frames (-1 never)
    // A device that starts its stream with the open's answer: its first key
    // frame is delivered before OpenChannel returns.
    bool keyFrameWithAnswer = false;
    // A device that starts or continues a replay with the request's answer:
    // a frame is delivered before Replay("play" or "continue") returns.
    bool replayFrameWithAnswer = false;
    // Hole punching: the cloud's answer (no device error) is told to the
    // sink when a held or delayed connect starts.
    bool holeAnswered = true;
};

class FakeProtocol : public Protocol {
public:
    FakeProtocol(_enProtocolType type, const Script &script);
    ~FakeProtocol() override;

    int PtzCtrl(int channel, REMOTE_PTZ_CMD cmd, bool start, char param1, char param2) override;
    int OpenChannel(int channel, int stream, bool open) override;
    int ConnectToServer(const char *host, unsigned short port, char *deviceId) override;
    int CheckUser(char *user, char *password) override;
    int Close() override;
    void setOvixServer(unsigned ipv4, unsigned short port) override;
    void setSink(ProtocolSink *sink) override { sink_.store(sink); }
    int getChannelCount() override { return script_.channelCount; }
    int startMotionDetection() override { return 0; }
    int stopMotionDetection() override { return 0; }
    int getStreamDes(_tagStreamDes &des) override;
    int VconCreate(const char *application) override;
    int VconSend(int id, const void *data, unsigned long length) override;
    int VconDestroy(int) override { return 0; }
    const char *ProtoName() override;
    const char *ConnectStepStr() override;
    int VoP2PCall(int) override { return 0; }
    int VoP2PHangup() override { return 0; }
    int VoP2PTalkSend(void *, unsigned long, unsigned long long, const char *, int, int, int, float) override
    {
        return 0;
    }
    int PullAlarmMsg(const char *kind, int channel, long ticket) override;
    int SendData(void *data, unsigned long length) override;
    int FetchRecLists(char *, int, long, long, int, int, int) override { return 0; }
    int Replay(const char *command, char *channels, int count, int start, int end, int type) override;

    // Test controls, on the caller's thread. Frame contents are a fixed
    // pattern (byte i is i * 131 + 7), time stamps step by 40 ms.
    void Release(int result);                // ends a held connect with this result
    void SetConnect(int result, bool held);  // how later connects answer
    void PushVideo(unsigned bytes, unsigned type = 1);
    void PushAudio(unsigned bytes, const char *codec = "G711A");
    void PushVcon(int id, const void *data, unsigned long length);
    void PeerClose();  // the device went away

    // What the protocol was asked, for checks.
    int connectCalls();
    int closeCalls();
    int lastPtz();
    std::string lastPullKind();
    std::string lastConnectHost();
    unsigned short lastConnectPort();
    std::string lastConnectId();
    std::vector<std::string> logins();  // "user:password" of each CheckUser
    unsigned long sentBytes();
    // Close was called while a ConnectToServer was still running.
    bool closedDuringConnect();
    bool connected() const { return connected_.load(); }
    _enProtocolType type() const { return type_; }

private:
    void pushLoop();
    void stopPusher();
    void deliverFrame(unsigned type, unsigned bytes, const char *audioCodec);

    _enProtocolType type_;
    Script script_;
    std::atomic<ProtocolSink *> sink_{nullptr};
    std::atomic<bool> connected_{false};
    std::vector<uint8_t> frame_;

    std::mutex lock_;
    std::condition_variable cv_;
    bool released_ = false;
    int releaseResult_ = -1;
    bool closeWake_ = false;
    int inConnect_ = 0;
    bool closedDuringConnect_ = false;
    int connectCalls_ = 0;
    int closeCalls_ = 0;
    int lastPtz_ = -1;
    std::string lastPullKind_, lastHost_, lastId_;
    unsigned short lastPort_ = 0;
    unsigned long sentBytes_ = 0;
    int nextVcon_ = 0;
    std::vector<std::string> logins_;

    std::thread pusher_;
    bool pushStop_ = false;
    std::atomic<unsigned long long> timestamp_{0};
};

// Every fake made since the last Reset, in the order made (five per client).
class Bench {
public:
    static void Install();  // the client factory makes fakes from here on
    static void Uninstall();
    static void Reset();  // forgets the fakes made (they stay owned by their clients)
    static void SetScript(int type, const Script &script);
    static Script GetScript(int type);
    // The fake of that kind made n-th from the end (0 = the latest).
    static FakeProtocol *Latest(int type, int n = 0);
    static int Made(int type);
    // Closes of fakes of that kind since the last Reset (also of fakes gone since).
    static int Closes(int type);
    static void Forget(FakeProtocol *p);
    // Waits (bounded) until cond holds, woken by each change of a fake (and
    // every few milliseconds, for states the fakes do not see).
    static bool Await(const std::function<bool()> &cond, int ms);
    static void Notify();
};

// Scripted address lookups and recorded reports for the race, and thread
// starts that can be refused by role.
struct Report {
    int kind;
    std::string deviceId;
    std::string text;
};

class Services {
public:
    static void Install();  // clients made afterwards use these services
    static void Uninstall();
    static void Reset();
    // Lookups answer these results; an address is "a.b.c.d" and a host-order port.
    static void SetOvixAddr(int result, const char *address = "0.0.0.0", unsigned short port = 0);
    static void SetLocalTcpAddr(int result, const char *address = "0.0.0.0", unsigned short port = 0);
    static void SetBubbleAddr(int result, const char *address = "0.0.0.0", unsigned short port = 0);
    static void SetTcptProxy(const char *address, unsigned short port);  // null: none
    static void SetNatTypes(int own, int device);
    // The relay's wait for hole punching, for clients made afterwards.
    static void SetRelayHoldMs(unsigned ms);
    // The next `count` starts of threads of that role fail.
    static void FailThreadStarts(const char *role, int count);
    // The next `count` threads of that role start but wait before their work
    // until released (or for at most a minute).
    static void HoldThreadStarts(const char *role, int count);
    static bool AwaitHeldThreads(int count, int ms);  // that many are waiting
    static void ReleaseHeldThreads();
    static std::vector<Report> Reports();
    static int proxyLooks();
};

}  // namespace fake
}  // namespace zentoa

#endif
