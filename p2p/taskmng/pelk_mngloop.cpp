// The manager thread: waits on the registered sockets until the nearest
// task run (or queued-send retry) is due, then runs queued sends and due
// tasks, all under the manager lock. Nothing due, no wake-up.
//
// It waits with poll rather than select, so a descriptor of any value can be
// registered; an eventfd in the set lets a stop, a new task or a new due
// time end the wait at once.

#include <errno.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "pelk_taskmng_internal.h"

int g_WakeFd = -1;

namespace {
pthread_mutex_t g_OwnLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}  // namespace
std::atomic<pthread_mutex_t *> g_MngLock{&g_OwnLock};

namespace {

volatile bool g_SockTaskMngRunning = false;  // written and read under the manager lock
uint32_t g_Passes = 0;                       // waits taken, under the manager lock
bool g_TaskStarted = false;
pthread_t gTaskID;

void SleepMs(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {}
}

void DrainWake()
{
    uint64_t v;
    ssize_t r = read(g_WakeFd, &v, sizeof(v));
    (void)r;
}

}  // namespace

void pelk_SockTaskMng_Wake(void)
{
    if (g_WakeFd < 0) return;
    uint64_t one = 1;
    ssize_t w = write(g_WakeFd, &one, sizeof(one));
    (void)w;
}

int Mng_NextWaitMs(uint32_t now)
{
    int wait = Task_NextWaitMs(now);
    const int tcp = TCP_NextWaitMs(now);
    if (tcp >= 0 && (wait < 0 || tcp < wait)) wait = tcp;
    // After reads, the idle notice comes once the sockets have been quiet
    // for a moment.
    if (g_nAllReadCBCounter > 0 && (wait < 0 || wait > kTcpSendPeriodMs)) wait = kTcpSendPeriodMs;
    return wait;
}

int pelk_TaskMng_NextWaitMs(void)
{
    PelkLockGuard lock(*g_MngLock.load());
    return Mng_NextWaitMs(pelk_platform_NowMs());
}

uint32_t pelk_TaskMng_Passes(void)
{
    PelkLockGuard lock(*g_MngLock.load());
    return g_Passes;
}

void *pelk_SockTaskMng_Run(void *)
{
    std::vector<struct pollfd> fds;
    for (;;) {
        int wait_ms;
        pthread_mutex_lock(g_MngLock.load());
        Fd_RunAction(1);
        fds = g_PollFds;
        wait_ms = Mng_NextWaitMs(pelk_platform_NowMs());
        ++g_Passes;
        pthread_mutex_unlock(g_MngLock.load());

        int ready = poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno != EINTR) SleepMs(kTcpSendPeriodMs);

        pthread_mutex_lock(g_MngLock.load());
        // A wake only ends the wait: the pass below takes the new task or
        // descriptor into account.
        const bool timed_out = ready == 0;
        if (ready > 0 && !fds.empty() && fds[0].fd == g_WakeFd && (fds[0].revents & POLLIN)) {
            DrainWake();
            --ready;
        }
        if (ready > 0) {
            for (size_t i = 0; i < fds.size() && i < g_PollFds.size(); ++i)
                if (g_PollFds[i].fd == fds[i].fd) g_PollFds[i].revents = fds[i].revents;
            Fd_RunAction(3);
        } else if (timed_out && g_nAllReadCBCounter > 0) {
            Fd_RunAction(4);
            g_nAllReadCBCounter = 0;
        }
        if (!g_SockTaskMngRunning) {
            pthread_mutex_unlock(g_MngLock.load());
            break;
        }
        if (TCPRoot) {
            TCP_RunAction(2);
            TCP_PurgeFd();
        }
        if (TaskRoot) {
            Task_RunAction(2);
            pelk_TaskMng_Purge();
        }
        bool running = g_SockTaskMngRunning;
        pthread_mutex_unlock(g_MngLock.load());
        if (!running) break;
    }
    return nullptr;
}

int pelk_SockTaskMng_UseLock(pthread_mutex_t *lock)
{
    PelkLockGuard own(*g_MngLock.load());
    if (g_TaskStarted) return lock == g_MngLock.load() ? 0 : -1;
    g_MngLock = lock ? lock : &g_OwnLock;
    return 0;
}

int pelk_SockTaskMng_Init(void)
{
    PelkLockGuard lock(*g_MngLock.load());
    if (g_TaskStarted) return 0;
    if (g_WakeFd < 0) g_WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_SockTaskMngRunning = true;
    int status = 0;
    pthread_t t = pelk_platform_CreateTask(&status, pelk_SockTaskMng_Run, nullptr, 0);
    if (status != 0) {
        g_SockTaskMngRunning = false;
        pelk_platform_Log(0, "[pelk_SockTaskMng_Init] manager thread not started\n");
        return -2;
    }
    gTaskID = t;
    g_TaskStarted = true;
    return 0;
}

void pelk_SockTaskMng_DeInit(void)
{
    bool join = false, detach = false;
    pthread_t t{};
    {
        PelkLockGuard lock(*g_MngLock.load());
        g_SockTaskMngRunning = false;
        if (g_TaskStarted) {
            g_TaskStarted = false;
            t = gTaskID;
            // A task callback that stops the manager cannot wait for itself.
            join = !pthread_equal(t, pthread_self());
            detach = !join;
            pelk_SockTaskMng_Wake();
        }
    }
    if (join)
        pelk_platform_WaitForTaskExit(t);
    else if (detach)
        pthread_detach(t);
    {
        PelkLockGuard lock(*g_MngLock.load());
        Fd_RunAction(2);
        Task_RunAction(1);
        pelk_TaskMng_Purge();
        TCP_RunAction(1);
        TCP_PurgeFd();
        if (g_WakeFd >= 0) DrainWake();  // for a later start
    }
}
