#ifndef MIRELO_TEST_SCRIPTED_RECORDER_H
#define MIRELO_TEST_SCRIPTED_RECORDER_H

// A scripted recorder behind the device clients' call table: session slots,
// AV indexes, IO-control answers given by a script, and queued played frames
// on the playback AV channel. Everything it is asked is kept for the checks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include <sys/types.h>
#include <vector>

#include "PelkDeviceApi.h"

struct ScriptedMessage {
    int av;
    unsigned int type;
    std::vector<uint8_t> payload;
};

struct ScriptedFrame {
    int code = 0;  // non-zero: answered instead of a frame
    std::vector<uint8_t> data;
    uint8_t info[16] = {};
    int claimedLength = -1;  // >= 0: the length answered instead of data.size()
};

ScriptedFrame VideoFrame(size_t size, uint16_t codec, uint8_t flags, uint32_t picture, uint32_t timestamp,
                         uint8_t rate = 25);
ScriptedFrame AudioFrame(size_t size, uint16_t codec, uint8_t flags, uint32_t timestamp);
ScriptedFrame CodeFrame(int code);
ScriptedFrame PlayEndFrame();

class ScriptedRecorder {
public:
    static ScriptedRecorder &Get();
    // A fresh recorder, installed as the call table.
    void Reset();

    // Script. onSend runs for every IO-control message, under no lock, and
    // may call Answer. The default answers 0x318 with `recordList` and 0x31A
    // command 16 with `playAnswer` (type `playAnswerType`).
    std::function<void(int av, unsigned int type, const std::vector<uint8_t> &)> onSend;
    std::vector<uint8_t> recordList;
    std::vector<uint8_t> playAnswer;
    unsigned int playAnswerType = 0x31B;
    int connectCode = 0;
    int sendCode = 0;  // non-zero: every send fails with it
    int recvCode = 0;  // non-zero: every IO-control read answers it at once
    int connects = 0;  // successful connects so far
    int idleVideoCode = -20012;
    std::atomic<bool> closed{false};  // the peer closed: reads answer -20015
    // Runs in RecvAudio before a queued frame is answered, under no lock.
    std::function<void()> onAudioRead;

    void Answer(int av, unsigned int type, const std::vector<uint8_t> &payload);
    void QueueVideo(const ScriptedFrame &f);
    void QueueAudio(const ScriptedFrame &f);

    // Observations.
    std::mutex mu;
    std::vector<ScriptedMessage> sent;
    std::vector<int> closedSessions;
    std::vector<int> stoppedAv;
    std::vector<unsigned char> startChannels;
    int openSessions = 0;  // connected and not yet closed
    std::set<int> connected;
    std::atomic<pid_t> audioReader{0};  // the thread that last asked for held audio
    std::atomic<pid_t> videoReader{0};  // the thread that last read a video frame

    std::vector<ScriptedMessage> SentOfType(unsigned int type);

    // Call table entries.
    int GetSessionId();
    int Connect(int sid);
    void SessionClose(int sid);
    int ClientStart(int sid, unsigned char channel);
    void ClientStop(int av);
    int Send(int av, unsigned int type, const char *data, int size);
    int Recv(int av, unsigned int *type, char *buf, int size, unsigned int timeoutMs);
    int RecvFrame(int av, char *buf, int size, char *info, int infoSize);
    int CheckAudio(int av);
    int RecvAudio(int av, char *buf, int size, char *info, int infoSize);

private:
    std::condition_variable cv_;
    std::deque<ScriptedMessage> answers_;
    std::set<int> sending_;  // channels with a message on its way
    std::deque<ScriptedFrame> video_;
    std::deque<ScriptedFrame> audio_;
    int nextSid_ = 0;
    int nextAv_ = 0;
};

#endif
