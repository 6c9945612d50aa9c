// The playback client's receive loops: recorded video and audio frames to
// the owner's frame callback, the end-of-play frame, and the stop on the way
// out.

#include <chrono>
#include <thread>
#include <vector>

#include "FrameInfo.h"
#include "avapi.h"
#include "kestrix.h"
#include "IOCtrlMessages.h"
#include "PelkDeviceApi.h"
#include "PelkRegistry.h"
#include "PelkRemotePlayback.h"
#include "CLog.h"

namespace {

constexpr int kAudioBatch = 30;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Reads one recorded video stream, m_streams[stream], until its end-of-play frame, a
// session-ending code, or the client's loop condition fails. Every exit after the null check goes
// through LoopLeft.
void PelkRemotePlayback::thread_ReceiveVideo_PlayBack(PelkRemotePlayback *client, int stream)
{
    if (!client) {
        ConsoleLog("arg is NULL!\n");
        return;
    }
    // Marks this thread as one of the client's loops before any frame can reach the callback. A
    // GroupStop called from the callback then does not wait for its own thread.
    client->EnterLoop();
    PlayStream &s = client->m_streams[stream];
    const PelkDeviceApi &api = PelkApi();
    // The video buffer is on the heap, sized kPlaybackVideoBufferSize; the audio loop keeps its
    // smaller buffer on the stack.
    std::vector<uint8_t> buf(kPlaybackVideoBufferSize);
    char *data = reinterpret_cast<char *>(buf.data());
    // Read once: the loop keeps this index even after Disconnect sets the stream's index to -1.
    const int av = s.av;

    while (client->LoopGoesOn(s)) {
        uint8_t rawInfo[devwire::kFrameInfoSize] = {};
        unsigned int frameNo = 0;
        int ret = api.recvFrame(av, data, kPlaybackVideoBufferSize, reinterpret_cast<char *>(rawInfo), sizeof(rawInfo),
                                &frameNo);
        // The end frame goes straight to the callback, not through Deliver, so it is not counted
        // in received bytes or progress. It is sent with frame type kFrameTypePlayEnd and the
        // stream's channel.
        if (ret == 8 && devwire::IsRecordPlayEndFrame(buf.data(), ret)) {
            ConsoleLog("avRecvIOCtrl: AVIOCTRL_RECORD_PLAY_END(emty fram: %d, %d)!\n", ret, static_cast<int>(frameNo));
            // Under the frame lock: the audio loop may be past its own check
            // with a frame in hand; Deliver drops it from here on, so the
            // end of play is the channel's last frame.
            client->m_frameLock.Lock();
            s.ended = true;
            if (client->m_callback)
                client->m_callback(buf.data(), 8, devwire::kFrameTypePlayEnd, 0, 0, "", 0, 0, 0, s.channel, 0, 0,
                                   client->m_userData);
            client->m_frameLock.Unlock();
            // Leaving here runs LoopLeft, which marks the channel ended and stops the playback if
            // no other channel still plays.
            break;
        }
        // Nothing to read yet: poll again after 40 ms.
        if (ret == AV_ER_DATA_NOT_READY) {
            Sleep(40);
            continue;
        }
        // Lost and incomplete frames are skipped without a pause, since the next frame may already
        // be waiting.
        if (ret == AV_ER_LOSED_THIS_FRAME) {
            ConsoleLog("Lost video frame NO[%d]\n", static_cast<int>(frameNo));
            continue;
        }
        if (ret == AV_ER_INCOMPLETE_FRAME) {
            ConsoleLog("Incomplete video frame NO[%d]\n", static_cast<int>(frameNo));
            continue;
        }
        if (ret == AV_ER_SESSION_CLOSE_BY_REMOTE) {
            ConsoleLog("[thread_ReceiveVideo] AV_ER_SESSION_CLOSE_BY_REMOTE\n");
            break;
        }
        if (ret == AV_ER_REMOTE_TIMEOUT_DISCONNECT) {
            ConsoleLog("[thread_ReceiveVideo] AV_ER_REMOTE_TIMEOUT_DISCONNECT\n");
            break;
        }
        if (ret == ZOLT_ER_SESSION_ID_INVALID) {
            ConsoleLog("[thread_ReceiveVideo] Session cant be used anymore\n");
            break;
        }
        // Any other code carries no frame; a length beyond the buffer is not
        // one we gave room for.
        if (ret < 0 || ret > kPlaybackVideoBufferSize) continue;
        // Without a callback, frames are still read and dropped, so the channel keeps draining.
        if (!client->m_callback) continue;
        devwire::SFrameInfo info;
        devwire::decode(rawInfo, sizeof(rawInfo), info);
        const char *codec = devwire::VideoCodecName(info.codecId);
        // A frame whose codec has no name is dropped.
        if (!codec) continue;
        client->Deliver(s, buf.data(), ret, devwire::VideoFrameType(info.flags), info.width(), info.height(), codec,
                        info.frameRate, 0, 0, info.timestamp);
    }
    client->LoopLeft(stream);
    ConsoleLog("[thread_ReceiveVideo] thread exit\n");
}

// The audio counterpart of the video loop for the same stream. It reads only once enough frames
// are held, and it exits through LoopLeft in the same way.
void PelkRemotePlayback::thread_ReceiveAudio_PlayBack(PelkRemotePlayback *client, int stream)
{
    if (!client) {
        ConsoleLog("arg is NULL!\n");
        return;
    }
    client->EnterLoop();
    PlayStream &s = client->m_streams[stream];
    const PelkDeviceApi &api = PelkApi();
    uint8_t buf[kPlaybackAudioBufferSize];
    const int av = s.av;

    while (client->LoopGoesOn(s)) {
        int held = api.checkAudioBuf(av);
        // A negative held count ends the loop like a session-ending code.
        if (held < 0) break;
        // With 12 held, it sleeps 100 ms and checks again. With 30 it reads one frame; the next
        // pass sees 29 and sleeps unless more have arrived.
        if (held < kAudioBatch) {
            Sleep(100);
            continue;
        }
        uint8_t rawInfo[devwire::kFrameInfoSize] = {};
        unsigned int frameNo = 0;
        int ret = api.recvAudio(av, reinterpret_cast<char *>(buf), sizeof(buf), reinterpret_cast<char *>(rawInfo),
                                sizeof(rawInfo), &frameNo);
        if (ret == AV_ER_SESSION_CLOSE_BY_REMOTE) {
            ConsoleLog("[thread_ReceiveAudio] AV_ER_SESSION_CLOSE_BY_REMOTE\n");
            break;
        }
        if (ret == AV_ER_REMOTE_TIMEOUT_DISCONNECT) {
            ConsoleLog("[thread_ReceiveAudio] AV_ER_REMOTE_TIMEOUT_DISCONNECT\n");
            break;
        }
        if (ret == ZOLT_ER_SESSION_ID_INVALID) {
            ConsoleLog("[thread_ReceiveAudio] Session cant be used anymore\n");
            break;
        }
        if (ret == AV_ER_LOSED_THIS_FRAME) {
            ConsoleLog("AV_ER_LOSED_THIS_FRAME[%d]\n", static_cast<int>(frameNo));
            continue;
        }
        // Other failures are logged and the loop goes back to the held-count check, which sleeps
        // while too few frames are held.
        if (ret < 0) {
            ConsoleLog("Other error[%d]!!!\n", ret);
            continue;
        }
        // A length beyond the buffer, or a missing callback, drops the frame that was read.
        if (ret > static_cast<int>(sizeof(buf)) || !client->m_callback) continue;
        devwire::SFrameInfo info;
        devwire::decode(rawInfo, sizeof(rawInfo), info);
        const char *codec = devwire::AudioCodecName(info.codecId, true);
        if (!codec) continue;
        // Audio is delivered with width and height 0. Rate, sample bits and channels are all taken
        // from the frame's flags.
        client->Deliver(s, buf, ret, devwire::kFrameTypeAudio, 0, 0, codec, devwire::AudioSampleRate(info.flags),
                        devwire::AudioSampleBits(info.flags), devwire::AudioChannels(info.flags), info.timestamp);
    }
    client->LoopLeft(stream);
    ConsoleLog("[thread_ReceiveAudio] thread exit\n");
}
