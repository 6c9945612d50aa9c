// The live client's receive loops: one reads whole video frames, the other
// audio frames in bursts; both hand each frame to the owner.

#include <pthread.h>

#include <chrono>
#include <thread>

#include "avapi.h"
#include "kestrix.h"
#include "FrameInfo.h"
#include "PelkClient.h"
#include "PelkDeviceApi.h"
#include "PelkRegistry.h"
#include "CLog.h"

namespace {

constexpr int kAudioBurst = 30;
constexpr int kArrivalVideo = 0;
constexpr int kArrivalAudio = 1;
// A loop with nothing to read sleeps until something arrives or it is
// stopped; this only bounds a wake that went astray.
constexpr unsigned kIdleWaitMs = 1000;
// After a failure that reading again at once would only repeat.
constexpr unsigned kErrorPauseMs = 40;

unsigned long long Mark(const PelkDeviceApi &api, int av, int kind)
{
    return api.arrivalMark ? api.arrivalMark(av, kind) : 0;
}

// Waits for the next arrival of the kind since `seen`, a stop, or ms.
void AwaitArrival(const PelkDeviceApi &api, int av, int kind, unsigned long long seen, unsigned ms)
{
    if (api.waitArrival && api.waitArrival(av, kind, seen, ms) >= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < kErrorPauseMs ? ms : kErrorPauseMs));
}

// Log line for a code that ends a receive loop, or null when it does not.
// The AV reads pass the session layer's own code on once the session has
// ended (-22 closed by the peer, -23 timed out); those end the loop as well,
// or a closed session would keep it polling for ever.
const char *EndOfSessionText(int code, bool video)
{
    switch (code) {
    case AV_ER_SESSION_CLOSE_BY_REMOTE:
    case ZOLT_ER_SESSION_CLOSE_BY_REMOTE:
        return video ? "[thread_ReceiveVideo] AV_ER_SESSION_CLOSE_BY_REMOTE"
                     : "[thread_ReceiveAudio] AV_ER_SESSION_CLOSE_BY_REMOTE";
    case AV_ER_REMOTE_TIMEOUT_DISCONNECT:
    case ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT:
        return video ? "[thread_ReceiveVideo] AV_ER_REMOTE_TIMEOUT_DISCONNECT"
                     : "[thread_ReceiveAudio] AV_ER_REMOTE_TIMEOUT_DISCONNECT";
    case ZOLT_ER_SESSION_ID_INVALID:
        return video ? "[thread_ReceiveVideo] Session cant be used anymore"
                     : "[thread_ReceiveAudio] Session cant be used anymore";
    default: return nullptr;
    }
}

}  // namespace

void PelkClient::thread_ReceiveVideo_preview(PelkClient *client)
{
    if (!client) {
        ConsoleLog("arg is NULL!\n");
        return;
    }
    client->RunVideo(nullptr, client->m_generation[kVideo]);
}

void PelkClient::thread_ReceiveAudio_preview(PelkClient *client)
{
    if (!client) {
        ConsoleLog("arg is NULL!\n");
        return;
    }
    client->RunAudio(nullptr, client->m_generation[kAudio]);
}

void PelkClient::RunVideo(Loop *loop, unsigned int generation)
{
    pthread_setname_np(pthread_self(), "live-video");  // for ps and top
    EnterLoop(loop);
    const PelkDeviceApi &api = PelkApi();
    const int av = m_avIndex;
    ConsoleLog("ReceiveVideo[ channel:%d, avIndex:%d]\n", m_channel, av);
    // No emptying of the channel here: the start did that before asking the
    // device for its stream, and the device's first frames (the key frame a
    // viewer begins with) may be in it by now.

    char infoBytes[devwire::kFrameInfoSize];
    bool retried = false;  // the last read was the one retry after a skipped frame
    while (Live(kVideo, generation)) {
        unsigned int frameNo = 0;
        const unsigned long long seen = Mark(api, av, kArrivalVideo);
        int ret = api.recvFrame(av, m_frameBuffer, kPelkFrameBufferSize, infoBytes, sizeof(infoBytes), &frameNo);
        if (!Live(kVideo, generation)) break;
        if (ret < 0) {
            if (const char *text = EndOfSessionText(ret, true)) {
                ConsoleLog("%s\n", text);
                break;
            }
            if (ret == AV_ER_LOSED_THIS_FRAME)
                ConsoleLog("Lost video frame NO[%u]\n", frameNo);
            else if (ret == AV_ER_INCOMPLETE_FRAME)
                ConsoleLog("Incomplete video frame NO[channel:%d, %u]\n", m_channel, frameNo);
            // A lost or incomplete frame was taken off the channel and the
            // next one may be whole already: read again at once, one time.
            // Otherwise wait for the next frame (or the stop); a failure
            // other than "not ready" waits at most the pause, so a failing
            // channel does not spin.
            const bool skipped = ret == AV_ER_LOSED_THIS_FRAME || ret == AV_ER_INCOMPLETE_FRAME;
            if (skipped && !retried) {
                retried = true;
                continue;
            }
            AwaitArrival(api, av, kArrivalVideo, seen, ret == AV_ER_DATA_NOT_READY ? kIdleWaitMs : kErrorPauseMs);
            retried = false;
            continue;
        }
        retried = false;
        if (ret > kPelkFrameBufferSize) continue;
        IPelkFrameSink *owner = m_owner;
        if (!owner) continue;
        devwire::SFrameInfo info;
        devwire::decode(reinterpret_cast<const uint8_t *>(infoBytes), sizeof(infoBytes), info);
        const char *codec = devwire::VideoCodecName(info.codecId);
        if (!codec) {
            ConsoleLog("Unknow videocode, uiWidth:%d, uiHeight:%d, flags:%d, reserve2:%u\n", info.width(),
                       info.height(), info.flags, info.pictureSize);
            continue;
        }
        owner->inputRecordFrame(reinterpret_cast<const uint8_t *>(m_frameBuffer), static_cast<uint32_t>(ret),
                                devwire::VideoFrameType(info.flags), info.timestamp, info.width(), info.height(), codec,
                                info.frameRate, 0, 0, "UNKNOWN");
        if (StoppedFromThisThread()) break;
    }
    ConsoleLog("[thread_ReceiveVideo] thread exit\n");
    LeaveLoop(loop);
}

void PelkClient::RunAudio(Loop *loop, unsigned int generation)
{
    pthread_setname_np(pthread_self(), "live-audio");
    EnterLoop(loop);
    const PelkDeviceApi &api = PelkApi();
    const int av = m_avIndex;

    char buf[kPelkAudioBufferSize];
    char infoBytes[devwire::kFrameInfoSize];
    while (Live(kAudio, generation)) {
        const unsigned long long seen = Mark(api, av, kArrivalAudio);
        int held = api.checkAudioBuf(av);
        if (held < 0) break;
        if (held < kAudioBurst) {
            // Audio is taken in bursts: read once the burst is held.
            AwaitArrival(api, av, kArrivalAudio, seen, kIdleWaitMs);
            continue;
        }
        unsigned int frameNo = 0;
        int ret = api.recvAudio(av, buf, sizeof(buf), infoBytes, sizeof(infoBytes), &frameNo);
        if (!Live(kAudio, generation)) break;
        if (ret < 0) {
            if (const char *text = EndOfSessionText(ret, false)) {
                ConsoleLog("%s\n", text);
                break;
            }
            if (ret == AV_ER_LOSED_THIS_FRAME) {
                ConsoleLog("AV_ER_LOSED_THIS_FRAME[%u]\n", frameNo);
            } else {
                ConsoleLog("Other error[%d]!!!\n", ret);
                // The held count may disagree with what can be read; do not
                // spin on it.
                AwaitArrival(api, av, kArrivalAudio, seen, kErrorPauseMs);
            }
            continue;
        }
        if (ret > static_cast<int>(sizeof(buf))) continue;
        IPelkFrameSink *owner = m_owner;
        if (!owner) continue;
        devwire::SFrameInfo info;
        devwire::decode(reinterpret_cast<const uint8_t *>(infoBytes), sizeof(infoBytes), info);
        const char *codec = devwire::AudioCodecName(info.codecId, false);
        if (!codec) continue;
        owner->inputRecordFrame(reinterpret_cast<const uint8_t *>(buf), static_cast<uint32_t>(ret),
                                devwire::kFrameTypeAudio, info.timestamp, 0, 0, "UNKNOWN",
                                devwire::AudioSampleRate(info.flags), devwire::AudioSampleBits(info.flags),
                                devwire::AudioChannels(info.flags), codec);
        if (StoppedFromThisThread()) break;
    }
    ConsoleLog("[thread_ReceiveAudio] thread exit\n");
    LeaveLoop(loop);
}
