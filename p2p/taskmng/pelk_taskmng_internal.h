#ifndef PELK_TASKMNG_INTERNAL_H
#define PELK_TASKMNG_INTERNAL_H

// State shared by the files of the socket and task manager. Everything here
// is read and written with the manager lock held.

#include <poll.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "pelk_bst.h"
#include "pelk_taskmng.h"

struct FdEntry {
    int32_t fd;  // key
    uint32_t kind;
    PelkSockCallback read_cb;
    PelkSockCallback write_cb;
    void *read_arg;
    void *write_arg;
    uint32_t flags;      // PELK_FD_READ | PELK_FD_WRITE | PELK_FD_CONNECT
    int32_t read_count;  // read callbacks since the last idle notice
    int poll_slot;       // index in poll_fds of the last set built, -1 when not in it
};

struct TCPEntry {
    int32_t fd;  // key; kept intact on delete so the tree stays ordered
    bool deleted;
    uint8_t *buffer;
    int32_t total;
    int32_t sent;
    uint32_t last_attempt;
    uint32_t period;
    uint32_t send_kind;  // 0 datagram on a connected socket, 1 stream
};

struct PelkTaskEntry {
    int32_t id;  // key
    uint32_t first_run;
    uint32_t last_run;  // 0: never ran, due at the next walk
    uint32_t lifetime;
    uint32_t period;
    uint16_t flag;
    PelkTaskCallback callback;
    void *arg;
    uint32_t born_walk;  // task walk during which it was created
    uint32_t due;        // the next run when has_due (pelk_TaskMng_RunAt), else by the period
    uint8_t has_due;
};

enum { kTcpSendPeriodMs = 20 };

// The manager's process-wide state: one object per library that holds a
// copy of the manager. Everything but the lock pointer is read and written
// with the manager lock held.
struct PelkMngState {
    // The lock the manager runs under: its owner's (pelk_SockTaskMng_UseLock)
    // or one of its own. Recursive.
    std::atomic<pthread_mutex_t *> lock{nullptr};
    // The lock used when the owner gives none.
    pthread_mutex_t own_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    // An eventfd that a stop, a new task or a new due time signals.
    int wake_fd = -1;

    // The manager thread, under the manager lock.
    bool started = false;
    bool running = false;
    pthread_t thread{};
    uint32_t passes = 0;  // waits taken

    // Guards the nodes of the sessions' task lists (taken inside the
    // manager lock, never around it).
    pthread_mutex_t session_task_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

    BstNode *fd_root = nullptr;
    // Descriptors watched in the current pass (poll, so any descriptor value
    // works). Slot 0 holds wake_fd while the thread runs.
    std::vector<struct pollfd> poll_fds;
    int32_t all_read_cb_counter = 0;
    int32_t fd_deleted = 0;
    int32_t fd_walk = 0;

    BstNode *task_root = nullptr;
    uint32_t task_id_num = 0;
    uint32_t task_walk_seq = 0;
    int32_t task_deleted = 0;
    int32_t task_walk = 0;

    BstNode *tcp_root = nullptr;
    int32_t tcp_deleted = 0;
    int32_t tcp_walk = 0;

    // What a walk that looks for the next wait gathers (under the lock):
    // the time it looks from, the nearest wait so far (-1 none), and the
    // queued sends it passed.
    uint32_t wait_now = 0;
    int task_wait_ms = -1;
    int tcp_wait_ms = -1;
    int tcp_queued = 0;
};

// Made on first use and never destroyed: the manager thread may still poll
// while the process exits (the service never deinitialises the library).
PelkMngState &pelk_Mng(void);

int Fd_Compare(const void *entry, int32_t key);
int Fd_IsDeleted(const void *entry);
int TCP_IsDeleted(const void *entry);
int Task_IsDeleted(const void *entry);

// Frees the marked entries of one of the state's trees unless a walk of it
// runs; skipped while another thread holds the manager lock.
void Mng_PurgeTree(BstNode *&root, const int32_t &walk, int32_t &deleted, BstIsDeleted is_deleted);

int TCP_RunAction(int mode);
int Task_RunAction(int mode);
// Milliseconds to the nearest due task and queued-send retry (-1 none).
int Task_NextWaitMs(uint32_t now);
int TCP_NextWaitMs(uint32_t now);
void TCP_PurgeFd(void);
// Marks the queued send of fd deleted, if any.
void TCP_DeleteFd(int fd);
uint32_t Task_GetNextID(void);
// How long the manager may wait from `now` before something is due: the
// nearest task run, the retry of a queued send, the idle notice after
// reads; -1 when nothing is.
int Mng_NextWaitMs(uint32_t now);

// Runs the connect completion of a socket entry (SO_ERROR to the write callback).
int FuncCnntCB(FdEntry *e);

void *pelk_SockTaskMng_Run(void *);
// Ends the manager's current wait, so that a new task, descriptor or queued
// send is taken into account at once rather than after the idle period.
void pelk_SockTaskMng_Wake(void);

// For tests: the wait the manager would take now (-1 none), how many
// waits it has taken, and how many stream sends wait in its queue.
int pelk_TaskMng_NextWaitMs(void);
uint32_t pelk_TaskMng_Passes(void);
int pelk_TaskMng_SendsQueued(void);

#endif
