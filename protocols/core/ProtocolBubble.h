#ifndef ZENTOA_PROTOCOL_BUBBLE_H
#define ZENTOA_PROTOCOL_BUBBLE_H

// The legacy bubble protocol ("bubble"): a direct TCP connection to a
// device's bubble port through the bubble client, with login, channel
// count, streams and PTZ as command messages, motion-detection polling of
// the same address, and virtual connections over TCP connections of their
// own. Media reach the sink twice: OnStream, then OnStreamEx.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "IpcMotionDetection.h"
#include "NetClient.h"
#include "Protocol.h"
#include "Vcon.h"

class ProtocolBubble;

// The bubble client whose callbacks become sink calls.
class NetClientInst : public CNetClient {
public:
    NetClientInst();
    void setSink(ProtocolSink *sink) { sink_.store(sink != nullptr ? sink : &defaultSink_); }
    // -2 not connected, -3 no answer in time, -1 rejected, 0 accepted.
    int CheckUser(const char *user, const char *password);
    // The count, -1 without an answer in time or not connected.
    int ChannelCount();
    // Wakes the waits for answers (the connection ended).
    void wake();
    // How long answers are waited for (tests shorten them).
    void setAnswerWaits(int loginMs, int countMs)
    {
        loginWaitMs_ = loginMs;
        countWaitMs_ = countMs;
    }

    void OnCommandMsg(int id, const _tagCmdMsg &msg) override;
    void OnCommandData(int id, const _tagMedia &media) override;
    void OnCommandDataEx(int id, const char *data, unsigned length, int frameType, int second, unsigned tick,
                         const char *videoCodec, const char *audioCodec) override;
    void OnConnectRefused(int reason) override;

private:
    void pictureSize(const char *data, unsigned length, bool h265, unsigned *width, unsigned *height);

    ProtocolSink defaultSink_;
    std::atomic<ProtocolSink *> sink_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool loginAnswered_ = false, loginAccepted_ = false;
    bool countAnswered_ = false;
    int channelCount_ = 0;
    int lastWidth_ = 0, lastHeight_ = 0;  // socket thread only
    int loginWaitMs_ = 10000, countWaitMs_ = 5000;
};

class ProtocolBubble : public Protocol, public VconSink {
public:
    ProtocolBubble();
    ~ProtocolBubble() override;
    ProtocolBubble(const ProtocolBubble &) = delete;
    ProtocolBubble &operator=(const ProtocolBubble &) = delete;

    int PtzCtrl(int channel, REMOTE_PTZ_CMD cmd, bool start, char param1, char param2) override;
    int OpenChannel(int channel, int stream, bool open) override;
    int ConnectToServer(const char *host, unsigned short port, char *deviceId) override;
    int CheckUser(char *user, char *password) override;
    int Close() override;
    void setOvixServer(unsigned, unsigned short) override {}
    void setSink(ProtocolSink *sink) override;
    int getChannelCount() override;
    int startMotionDetection() override;
    int stopMotionDetection() override;
    int getStreamDes(_tagStreamDes &des) override;
    int VconCreate(const char *application) override;
    int VconSend(int id, const void *data, unsigned long length) override;
    int VconDestroy(int id) override;
    const char *ProtoName() override { return "bubble"; }
    const char *ConnectStepStr() override { return "BubbleNotYet"; }
    int VoP2PCall(int) override { return 0; }
    int VoP2PHangup() override { return 0; }
    int VoP2PTalkSend(void *, unsigned long, unsigned long long, const char *, int, int, int, float) override
    {
        return 0;
    }
    int PullAlarmMsg(const char *, int, long) override { return 0; }
    int SendData(void *, unsigned long) override { return 0; }
    int FetchRecLists(char *, int, long, long, int, int, int) override { return -1; }
    int Replay(const char *, char *, int, int, int, int) override { return -1; }

    void OnVconRecv(int id, void *data, unsigned long length) override;

    // The bubble client, for tests.
    NetClientInst &netClient() { return netClient_; }

private:
    enum { kConnecting = 0, kConnected = 1, kClosing = 2, kClosed = 3 };
    static bool OnDisconnect(int kind, int reason, void *user);
    static void *OnMotionEvent(CIpcMotionDetection::_enEventType type, void *data, unsigned length, void *user);
    void restartMotion();

    NetClientInst netClient_;
    std::atomic<int> state_{kClosed};
    ProtocolSink defaultSink_;
    std::atomic<ProtocolSink *> sink_{&defaultSink_};
    std::atomic<bool> motionDetectionOn_{false};
    std::mutex waitLock_;  // the motion restart's pauses
    std::condition_variable waitCv_;
    std::mutex vconLock_;
    Vcon *vcon_ = nullptr;
    uint32_t serverIPv4_ = 0;  // network order
    uint16_t serverPort_ = 0;  // network order
    std::atomic<bool> closeCalled_{false};
    // Last: its poll thread uses the members above until it has ended.
    CIpcMotionDetection motionDetector_;
};

#endif
