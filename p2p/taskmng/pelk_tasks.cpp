// Periodic tasks: creation, deletion, the run action and the manager's next
// wait.

#include <stdlib.h>

#include "pelk_taskmng_internal.h"

// A task counts as deleted once its callback is cleared; its node stays until a purge.
int Task_IsDeleted(const void *entry) { return static_cast<const PelkTaskEntry *>(entry)->callback == nullptr; }

namespace {

// Each call adds to task_deleted, so every caller first checks that the callback is still set.
void MarkDeleted(PelkTaskEntry *t)
{
    t->callback = nullptr;
    t->arg = nullptr;
    ++pelk_Mng().task_deleted;
}

// Returns 0 when the task is not run, 1 after a run, and -1 when the callback returned a negative
// value.
int RunTask(PelkTaskEntry *t)
{
    // Created by a callback of this very walk: its first run is the next walk.
    if (t->born_walk == pelk_Mng().task_walk_seq) return 0;
    uint32_t now = pelk_platform_NowMs();
    if (t->has_due) {
        // The signed difference stays right across clock wrap: due 0xFFFFFFF0 and now 0x10 give
        // 0x20, so the task is due.
        if ((int32_t)(now - t->due) < 0) return 0;
        t->has_due = 0;
    } else if (t->last_run != 0 && now >= t->last_run && now - t->last_run < t->period) {
        return 0;
    }
    t->last_run = now;
    // first_run stays nonzero once set, since 0 means not started; a clock behind it restarts the
    // lifetime count.
    if (t->first_run == 0 || t->first_run > now) t->first_run = now ? now : 1;
    // With lifetime 1000 and first_run 5000, now 5999 runs normally and 6000 is expired. A
    // lifetime of 0 wraps to the maximum, so that task never expires.
    int expired = (now - t->first_run <= t->lifetime - 1u) ? 0 : 1;
    int r = t->callback(t, t->period, t->flag, t->arg, expired);
    // The callback may have deleted the task already; the check keeps it from being counted twice.
    if (expired && t->callback) MarkDeleted(t);
    return r < 0 ? -1 : 1;
}

// Milliseconds from `now` to the task's next run (0: due).
uint32_t TaskWait(const PelkTaskEntry *t, uint32_t now)
{
    // A task created during the current walk counts as due now.
    if (t->born_walk == pelk_Mng().task_walk_seq) return 0;
    uint32_t due;
    if (t->has_due)
        due = t->due;
    else if (t->last_run == 0 || now < t->last_run)
        return 0;
    else
        due = t->last_run + t->period;
    // An overdue task gives 0.
    return (int32_t)(due - now) > 0 ? due - now : 0;
}

int Task_RootAction(BstNode *node, int mode)
{
    PelkTaskEntry *t = static_cast<PelkTaskEntry *>(node->entry);
    if (t->callback == nullptr) return 0;
    switch (mode) {
    case 1: MarkDeleted(t); return 0;
    case 2: return RunTask(t);
    case 3: {
        PelkMngState &m = pelk_Mng();
        const uint32_t w = TaskWait(t, m.wait_now);
        // Keeps the minimum over all live tasks, capped at 0x7FFFFFFF so that it fits an int.
        if (m.task_wait_ms < 0 || w < (uint32_t)m.task_wait_ms)
            m.task_wait_ms = (int)(w > 0x7FFFFFFFu ? 0x7FFFFFFFu : w);
        return 0;
    }
    default: return 0;
    }
}

}  // namespace

// Euclid's algorithm: for a 12 and b 18, (12,18) becomes (18,12), then (12,6), then (6,0), giving
// 6. gcd(0,0) is 0.
uint32_t pelk_gcd(uint32_t a, uint32_t b)
{
    while (b != 0) {
        uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

int Task_RunAction(int mode)
{
    PelkMngState &m = pelk_Mng();
    PelkLockGuard lock(*m.lock.load());
    // Only run walks advance the sequence, so born_walk is compared against run walks alone.
    if (mode == 2) ++m.task_walk_seq;
    ++m.task_walk;
    int n = pelk_bst_walkpre(m.task_root, Task_RootAction, mode);
    --m.task_walk;
    return n;
}

int Task_NextWaitMs(uint32_t now)
{
    PelkMngState &m = pelk_Mng();
    PelkLockGuard lock(*m.lock.load());
    m.task_wait_ms = -1;
    m.wait_now = now;
    Task_RunAction(3);
    return m.task_wait_ms;
}

uint32_t Task_GetNextID(void)
{
    PelkMngState &m = pelk_Mng();
    // Returns the smallest id from 1 to task_id_num + 1 that is not in the tree; past 0xFFFFFFFD
    // it returns 1 without searching.
    if (m.task_id_num > 0xFFFFFFFDu) return 1;
    for (uint32_t id = 1; id <= m.task_id_num + 1; ++id) {
        if (*pelk_bst_search(&m.task_root, Fd_Compare, static_cast<int32_t>(id)) == nullptr) return id;
    }
    return 1;
}

PelkTaskEntry *pelk_TaskMng_Create(uint32_t period, uint32_t lifetime, uint16_t flag, PelkTaskCallback cb, void *arg)
{
    if (cb == nullptr) return nullptr;
    // Marked tasks are freed first so that their ids can be reused.
    pelk_TaskMng_Purge();
    PelkMngState &m = pelk_Mng();
    PelkLockGuard lock(*m.lock.load());
    PelkTaskEntry *t = static_cast<PelkTaskEntry *>(calloc(1, sizeof(PelkTaskEntry)));
    if (t == nullptr) return nullptr;
    t->id = static_cast<int32_t>(Task_GetNextID());
    t->lifetime = lifetime;
    t->period = period;
    t->flag = flag;
    t->callback = cb;
    t->arg = arg;
    // Only a walk running now has this number; the next one counts up.
    t->born_walk = m.task_walk > 0 ? m.task_walk_seq : m.task_walk_seq - 1;
    BstNode *node = pelk_bst_insert(&m.task_root, Fd_Compare, t);
    // A node that holds another entry means the id was already taken, so the new task is dropped.
    if (node == nullptr || node->entry != t) {
        free(t);
        return nullptr;
    }
    ++m.task_id_num;
    pelk_SockTaskMng_Wake();  // due at the next walk, not after the idle wait
    return t;
}

int pelk_TaskMng_Delete(PelkTaskEntry *task)
{
    int r = 0;
    if (task == nullptr) return 0;
    {
        PelkLockGuard lock(*pelk_Mng().lock.load());
        // Deleting the same task again returns 0.
        if (task->callback) {
            MarkDeleted(task);
            r = 1;
        }
    }
    pelk_TaskMng_Purge();
    return r;
}

int pelk_TaskMng_Delete_Now(PelkTaskEntry *task) { return pelk_TaskMng_Delete(task); }

int pelk_TaskMng_ResetTimeCounter(PelkTaskEntry *task)
{
    if (task == nullptr) return 0;
    PelkLockGuard lock(*pelk_Mng().lock.load());
    // last_run 0 makes the task due at the next walk; first_run is kept, so its lifetime keeps
    // counting.
    task->last_run = 0;
    return 1;
}

int pelk_TaskMng_RunAt(PelkTaskEntry *task, uint32_t due_ms)
{
    if (task == nullptr) return 0;
    PelkLockGuard lock(*pelk_Mng().lock.load());
    if (task->callback == nullptr) return 0;
    task->due = due_ms;
    task->has_due = 1;
    pelk_SockTaskMng_Wake();  // the manager's wait may have to be shorter
    return 1;
}

int pelk_TaskMng_FirstRunAfterPeriod(PelkTaskEntry *task)
{
    if (task == nullptr) return 0;
    PelkLockGuard lock(*pelk_Mng().lock.load());
    uint32_t now = pelk_platform_NowMs();
    // 0 means the task never ran, so a clock reading of 0 is stored as 1.
    task->last_run = now ? now : 1;
    if (task->first_run == 0) task->first_run = task->last_run;
    return 1;
}

void pelk_TaskMng_Purge(void)
{
    PelkMngState &m = pelk_Mng();
    Mng_PurgeTree(m.task_root, m.task_walk, m.task_deleted, Task_IsDeleted);
}
