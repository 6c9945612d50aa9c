#include "zolt_try_port.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_locks.h"
#include "zolt_punch.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

struct TryPortNode {
    uint32_t id;
    uint32_t step;
    sockaddr_in addrs[8];
    uint32_t base[8];
    char uid[20];
    uint32_t round_limit;
    ZoltRandomID identity;
    uint32_t mode;
    uint32_t rounds;
    uint32_t touched_ms;
    TryPortNode *next;
};

// Under gTryPortLock.
TryPortNode *gFirst = nullptr;
TryPortNode *gCurrent = nullptr;
int gCount = 0;
bool gSocketsOpened = false;
uint32_t gTryPortNodeID = 0;

// Start and end of the thread; gRunning is also read under gTryPortLock.
std::mutex gThreadLock;
bool gRunning = false;
std::mutex gSleepLock;
std::condition_variable gSleepCv;
bool gWake = false;

int addrCount(const TryPortNode &n)
{
    int k = 0;
    while (k < 8 && n.addrs[k].sin_addr.s_addr != 0) ++k;
    return k;
}

bool holds(const TryPortNode &n, const sockaddr_in &a)
{
    for (int k = 0; k < 8; ++k)
        if (n.addrs[k].sin_addr.s_addr == a.sin_addr.s_addr && n.addrs[k].sin_port == a.sin_port) return true;
    return false;
}

void unlink(TryPortNode *node, const char *why)
{
    TryPortNode **p = &gFirst;
    while (*p && *p != node) p = &(*p)->next;
    if (!*p) return;
    *p = node->next;
    if (gCurrent == node) gCurrent = node->next ? node->next : gFirst;
    --gCount;
    LogFile(0, "%s\n", why);
    delete node;
}

// Opens the 230 extra sockets (under gTryPortLock).
void openSockets()
{
    LogFile(0, "ZOLT_OpenTryPortSocket\n");
    for (int i = 0; i < ZOLT_TRY_PORT_PAIRS; ++i) {
        if (gTryPortSockets[i][0] < 0) {
            int fd = SetupSocket(0, ZOLT_SOCKET_P2P_KIND);
            if (fd < 0)
                LogFile(0, "Error: open try port socket failed!\n");
            else
                gTryPortSockets[i][0] = fd;
        }
        gTryPortSockets[i][1]++;
    }
    gSocketsOpened = true;
}

void releaseSockets()
{
    LogFile(0, "ZOLT_ReleaseTryUselessPortSocket\n");
    for (int i = 0; i < ZOLT_TRY_PORT_PAIRS; ++i) {
        int &fd = gTryPortSockets[i][0];
        if (fd < 0) continue;
        if (--gTryPortSockets[i][1] > 0) continue;
        zolt_PoolRemove(fd);
        close(fd);
        fd = -1;
        gTryPortSockets[i][1] = 0;
    }
    gSocketsOpened = false;
}

void setTtl(int fd, int ttl)
{
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
        LogFile(0, "  [SetupSocket] Set TTL failed  TTL:%d \n", ttl);
}

// Waits ms, or less when deinitialisation wakes the thread.
void pause(uint32_t ms)
{
    std::unique_lock<std::mutex> g(gSleepLock);
    gSleepCv.wait_for(g, std::chrono::milliseconds(ms), [] { return gWake; });
}

// One step of the current node; answers the pause that follows it.
uint32_t stepNode(TryPortNode &n)
{
    const int p2p = gP2PSocket.load();
    if (n.mode == ZOLT_TRY_PORT_GUESS) {
        for (int k = 0; k < addrCount(n); ++k) {
            sockaddr_in to = n.addrs[k];
            to.sin_port = htons(zolt_TryPortGuess(n.base[k], n.step, pelk_platform_rand));
            _ZOLT_Send_Knock_WithRandomID(p2p, &to, n.uid, &n.identity);
        }
        if (++n.step >= ZOLT_TRY_PORT_STEPS) {
            n.step = 0;
            if (n.rounds < 2 || (n.rounds & 1)) {
                for (int k = 0; k < 8; ++k) n.base[k] = ntohs(n.addrs[k].sin_port);
            } else {
                uint16_t r = zolt_TryPortRandomPort(pelk_platform_rand);
                for (uint32_t &b : n.base) b = r;
            }
            ++n.rounds;
        }
        return ZOLT_TRY_PORT_STEP_MS;
    }
    if (n.step >= (uint32_t)ZOLT_TRY_PORT_PAIRS) {
        n.step = 1;
        return ZOLT_TRY_PORT_SWEEP_PAUSE_MS;
    }
    int fd = gTryPortSockets[n.step][0];
    if (fd >= 0) {
        setTtl(fd, ZOLT_PASS_PORT_TTL);
        for (int k = 0; k < addrCount(n); ++k) _ZOLT_Send_Knock_WithRandomID(fd, &n.addrs[k], n.uid, &n.identity);
        setTtl(fd, ZOLT_DEFAULT_TTL);
    }
    ++n.step;
    return 1;
}

void *tryPortThread(void *)
{
    const char *tag = "[_ZOLT_thread_Try_Port]";
    LogFile(0, "%s try port thread started!\n", tag);
    pthread_mutex_lock(&gTryPortLock);
    // The decision to end and the clean-up share one hold of the lock, so a
    // node added meanwhile finds the thread either running or gone.
    while (gFirst && zolt_IsInitialized()) {
        if (!gCurrent) gCurrent = gFirst;
        TryPortNode *n = gCurrent;
        const uint32_t wait_ms = stepNode(*n);
        gCurrent = n->next ? n->next : gFirst;
        const uint32_t age = pelk_platform_NowMs() - n->touched_ms;
        const bool old = age > (uint32_t)ZOLT_TRY_PORT_NODE_AGE_MS;
        if (old || n->rounds >= n->round_limit) {
            LogFile(0, "try port end! Round : %d/%d Timeout : %d  \n", (int)n->rounds, (int)n->round_limit,
                    old ? 1 : 0);
            unlink(n, "RemoveTryPortNodeWithID");
        }
        pthread_mutex_unlock(&gTryPortLock);
        pause(wait_ms);
        pthread_mutex_lock(&gTryPortLock);
    }
    LogFile(0, "%s try port thread ended! node count =%d, init=%d\n", tag, gCount, (int)gInitState.load());
    while (gFirst) unlink(gFirst, "RemoveTryPortNodeWithID");
    gCurrent = nullptr;
    if (gSocketsOpened) releaseSockets();
    gRunning = false;
    pthread_mutex_unlock(&gTryPortLock);
    return nullptr;
}

}  // namespace

uint16_t zolt_TryPortRandomPort(int (*rnd)(void))
{
    // Computed in 64 bits: rand() x 65535 overflows 32.
    for (;;) {
        uint64_t r = (uint64_t)(uint32_t)rnd() * 65535u / 2147483647u;
        if (r >= 1025) return (uint16_t)r;
    }
}

uint16_t zolt_TryPortGuess(uint32_t base, uint32_t step, int (*rnd)(void))
{
    switch (step % 3) {
    case 0: return (uint16_t)(base + step / 3);
    case 1: return (uint16_t)(base - step / 3);
    default: return zolt_TryPortRandomPort(rnd);
    }
}

void AddTryPortNode(const ZoltRandomID *id, uint32_t round_limit, const sockaddr_in *addrs, int count, uint32_t mode,
                    const char *uid)
{
    if (!id || !addrs || count <= 0 || addrs[0].sin_port == 0) return;
    if (count > 8) count = 8;
    ZoltLockGuard g(gTryPortLock);
    for (TryPortNode *n = gFirst; n; n = n->next) {
        const bool by_identity = RandomIDCompare(&n->identity, id) != 0;
        const bool by_uid = uid && memcmp(n->uid, uid, 20) == 0;
        bool all = true;
        for (int i = 0; i < count && all; ++i) all = holds(*n, addrs[i]);
        if (!by_identity && !by_uid && !all) continue;
        if (by_identity || by_uid) {
            for (int i = 0; i < count; ++i) {
                if (holds(*n, addrs[i])) continue;
                memmove(&n->addrs[1], &n->addrs[0], sizeof n->addrs[0] * 7);
                memmove(&n->base[1], &n->base[0], sizeof n->base[0] * 7);
                n->addrs[0] = addrs[i];
                n->base[0] = ntohs(addrs[i].sin_port);
            }
            n->round_limit = n->rounds + round_limit;
        }
        if (mode == ZOLT_TRY_PORT_SOCKETS) n->round_limit += 1;
        n->touched_ms = pelk_platform_NowMs();
        return;
    }
    // Only the extra-socket mode sends from the extra sockets; port guessing
    // knocks from the P2P socket and opens none.
    if (mode == ZOLT_TRY_PORT_SOCKETS && !gSocketsOpened) openSockets();
    TryPortNode *n = new TryPortNode();
    if (id->kind == 1)
        RandomIDValueUpdate(&n->identity, 1, id->value & 0xFFFF, 0);
    else
        RandomIDValueUpdate(&n->identity, 0, id->value, id->value2);
    for (int i = 0; i < count; ++i) {
        n->addrs[i] = addrs[i];
        n->base[i] = ntohs(addrs[i].sin_port);
    }
    n->round_limit = round_limit;
    n->mode = mode;
    if (uid) memcpy(n->uid, uid, 20);
    n->id = gTryPortNodeID++;
    n->touched_ms = pelk_platform_NowMs();
    TryPortNode **tail = &gFirst;
    while (*tail) tail = &(*tail)->next;
    *tail = n;
    if (!gCurrent) gCurrent = n;
    ++gCount;
}

void zolt_StartTryPortThread(void)
{
    std::lock_guard<std::mutex> start(gThreadLock);
    {
        ZoltLockGuard g(gTryPortLock);
        if (gRunning) return;
    }
    // A thread that ended by itself is joined before the next one starts.
    if (gbTryPortThreadStarted) {
        pelk_platform_WaitForTaskExit(gTryPortThread);
        gbTryPortThreadStarted = false;
    }
    LogFile(0, "Create try port thread\n");
    {
        std::lock_guard<std::mutex> s(gSleepLock);
        gWake = false;
    }
    ZoltLockGuard g(gTryPortLock);
    // Marked running before it exists, so that a second punch cannot start
    // a second thread.
    gRunning = true;
    int status = 0;
    pthread_t t = pelk_platform_CreateTask(&status, tryPortThread, nullptr, 0);
    if (status != 0) {
        gRunning = false;
        return;
    }
    gTryPortThread = t;
    gbTryPortThreadStarted = true;
    LogFile(0, "*** Create try port thread OK ***\n");
}

void RefTryPortSkt(int sock)
{
    if (sock < 0 || sock == gP2PSocket.load()) return;
    ZoltLockGuard g(gTryPortLock);
    for (int i = 0; i < ZOLT_TRY_PORT_PAIRS; ++i)
        if (gTryPortSockets[i][0] == sock) gTryPortSockets[i][1]++;
}

void ReleaseTryPortNode(const ZoltSessionRecord *s)
{
    if (!s) return;
    ZoltLockGuard g(gTryPortLock);
    for (TryPortNode *n = gFirst; n; n = n->next) {
        if (!RandomIDCompare(&n->identity, &s->random_id)) continue;
        unlink(n, "RemoveTryPortNodeWithRandomID");
        return;
    }
}

void zolt_TryPortStop(void)
{
    std::lock_guard<std::mutex> start(gThreadLock);
    {
        std::lock_guard<std::mutex> s(gSleepLock);
        gWake = true;
    }
    gSleepCv.notify_all();
    if (gbTryPortThreadStarted) {
        pelk_platform_WaitForTaskExit(gTryPortThread);
        gbTryPortThreadStarted = false;
    }
    ZoltLockGuard g(gTryPortLock);
    while (gFirst) unlink(gFirst, "RemoveTryPortNodeWithID");
    gCurrent = nullptr;
    gSocketsOpened = false;
    gRunning = false;
}

int zolt_TryPortNodeCount(void)
{
    ZoltLockGuard g(gTryPortLock);
    return gCount;
}
