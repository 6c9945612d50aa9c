#include "zolt_library_state.h"

#include <condition_variable>
#include <mutex>

#include "ozk_object.h"
#include "tconn_manager.h"

std::atomic<uint8_t> gbFlagInitialized{ZOLT_LIB_OFF};

namespace {
std::mutex gWaitingLock;
std::condition_variable gWaitingLeft;
int gWaitingCalls = 0;  // under gWaitingLock
std::atomic<uint64_t> gStopsThatWaited{0};
}  // namespace

// The look at the state and the count are one step under gWaitingLock, and
// the stop changes the state before it takes that lock to wait: a call either
// is counted before the stop waits or sees the stop and stays out.
ZoltWaitingCall::ZoltWaitingCall()
{
    std::lock_guard<std::mutex> l(gWaitingLock);
    entered_ = zolt_Running();
    if (entered_) ++gWaitingCalls;
}

ZoltWaitingCall::~ZoltWaitingCall()
{
    if (!entered_) return;
    std::lock_guard<std::mutex> l(gWaitingLock);
    if (--gWaitingCalls == 0) gWaitingLeft.notify_all();
}

void zolt_WaitForWaitingCalls(void)
{
    std::unique_lock<std::mutex> l(gWaitingLock);
    if (gWaitingCalls == 0) return;
    gStopsThatWaited.fetch_add(1);
    gWaitingLeft.wait(l, [] { return gWaitingCalls == 0; });
}

uint64_t zolt_StopsThatWaitedForCalls(void) { return gStopsThatWaited.load(); }

std::atomic<int> gSessionNum{ZOLT_DEFAULT_SESSIONS};
std::atomic<uint32_t> gnSessionAliveTimeout{60};
std::atomic<int> gnLANConnectionTimeout{-1};
std::atomic<int> gnP2PConnectionTimeout{-1};
std::atomic<int> gnDetectNetworkTimeout{10000};
std::atomic<uint8_t> gbTcpRelayMode{0};
std::atomic<uint8_t> gsConnectOption{1};
std::atomic<uint8_t> gbEnableErrorUpload{0};
std::atomic<uint8_t> gbFlagOnDebug{0};
std::atomic<uint8_t> gbFlagServerHello{0};
std::atomic<uint8_t> gbFlagUseTcpSocket{0};
std::atomic<uint16_t> gP2PLocalUdpPort{0};
std::atomic<uint8_t> gFixedPort{0};
std::atomic<uint16_t> gnInstanceID{1};
std::atomic<uint16_t> gSearchPort{32761};
char gstrV4MAC[18];
std::atomic<uint8_t> gSetMACAddr{0};
char gMyUID[28];
char gDeviceName[129];
std::atomic<uint8_t> gbDeviceLoggedIn{0};

ZoltLocalNetworkInfo gsLocalNetworkInfo;

OzkMutex gDeviceInfoLock, gSessionTaskLock, gVPGServerListLock, gSessionLock, gMasterStatusLock, gConnectLock,
    gMasterAddrLock, gTryPortLock, gSendLANSearchTaskLock, gDeviceSearchTaskLock, gResolvedMasterThreadLock;

ZoltSessionRecord *gSessionInfo = nullptr;
int gSessionCount = 0;
ZoltSessionHead *gPreSessionInfo = nullptr;
ZoltSessionRecord gDeviceSessionInfo;

TConnection *gP2PConn = nullptr;
namespace {
std::mutex gP2PConnLock;  // a leaf: nothing is taken under it
}  // namespace

TConnection *zolt_SetP2PConn(TConnection *c)
{
    std::lock_guard<std::mutex> l(gP2PConnLock);
    TConnection *old = gP2PConn;
    gP2PConn = c;
    return old;
}

ZoltP2PConnHold::ZoltP2PConnHold()
{
    std::lock_guard<std::mutex> l(gP2PConnLock);
    c_ = gP2PConn && TObject_tryIncRef(&gP2PConn->base) ? gP2PConn : nullptr;
}

ZoltP2PConnHold::~ZoltP2PConnHold()
{
    if (c_) TObject_decRef(&c_->base);
}
TConnManager *gLibConnMgr = nullptr;
PelkTaskEntry *gSessionAliveTask = nullptr;
std::atomic<uint8_t> __gZoltRcvIdleFlag{0};

std::atomic<int> gNBLoginState{0};
std::atomic<ZoltLoginInfoCallback> gLoginInfoCB{nullptr};
std::atomic<ZoltConnModeChangeCallback> gConnModeChangeCB{nullptr};
std::atomic<ZoltLoginPacketCallback> gLoginPacketCB{nullptr};

ZoltCapabilityRecord gQueryCapability;
uint8_t gSelfCapability[28 + 7];

ZoltRxCounters gRxCounters;

ZoltSessionRecord *zolt_Record(int sid)
{
    if (!gSessionInfo || sid < 0 || sid >= gSessionCount) return nullptr;
    return &gSessionInfo[sid];
}
