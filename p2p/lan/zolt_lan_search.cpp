// Blocking LAN searches and the filing of answers into the running searches.

#include <arpa/inet.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_device_search.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_state.h"

// The records are a fixed interface.
static_assert(sizeof(ZoltLanSearchInfo) == 42 && offsetof(ZoltLanSearchInfo, port) == 38, "layout");
static_assert(sizeof(ZoltLanSearchInfo2) == 174 && offsetof(ZoltLanSearchInfo2, DeviceName) == 40, "layout");
static_assert(sizeof(ZoltSearchDeviceInfo) == 180 && offsetof(ZoltSearchDeviceInfo, nNew) == 176, "layout");

namespace {

// The blocking search's target, published under gSessionLock and
// gDeviceSearchLock (in that order) for the receive thread to fill.
ZoltLanSearchInfo *gLanTarget1 = nullptr;
ZoltLanSearchInfo2 *gLanTarget2 = nullptr;
int gMaxSearchInfoArrayLen = 0;
int gLanDeviceNum = 0;
uint8_t gbOnlyDoSearchDevice = 0;
uint8_t gbSearchAll = 0;

// A record is the same device when UID, address text and port agree.
template <typename Rec>
bool sameRecord(const Rec &r, const char *uid, const char *ip, uint16_t port)
{
    return memcmp(r.UID, uid, 20) == 0 && strncmp(r.IP, ip, 15) == 0 && r.port == port;
}

template <typename Rec>
void fill(Rec &r, const char *uid, const char *ip, uint16_t port)
{
    memset(&r, 0, sizeof r);
    memcpy(r.UID, uid, 20);
    memcpy(r.IP, ip, 16);
    r.port = port;
}

void setTarget(ZoltLanSearchInfo *t1, ZoltLanSearchInfo2 *t2, int cap)
{
    ZoltLockGuard s(gSessionLock);
    ZoltLockGuard g(gDeviceSearchLock);
    gLanTarget1 = t1;
    gLanTarget2 = t2;
    gMaxSearchInfoArrayLen = cap;
    gLanDeviceNum = 0;
    gbOnlyDoSearchDevice = gbSearchAll = (t1 || t2) ? 1 : 0;
}

int takeCountAndClear()
{
    ZoltLockGuard s(gSessionLock);
    ZoltLockGuard g(gDeviceSearchLock);
    int n = gLanDeviceNum;
    gLanTarget1 = nullptr;
    gLanTarget2 = nullptr;
    gMaxSearchInfoArrayLen = 0;
    gLanDeviceNum = 0;
    gbOnlyDoSearchDevice = gbSearchAll = 0;
    return n;
}

int prepare(void *infos, size_t rec_size, int capacity, int total_ms)
{
    if (!infos || capacity < 1 || total_ms < 1) return ZOLT_ER_INVALID_ARGUMENT;
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r < 0) return r;
    memset(infos, 0, rec_size * (size_t)capacity);
    return 0;
}

void sleepMs(int ms) { usleep((useconds_t)ms * 1000); }

int blockingSearch(ZoltLanSearchInfo *t1, ZoltLanSearchInfo2 *t2, int capacity, int total_ms)
{
    setTarget(t1, t2, capacity);
    int rounds = (int)(((int64_t)total_ms + 49) / 50);
    for (int i = 0; i < rounds; ++i) {
        _ZOLT_Send_Search(1, nullptr, nullptr, 0, nullptr, (uint32_t)(i % 16));
        sleepMs(50);
    }
    return takeCountAndClear();
}

}  // namespace

int zolt_LanSearchCollecting(void)
{
    ZoltLockGuard g(gDeviceSearchLock);
    return gbOnlyDoSearchDevice || zolt_DeviceSearchListExists();
}

int zolt_LanBlockingSearchRunning(void)
{
    ZoltLockGuard g(gDeviceSearchLock);
    return gbOnlyDoSearchDevice;
}

void UpdateLanSearchInfoList(const char *uid, const sockaddr_in *src, const char *name)
{
    if (!uid || !src) return;
    char ip[17];
    zolt_AddrText(src, ip);
    uint16_t port = ntohs(src->sin_port);
    {
        ZoltLockGuard g(gDeviceSearchLock);
        if (gbOnlyDoSearchDevice && gLanDeviceNum < gMaxSearchInfoArrayLen) {
            bool dup = false;
            for (int i = 0; i < gLanDeviceNum && !dup; ++i)
                dup =
                    gLanTarget1 ? sameRecord(gLanTarget1[i], uid, ip, port) : sameRecord(gLanTarget2[i], uid, ip, port);
            if (!dup) {
                if (gLanTarget1) {
                    fill(gLanTarget1[gLanDeviceNum], uid, ip, port);
                } else {
                    ZoltLanSearchInfo2 &r = gLanTarget2[gLanDeviceNum];
                    fill(r, uid, ip, port);
                    if (name) strncpy(r.DeviceName, name, sizeof r.DeviceName - 1);
                }
                ++gLanDeviceNum;
            }
        }
    }
    zolt_DeviceSearchFile(uid, ip, port, name);
}

int ZOLT_Lan_Search(ZoltLanSearchInfo *infos, int capacity, int total_ms)
{
    int r = prepare(infos, sizeof *infos, capacity, total_ms);
    if (r < 0) return r;
    return blockingSearch(infos, nullptr, capacity, total_ms);
}

int ZOLT_Lan_Search2(ZoltLanSearchInfo2 *infos, int capacity, int total_ms)
{
    int r = prepare(infos, sizeof *infos, capacity, total_ms);
    if (r < 0) return r;
    return blockingSearch(nullptr, infos, capacity, total_ms);
}

int ZOLT_Lan_Search2_Ex(ZoltLanSearchInfo2 *infos, int capacity, int total_ms, int interval_ms)
{
    if (interval_ms < 1) return ZOLT_ER_INVALID_ARGUMENT;
    int r = prepare(infos, sizeof *infos, capacity, total_ms);
    if (r < 0) return r;
    setTarget(nullptr, infos, capacity);
    // Sends while the time left before the send is above the interval:
    // ceil(total / interval) sends, at least one.
    int64_t left = total_ms;
    do {
        _ZOLT_Send_Search(1, nullptr, nullptr, 0, nullptr, 0);
        sleepMs(interval_ms);
        left -= interval_ms;
    } while (left > 0);
    return takeCountAndClear();
}

void zolt_LanSendReset(void);

void zolt_LanSearchReset(void)
{
    takeCountAndClear();
    zolt_DeviceSearchReset();
    zolt_LanSendReset();
}
