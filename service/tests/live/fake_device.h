#ifndef MIRELO_TEST_FAKE_DEVICE_H
#define MIRELO_TEST_FAKE_DEVICE_H

// A scripted device behind the live client's call table: it models the
// session slots of kestrix (reserve, connect, close), hands out AV indexes,
// answers IO-control requests the way a camera does and serves queued frames.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PelkDeviceApi.h"

struct FakeMessage {
    int av;
    unsigned int type;
    std::vector<uint8_t> payload;
};

struct FakeFrame {
    int code = 0;  // non-zero: answer this code instead of a frame
    std::vector<uint8_t> data;
    uint8_t info[16] = {};
};

FakeFrame MakeFrame(const std::vector<uint8_t> &data, uint16_t codec, uint8_t flags, uint8_t rate, uint32_t picture,
                    uint32_t timestamp);
FakeFrame MakeCode(int code);

class FakeDevice {
public:
    static FakeDevice &Get();
    // Back to a fresh device with `streams` streams on session channels
    // 0..streams-1, installed as the live client's call table.
    void Reset(int streams = 1);

    // Scripting.
    int connectCode = 0;  // negative: the connect answers it
    // Connects wait until released (ReleaseConnects) or stopped by their slot
    // (the stop answers -27), as an absent device's connect does for seconds.
    bool holdConnects = false;
    int streams = 1;
    int channelCount = 4;                 // answer to the channel-count request
    unsigned int streamListType = 0x329;  // type of the answer to the stream request
    bool answerStreamChoice = true;
    // Messages the device sends before its real answer to a stream choice.
    std::vector<unsigned int> unrelatedBeforeChoiceAnswer;
    std::function<FakeFrame()> videoSource;  // when set, serves frames forever
    std::function<FakeFrame()> audioSource;
    std::vector<PelkFoundDevice> found;
    // Runs on the sending thread before each IO-control message is taken.
    std::function<void(unsigned int type)> beforeSend;
    // Arrival waits last 30 s whatever time-out they ask for: a reader that
    // nothing wakes shows as a time-out round (arrivalTimeouts).
    bool stretchWaits = false;

    void QueueVideo(const FakeFrame &f);
    void QueueAudio(const FakeFrame &f);

    // Observations.
    std::mutex mu;
    std::set<int> reservedSlots;  // reserved or connected, not yet closed
    std::vector<int> closedSessions;
    std::vector<int> stoppedAv;
    std::vector<FakeMessage> sent;
    std::vector<std::string> events;  // "send 0x..." / "recv 0x..." in order
    std::vector<int> clientStartChannels;
    int getSessionCalls = 0;
    int connectCalls = 0;
    int connectStopCalls = 0;
    int cleanCalls = 0;  // emptyings of an AV channel's frame buffers
    std::atomic<int> recvFrameCalls{0};
    std::atomic<int> recvAudioCalls{0};
    std::atomic<bool> videoEnded{false};  // an ending code was served
    std::atomic<int> callsAfterEnd{0};
    std::atomic<int> arrivalWaits{0};  // waits that found nothing new yet
    std::atomic<int> wakeCalls{0};
    std::atomic<int> arrivalTimeouts{0};  // waits that ended at their time-out

    std::vector<int> stoppedConnects;  // slots whose connect was stopped
    int connectsWaiting = 0;           // held connects under way

    std::vector<unsigned int> SentTypes(int av);
    // Lets the held connects go on with connectCode.
    void ReleaseConnects();
    int ConnectStopBySid(int sid);
    size_t PendingAnswers();

    // Call table entries.
    int Initialize() { return 0; }
    int GetSessionId();
    int Connect(const char *uid, int sid);
    void SessionClose(int sid);
    int ClientStart(int sid, unsigned char channel);
    void ClientStop(int av);
    int Send(int av, unsigned int type, const char *data, int size);
    int Recv(int av, unsigned int *type, char *buf, int size, unsigned int timeoutMs);
    int RecvFrame(char *buf, int size, char *info, int infoSize);
    int CheckAudio();
    int RecvAudio(char *buf, int size, char *info, int infoSize);
    int SearchResult(PelkFoundDevice *out, int capacity);
    unsigned long long ArrivalMark(int kind);
    int WaitArrival(int kind, unsigned long long seen, unsigned int timeoutMs);
    void WakeReaders();

private:
    void Answer(int av, unsigned int type, const std::vector<uint8_t> &payload);
    std::condition_variable cv_;
    std::deque<FakeMessage> answers_;
    unsigned long long arrivals_[3] = {};  // video, audio, IO-control; under mu
    std::deque<FakeFrame> video_;
    std::deque<FakeFrame> audio_;
    std::map<int, int> avToChannel_;
    std::set<int> stopFlags_;  // slots whose current connect was stopped
    int nextAv_ = 0;
};

#endif
