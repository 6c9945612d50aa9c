#ifndef MIRELO_PELK_DEVICE_API_H
#define MIRELO_PELK_DEVICE_API_H

// The calls the device clients make into kestrix and the AV layer, as one
// table. The service uses the table bound to the linked libraries; tests put
// a scripted device in its place to reach the paths a real camera rarely
// takes. Each entry keeps the meaning and codes of the call it stands for.

#include <cstdint>

// Where a session runs, as ZOLT_Session_Check reports it.
struct PelkSessionView {
    int mode = -1;  // 0 P2P, 1 relay, 2 local network
    char remoteIp[17] = {};
    int remotePort = 0;
    unsigned int version = 0;
    int natType = 0;
};

// One record of the background device search.
struct PelkFoundDevice {
    char uid[21] = {};
    char ip[17] = {};
    int port = 0;
    char name[132] = {};
    unsigned int isNew = 0;
};

struct PelkDeviceApi {
    // ZOLT_Initialize2(0): 0, or -3 when already initialised, or a code.
    int (*initialize)();
    // avInitialize(maxChannels).
    int (*avInitialize)(int maxChannels);
    // The connect time-outs and the session keep-alive time-out.
    void (*setupTimeouts)(unsigned int p2pMs, unsigned int lanMs, unsigned int aliveSec);
    int (*getSessionId)();
    int (*connectByUid)(const char *uid, int sid);
    void (*connectStop)();
    void (*sessionClose)(int sid);
    int (*sessionCheck)(int sid, PelkSessionView *out);
    int (*sessionWatch)(int sid, void (*cb)(int sid, int code));
    // avClientStart2; the service ignores service type and resend answers.
    int (*clientStart)(int sid, const char *user, const char *password, unsigned int timeoutSec, unsigned char channel);
    void (*clientStop)(int avIndex);
    int (*cleanLocalBuf)(int avIndex);
    int (*sendIOCtrl)(int avIndex, unsigned int type, const char *data, int size);
    int (*recvIOCtrl)(int avIndex, unsigned int *type, char *buf, int size, unsigned int timeoutMs);
    // avRecvFrameData2: the frame length or a code; info gets the 16-byte
    // frame information (zeroes where the device sent less).
    int (*recvFrame)(int avIndex, char *buf, int size, char *info, int infoSize, unsigned int *frameNo);
    int (*checkAudioBuf)(int avIndex);
    int (*recvAudio)(int avIndex, char *buf, int size, char *info, int infoSize, unsigned int *frameNo);
    int (*searchStart)(int totalMs, int intervalMs);
    // Mode 0 (new records since the last call); the count copied or a code.
    int (*searchResult)(PelkFoundDevice *out, int capacity);
    int (*searchStop)();
    // Arrival waits of an AV channel (kind 0 video, 1 audio, 2 IO-control):
    // take a mark before a read that may find nothing, then wait for the mark
    // to move (1), or for the time-out (0), or a negative code.
    unsigned long long (*arrivalMark)(int avIndex, int kind) = nullptr;
    int (*waitArrival)(int avIndex, int kind, unsigned long long seen, unsigned int timeoutMs) = nullptr;
    // Wakes every waiter of the channel (a stop of its receive loops).
    void (*wakeReaders)(int avIndex) = nullptr;
    // Ends a connect begun with connectByUid on that slot (it answers -27).
    int (*connectStopBySid)(int sid) = nullptr;
    // Ends a clientStart waiting on that session channel (-20018).
    void (*clientExit)(int sid, unsigned char channel) = nullptr;
    // Ends a sendIOCtrl waiting for its acknowledgement on the channel.
    int (*sendIOCtrlExit)(int avIndex) = nullptr;
};

// The table in use: the linked libraries unless a test replaced it.
const PelkDeviceApi &PelkApi();
// Replaces the table (null restores the linked one). Not for use while
// clients run.
void PelkSetDeviceApi(const PelkDeviceApi *api);

#endif
