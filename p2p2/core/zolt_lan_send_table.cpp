// Delayed sends of searches and answers (repeats spread over a few 10-ms
// rounds, so that the answers of many devices do not meet), and the
// device's repeated answer to a client that asked to connect.

#include <stdio.h>
#include <string.h>

#include <vector>

#include "pelk_delayed_sends.h"
#include "pelk_taskmng.h"
#include "zolt_address.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

namespace {

enum { kEntries = 100, kMessageMax = ZOLT_HEADER_SIZE + 184, kRoundMs = 10 };

// A waiting send, as the table keeps it (zeroed first: equal requests are
// equal bytes).
struct DelayedSend {
    uint8_t msg[kMessageMax];
    int length;
    char host[ZOLT_ADDR_TEXT_MAX];  // empty: broadcast on the search port
    uint16_t port_n;
};
static_assert(sizeof(DelayedSend) <= PelkDelayedSends::kPayloadMax, "fits the table");

int SendLanSearchTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int);

// Under gSendLANSearchTaskLock; the task is made and deleted with
// gSessionLock taken first.
PelkDelayedSends gSendLANSearchTable(kEntries, kRoundMs, SendLanSearchTaskCB);

int SendLanSearchTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int)
{
    std::vector<PelkDelayedSends::Entry> due;
    {
        OzkLock l(gSendLANSearchTaskLock);
        gSendLANSearchTable.TakeDue(task, &due);
    }
    // Sent without the table's lock: a send may take its time.
    for (const PelkDelayedSends::Entry &d : due) {
        DelayedSend e;
        memcpy(&e, d.payload, sizeof e);
        if (e.host[0])
            zolt_SendP2P(e.msg, e.length, e.host, e.port_n);
        else
            zolt_BroadcastP2P(e.msg, e.length, htons(gSearchPort.load()));
    }
    return 0;
}

int LanSearchPrecheckRTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int expired)
{
    ZoltSessionGuard g;
    bool pre = false;
    ZoltSessionHead *h = zolt_HeadOfTask(task, &pre);
    if (!h) return 0;  // its record was released
    if (expired) {
        h->lan_search_state = -1;
        SessionTaskDeleteNode(&h->tasks, task, 0);
        if (pre && h->role == 1 && h->state == ZOLT_STATE_CONNECTING) _ReleasePreSession(h);
        return 0;
    }
    if (h->lan_search_state == ZOLT_LAN_CONNECTED) {
        SessionTaskDeleteNode(&h->tasks, task, 1);
        return 0;
    }
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port_n;
    if (zolt_AddrText(h->lan_addr, host, sizeof host, &port_n)) _ZOLT_Send_Search_R(host, port_n, &h->random_id, 1);
    return 0;
}

}  // namespace

void AddSendLANSearch(const uint8_t *msg, int length, const char *host, uint16_t port_n, int rounds)
{
    if (!msg || length < ZOLT_HEADER_SIZE || length > kMessageMax) return;
    DelayedSend e;
    memset(&e, 0, sizeof e);
    memcpy(e.msg, msg, (size_t)length);
    e.length = length;
    snprintf(e.host, sizeof e.host, "%s", host ? host : "");
    e.port_n = port_n;
    ZoltSessionGuard g;
    OzkLock l(gSendLANSearchTaskLock);
    gSendLANSearchTable.Add(&e, sizeof e, rounds, true);  // a request already waiting is not queued twice
}

void zolt_LanSendTableClear(void)
{
    ZoltSessionGuard g;
    OzkLock l(gSendLANSearchTaskLock);
    gSendLANSearchTable.Clear(true);
}

void AddLanSearchPrecheckRTask(int pre_session)
{
    ZoltSessionGuard g;
    if (!gPreSessionInfo || pre_session < 0 || pre_session >= ZOLT_PRE_SESSIONS) return;
    PelkTaskEntry *t = pelk_TaskMng_Create(100, 30000, 0, LanSearchPrecheckRTaskCB, nullptr);
    if (t && SessionTaskAddNode(&gPreSessionInfo[pre_session].tasks, ZOLT_TASK_LAN_SEARCH, t) != 0)
        pelk_TaskMng_Delete(t);
}
