#ifndef ZENTOA_PLAYBACK_H
#define ZENTOA_PLAYBACK_H

// Remote playback: over a "spook" virtual connection the bubble stream
// request, a playback request frame in the device's bubble version, and
// 10-byte control frames; over the WebSocket relay the SOUP Replay calls.

#include <stdint.h>

#include <atomic>

#include "qv_p2p.h"

class P2PSession;

struct _tagPlaybackHandle {
    enum PlayState { kPlaying = 0, kPaused = 1, kStopped = 2 };
    enum StreamState { kNone = 0, kAsked = 1, kAccepted = 2, kStreaming = 3, kRefused = 4 };

    P2PSession *session = nullptr;
    _tagVconHandle *vcon = nullptr;
    int vconId = -1;
    std::atomic<int> playState{kStopped};
    std::atomic<int> streamState{kNone};
    char version[16] = {0};
    int maskWords = 0;
    uint32_t *masks = nullptr;
    int start = 0;
    int end = 0;
    int type = 0;
    PlaybackFrameCallBack callback = nullptr;
    void *user = nullptr;
    // Stopped from inside its own delivery: released when that returns.
    bool releaseOnReturn = false;
};

enum { kPlayPause = 2, kPlayContinue = 3, kPlayStop = 4 };

// The request frame (26 bytes for version "1.0", 42 for "1.1"); 0 for another
// version, -1 for a null argument or a size below 42.
int MakeBubbleRecRequire(const _tagPlaybackHandle *h, uint8_t *buf, int size);
// A control frame with the command; 10.
int fill_require_buffer(uint8_t *buf, int size, int command);
bool VconUsedByPlayback(const _tagPlaybackHandle *h, int vconId);

// Virtual-connection data of the session: true when it belonged to the
// playback (it is then handled).
bool PlaybackVconRecv(P2PSession *s, int id, const void *data, unsigned long length);
// A SOUP playback frame.
void PlaybackReplayData(P2PSession *s, const void *data, unsigned length, int frameType, unsigned long long timestamp,
                        const char *codec, const int values[6]);
// The session goes: its playback handle is released without telling the device.
void PlaybackReleaseWithSession(P2PSession *s);

#endif
