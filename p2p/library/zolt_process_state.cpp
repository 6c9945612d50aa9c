#include "zolt_state.h"

#include "zolt_locks.h"

std::atomic<uint8_t> gInitState{ZOLT_STATE_NONE};
std::atomic<uint8_t> gbThreadExit{0};
int gAuxThreadCount = 0;
PelkTaskEntry *gSessionAliveTask = nullptr;
uint8_t gbFlagOnDebug = 0;

unsigned int gSessionNumConfig = ZOLT_DEFAULT_SESSIONS;
int gSessionNum = 0;
ZoltSessionRecord *gSessionInfo = nullptr;
ZoltSessionRecord gDeviceSessionInfo;

sockaddr_in gMasterAddr[ZOLT_MASTER_ADDRS];
char gMasterHost[4][ZOLT_HOST_NAME_LEN];
uint8_t gbMasterAutoAppend = 1;
uint8_t gbMasterChecked = 0;
std::atomic<uint8_t> gbServerHello{0};
std::atomic<uint8_t> gbFlagUseTcpSocket{0};
uint8_t gbDeviceLogin = 0;
uint8_t gbDeviceRole = 0;
std::atomic<uint8_t> gbListenCalled{0};
uint8_t gOwnCapability[48];
uint8_t gQueriedCapability[48];

std::atomic<int> gP2PSocket{-1};
std::atomic<int> gLanSocket{-1};
std::atomic<int> gRelayTcpSocket{-1};
std::atomic<uint16_t> gLocalUdpPort{0};
uint8_t gbFixedPort = 0;

uint16_t gInstanceID = 0;
char gMyUID[28];
uint16_t gMySecureMode = 0;
uint16_t gDeviceSecureMode = 0;
uint16_t gbClientRequestSecureSession = 0;

uint8_t gWanAddrRecord2[32];
sockaddr_in gLocalAddr;
int gLocalAddrSkt = -1;
uint8_t gbNetworkReachable = 0;
int gnDetectCount = 0;

std::atomic<uint32_t> gnLANConnectionTimeout{0xFFFFFFFFu};
std::atomic<uint32_t> gnP2PConnectionTimeout{0xFFFFFFFFu};
std::atomic<int> gnSessionAliveTimeout{60};
std::atomic<uint32_t> gnDetectNetworkTimeout{10000};
std::atomic<uint8_t> gsConnectOption{1};
std::atomic<uint16_t> gDeviceSearchPort{ZOLT_DEVICE_SEARCH_BASE_PORT};
std::atomic<uint8_t> gbErrorUpload{0};
char gMacAddr[18];
uint8_t gbMacAddrSet = 0;
char gDeviceName[129];
ZoltLoginPacketCallback gLoginPacketCB = nullptr;
ZoltLoginInfoCallback gLoginInfoCB = nullptr;
ZoltConnModeChangeCallback gConnModeChangeCB = nullptr;
std::atomic<uint8_t> gbTcpRelayMode{0};

void zolt_ThreadCountAdd(int delta)
{
    ZoltLockGuard g(gThreadCountLock);
    gAuxThreadCount += delta;
}

int zolt_ThreadCount(void)
{
    ZoltLockGuard g(gThreadCountLock);
    return gAuxThreadCount;
}
