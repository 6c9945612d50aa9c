// Binds the device clients' call table to kestrix and the AV layer.

#include "PelkDeviceApi.h"

#include <atomic>
#include <cstring>

#include "av_arrival.h"
#include "avapi.h"
#include "kestrix.h"

namespace {

// Passes mode 0 to ZOLT_Initialize2 and returns its code unchanged, including -3 for an already
// initialised library.
int LinkedInitialize() { return ZOLT_Initialize2(0); }
int LinkedAvInitialize(int n) { return avInitialize(n); }
// Sets the P2P connect time-out and the local-network connect time-out, both in milliseconds, then
// the keep-alive time-out in seconds.
void LinkedSetupTimeouts(unsigned int p2pMs, unsigned int lanMs, unsigned int aliveSec)
{
    ZOLT_Setup_P2PConnection_Timeout(p2pMs);
    ZOLT_Setup_LANConnection_Timeout(lanMs);
    ZOLT_Setup_Session_Alive_Timeout(aliveSec);
}
int LinkedGetSessionId() { return ZOLT_Get_SessionID(); }
int LinkedConnect(const char *uid, int sid) { return ZOLT_Connect_ByUID_Parallel(uid, sid); }
void LinkedConnectStop() { ZOLT_Connect_Stop(); }
void LinkedSessionClose(int sid) { ZOLT_Session_Close(sid); }
// Zeroes info first, so fields the library leaves unset read as zero. out is filled only when the
// check succeeds (ret >= 0) and out is non-null. remoteIp is copied at its own 17-byte size and
// its last byte forced to a terminator, so the view always holds a terminated string.
int LinkedSessionCheck(int sid, PelkSessionView *out)
{
    ZoltSessionInfo info;
    memset(&info, 0, sizeof(info));
    int ret = ZOLT_Session_Check(sid, &info);
    if (ret >= 0 && out) {
        out->mode = info.Mode;
        memcpy(out->remoteIp, info.RemoteIP, sizeof(out->remoteIp));
        out->remoteIp[sizeof(out->remoteIp) - 1] = '\0';
        out->remotePort = info.RemotePort;
        out->version = info.RemoteVersion;
        out->natType = info.NatType;
    }
    return ret;
}
int LinkedSessionWatch(int sid, void (*cb)(int, int)) { return ZOLT_Session_Check_ByCallBackFn(sid, cb); }
// avClientStart2 writes the service type and resend flag to these locals, and they are dropped.
// Only its return value reaches the caller.
int LinkedClientStart(int sid, const char *user, const char *password, unsigned int timeoutSec, unsigned char channel)
{
    unsigned int servType = 0;
    int resend = 0;
    return avClientStart2(sid, user, password, timeoutSec, &servType, channel, &resend);
}
void LinkedClientStop(int av) { avClientStop(av); }
int LinkedCleanLocalBuf(int av) { return avClientCleanLocalBuf(av); }
int LinkedSendIOCtrl(int av, unsigned int type, const char *data, int size)
{
    return avSendIOCtrl(av, type, data, size);
}
int LinkedRecvIOCtrl(int av, unsigned int *type, char *buf, int size, unsigned int timeoutMs)
{
    return avRecvIOCtrl(av, type, buf, size, timeoutMs);
}
// The actual length, frame size and info size that avRecvFrameData2 reports are dropped. info is
// zeroed before the call so bytes the device does not send stay zero, as the table promises.
int LinkedRecvFrame(int av, char *buf, int size, char *info, int infoSize, unsigned int *frameNo)
{
    int actual = 0, frameSize = 0, actualInfo = 0;
    memset(info, 0, infoSize);
    return avRecvFrameData2(av, buf, size, &actual, &frameSize, info, infoSize, &actualInfo, frameNo);
}
int LinkedCheckAudioBuf(int av) { return avCheckAudioBuf(av); }
int LinkedRecvAudio(int av, char *buf, int size, char *info, int infoSize, unsigned int *frameNo)
{
    memset(info, 0, infoSize);
    return avRecvAudioData(av, buf, size, info, infoSize, frameNo);
}
int LinkedSearchStart(int totalMs, int intervalMs) { return ZOLT_Search_Device_Start(totalMs, intervalMs); }
// A null out or a capacity below 1 returns -46 without calling the library. Otherwise a temporary
// array of capacity library records is filled in mode 0, and each string is copied at the view's
// field size and terminated. The count is clamped to capacity. A negative library code passes
// through unchanged because the copy loop does not run for it.
int LinkedSearchResult(PelkFoundDevice *out, int capacity)
{
    if (!out || capacity < 1) return -46;
    ZoltSearchDeviceInfo *infos = new ZoltSearchDeviceInfo[capacity];
    memset(infos, 0, sizeof(ZoltSearchDeviceInfo) * capacity);
    int n = ZOLT_Search_Device_Result(infos, capacity, 0);
    for (int i = 0; i < n && i < capacity; ++i) {
        PelkFoundDevice &d = out[i];
        memcpy(d.uid, infos[i].UID, sizeof(d.uid));
        d.uid[sizeof(d.uid) - 1] = '\0';
        memcpy(d.ip, infos[i].IP, sizeof(d.ip));
        d.ip[sizeof(d.ip) - 1] = '\0';
        d.port = infos[i].port;
        memcpy(d.name, infos[i].DeviceName, sizeof(d.name));
        d.name[sizeof(d.name) - 1] = '\0';
        d.isNew = infos[i].nNew;
    }
    delete[] infos;
    return n > capacity ? capacity : n;
}
int LinkedSearchStop() { return ZOLT_Search_Device_Stop(); }
unsigned long long LinkedArrivalMark(int av, int kind) { return av_arrival_mark(av, kind); }
int LinkedWaitArrival(int av, int kind, unsigned long long seen, unsigned int timeoutMs)
{
    return av_arrival_wait(av, kind, seen, timeoutMs);
}
void LinkedWakeReaders(int av) { av_arrival_wake(av); }
int LinkedConnectStopBySid(int sid) { return ZOLT_Connect_Stop_BySID(sid); }
void LinkedClientExit(int sid, unsigned char channel) { avClientExit(sid, channel); }
int LinkedSendIOCtrlExit(int av) { return avSendIOCtrlExit(av); }

// Positional initialiser in the member order of PelkDeviceApi. Inserting or reordering a member
// there shifts every later binding.
const PelkDeviceApi kLinked = {
    LinkedInitialize,     LinkedAvInitialize,  LinkedSetupTimeouts, LinkedGetSessionId,     LinkedConnect,
    LinkedConnectStop,    LinkedSessionClose,  LinkedSessionCheck,  LinkedSessionWatch,     LinkedClientStart,
    LinkedClientStop,     LinkedCleanLocalBuf, LinkedSendIOCtrl,    LinkedRecvIOCtrl,       LinkedRecvFrame,
    LinkedCheckAudioBuf,  LinkedRecvAudio,     LinkedSearchStart,   LinkedSearchResult,     LinkedSearchStop,
    LinkedArrivalMark,    LinkedWaitArrival,   LinkedWakeReaders,   LinkedConnectStopBySid, LinkedClientExit,
    LinkedSendIOCtrlExit,
};
// Starts bound to the linked table. It is atomic so each PelkApi call reads one whole pointer.
std::atomic<const PelkDeviceApi *> g_api{&kLinked};

}  // namespace

// Returns a reference to the table current at the call. A caller that keeps it goes on using that
// table after a replacement.
const PelkDeviceApi &PelkApi() { return *g_api.load(); }

// Stores the caller's pointer without copying the table, so a replacement table must stay alive
// while it is in use. A null pointer restores kLinked.
void PelkSetDeviceApi(const PelkDeviceApi *api) { g_api = api ? api : &kLinked; }
