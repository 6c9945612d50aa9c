// Device queries of the HTTP routes: a recorder's channel count and the
// local-network device search.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <cjson/cJSON.h>

#include "AccountMatch.h"
#include "IOCtrlMessages.h"
#include "PelkClient.h"
#include "PelkDeviceApi.h"
#include "PelkRegistry.h"
#include "CLog.h"

namespace {

constexpr int kSearchCapacity = 100;
constexpr const char *kSearchFailure = "{\"Result\": -1}";

char *SearchFailure() { return strdup(kSearchFailure); }

}  // namespace

// Returns the channel count, or -1 when uid or password is null or any step fails. It first looks
// for a registry entry with a live session (sessionState 1) for the same account. Otherwise it
// opens a short-lived session: reserve a slot, connect, start an AV client, send the request, wait
// for the answer, then tear everything down.
int GetDeviceChannels(const char *uid, const char *user, const char *password)
{
    if (!uid || !password) return -1;
    // Stays -1 when no entry matches. A stored streamCount of 0 still counts as found, because the
    // test below is >= 0.
    int fromList = -1;
    g_listPelkLock.Lock();
    for (int i = 0; i < g_listPelkDevices.length(); ++i) {
        SPelkDev *dev = g_listPelkDevices.at(i);
        // Only for the account the device accepted; another asks the device.
        if (strcmp(dev->uid, uid) == 0 && dev->sessionState == 1 &&
            SameAccount(user, password, dev->user, dev->password)) {
            fromList = dev->streamCount;
            break;
        }
    }
    g_listPelkLock.Unlock();
    if (fromList >= 0) {
        ConsoleLog("getChlNumFromList = %d \n", fromList);
        return fromList;
    }

    const PelkDeviceApi &api = PelkApi();
    int ret = api.initialize();
    // Only 0 and -3 let the query go on; any other code ends it before a slot is reserved.
    if (ret != 0 && ret != -3) {
        ConsoleLog("ZOLTAPIs_Device exit...!!\n");
        return -1;
    }
    api.avInitialize(kPelkMaxChannels);
    // The reserved slot is handed to the connect; after a failed connect, this slot id is the only
    // one that may still need closing.
    int reserved = api.getSessionId();
    if (reserved < 0) {
        ConsoleLog("ZOLT_Get_Session error code [%d]\n", reserved);
        return -1;
    }
    int sid = api.connectByUid(uid, reserved);
    if (sid < 0) {
        // A failed connect has released its slot, except when it failed
        // before touching it; a negative id is never passed on.
        ConsoleLog("ZOLT_Get_Session error code [%d]\n", sid);
        if (PelkConnectLeftSlotReserved(sid)) api.sessionClose(reserved);
        return -1;
    }
    PelkLogSessionMode(sid, uid);

    // A null user is sent as an empty string; password is known to be non-null from the first
    // check.
    int av = api.clientStart(sid, user ? user : "", password, 10, 0);
    if (av < 0) {
        ConsoleLog("avClientStart failed[%d]\n", av);
        api.sessionClose(sid);
        return -1;
    }
    // The request carries no fields: a zeroed payload of the fixed empty-request size.
    uint8_t req[devwire::kEmptyRequestSize] = {};
    ret = api.sendIOCtrl(av, devwire::IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_REQ, reinterpret_cast<const char *>(req),
                         sizeof(req));
    if (ret < 0) {
        ConsoleLog("avSendIOCtrl:IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_REQ fail[%d]\n", ret);
        api.clientStop(av);
        api.sessionClose(sid);
        return -1;
    }
    char answer[devwire::kIOCtrlAnswerBufferSize];
    unsigned int type = 0;
    int n = api.recvIOCtrl(av, &type, answer, sizeof(answer), devwire::kChannelCountTimeoutMs);
    // count stays -1 on a timeout, a reply of another type, or a reply that does not decode. The
    // client and session are still stopped and closed below.
    int count = -1;
    devwire::SChannelCount cc;
    if (n >= 1 && type == devwire::IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_RESP &&
        devwire::decode(reinterpret_cast<const uint8_t *>(answer), static_cast<size_t>(n), cc) == 0)
        count = static_cast<int>(cc.channels);
    api.clientStop(av);
    api.sessionClose(sid);
    return count;
}

// Returns a heap string the caller frees. On success it is {"Result":{"num":n,"Devices":[...]}};
// when initialisation or the result read fails, it is the failure text. A result of 0 gives num 0
// and an empty Devices array.
char *searchPelkLanDev()
{
    const PelkDeviceApi &api = PelkApi();
    int ret = api.initialize();
    if (ret != 0 && ret != -3) {
        ConsoleLog("ZOLTAPIs_Device exit...!!\n");
        return SearchFailure();
    }
    api.searchStart(5000, 5000);
    // The fixed 3 s pause lets answers collect before the results are read once.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Freed at the end on both paths, before the search is stopped.
    PelkFoundDevice *found = new PelkFoundDevice[kSearchCapacity];
    int n = api.searchResult(found, kSearchCapacity);
    char *text = nullptr;
    if (n >= 0) {
        // A reported count of 130 becomes 100 entries and "num": 100, so the loop never reads past
        // the array.
        if (n > kSearchCapacity) n = kSearchCapacity;
        cJSON *root = cJSON_CreateObject();
        cJSON *result = cJSON_AddObjectToObject(root, "Result");
        cJSON_AddNumberToObject(result, "num", n);
        cJSON *devices = cJSON_AddArrayToObject(result, "Devices");
        for (int i = 0; i < n; ++i) {
            cJSON *d = cJSON_CreateObject();
            cJSON_AddStringToObject(d, "UID", found[i].uid);
            cJSON_AddStringToObject(d, "IP", found[i].ip);
            cJSON_AddNumberToObject(d, "port", found[i].port);
            cJSON_AddStringToObject(d, "DeviceName", found[i].name);
            cJSON_AddNumberToObject(d, "nNew", found[i].isNew);
            cJSON_AddItemToArray(devices, d);
        }
        text = cJSON_Print(root);
        cJSON_Delete(root);
    } else {
        text = SearchFailure();
    }
    delete[] found;
    api.searchStop();
    return text;
}
