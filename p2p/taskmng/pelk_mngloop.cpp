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

namespace {

PelkMngState *MakeState()
{
    PelkMngState *m = new PelkMngState();
    m->lock = &m->own_lock;
    return m;
}

void SleepMs(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {}
}

void DrainWake(int fd)
{
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof(v));
    (void)r;
}

}  // namespace

PelkMngState &pelk_Mng(void)
{
    static PelkMngState *const state = MakeState();
    return *state;
}

void pelk_SockTaskMng_Wake(void)
{
    const int fd = pelk_Mng().wake_fd;
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t w = write(fd, &one, sizeof(one));
    (void)w;
}

void Mng_PurgeTree(BstNode *&root, const int32_t &walk, int32_t &deleted, BstIsDeleted is_deleted)
{
    pthread_mutex_t *lock = pelk_Mng().lock.load();
    if (pthread_mutex_trylock(lock) != 0) return;
    if (walk <= 0 && deleted >= 1) {
        if (pelk_bst_walk_purge(&root, is_deleted) > 0) deleted = 0;
    }
    pthread_mutex_unlock(lock);
}

int Mng_NextWaitMs(uint32_t now)
{
    int wait = Task_NextWaitMs(now);
    const int tcp = TCP_NextWaitMs(now);
    if (tcp >= 0 && (wait < 0 || tcp < wait)) wait = tcp;
    // After reads, the idle notice comes once the sockets have been quiet
    // for a moment.
    if (pelk_Mng().all_read_cb_counter > 0 && (wait < 0 || wait > kTcpSendPeriodMs)) wait = kTcpSendPeriodMs;
    return wait;
}

int pelk_TaskMng_NextWaitMs(void)
{
    PelkLockGuard lock(*pelk_Mng().lock.load());
    return Mng_NextWaitMs(pelk_platform_NowMs());
}

uint32_t pelk_TaskMng_Passes(void)
{
    PelkLockGuard lock(*pelk_Mng().lock.load());
    return pelk_Mng().passes;
}

void *pelk_SockTaskMng_Run(void *)
{
    PelkMngState &m = pelk_Mng();
    std::vector<struct pollfd> fds;
    for (;;) {
        int wait_ms;
        pthread_mutex_lock(m.lock.load());
        Fd_RunAction(1);
        fds = m.poll_fds;
        wait_ms = Mng_NextWaitMs(pelk_platform_NowMs());
        ++m.passes;
        pthread_mutex_unlock(m.lock.load());

        int ready = poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno != EINTR) SleepMs(kTcpSendPeriodMs);

        pthread_mutex_lock(m.lock.load());
        // A wake only ends the wait: the pass below takes the new task or
        // descriptor into account.
        const bool timed_out = ready == 0;
        if (ready > 0 && !fds.empty() && fds[0].fd == m.wake_fd && (fds[0].revents & POLLIN)) {
            DrainWake(m.wake_fd);
            --ready;
        }
        if (ready > 0) {
            for (size_t i = 0; i < fds.size() && i < m.poll_fds.size(); ++i)
                if (m.poll_fds[i].fd == fds[i].fd) m.poll_fds[i].revents = fds[i].revents;
            Fd_RunAction(3);
        } else if (timed_out && m.all_read_cb_counter > 0) {
            Fd_RunAction(4);
            m.all_read_cb_counter = 0;
        }
        if (!m.running) {
            pthread_mutex_unlock(m.lock.load());
            break;
        }
        if (m.tcp_root) {
            TCP_RunAction(2);
            TCP_PurgeFd();
        }
        if (m.task_root) {
            Task_RunAction(2);
            pelk_TaskMng_Purge();
        }
        bool running = m.running;
        pthread_mutex_unlock(m.lock.load());
        if (!running) break;
    }
    return nullptr;
}

int pelk_SockTaskMng_UseLock(pthread_mutex_t *lock)
{
    PelkMngState &m = pelk_Mng();
    PelkLockGuard own(*m.lock.load());
    if (m.started) return lock == m.lock.load() ? 0 : -1;
    m.lock = lock ? lock : &m.own_lock;
    return 0;
}

int pelk_SockTaskMng_Init(void)
{
    PelkMngState &m = pelk_Mng();
    PelkLockGuard lock(*m.lock.load());
    if (m.started) return 0;
    if (m.wake_fd < 0) m.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m.running = true;
    int status = 0;
    pthread_t t = pelk_platform_CreateTask(&status, pelk_SockTaskMng_Run, nullptr, 0);
    if (status != 0) {
        m.running = false;
        pelk_platform_Log(0, "[pelk_SockTaskMng_Init] manager thread not started\n");
        return -2;
    }
    m.thread = t;
    m.started = true;
    return 0;
}

void pelk_SockTaskMng_DeInit(void)
{
    PelkMngState &m = pelk_Mng();
    bool join = false, detach = false;
    pthread_t t{};
    {
        PelkLockGuard lock(*m.lock.load());
        m.running = false;
        if (m.started) {
            m.started = false;
            t = m.thread;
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
        PelkLockGuard lock(*m.lock.load());
        Fd_RunAction(2);
        Task_RunAction(1);
        pelk_TaskMng_Purge();
        TCP_RunAction(1);
        TCP_PurgeFd();
        if (m.wake_fd >= 0) DrainWake(m.wake_fd);  // for a later start
    }
}
