// Per-session lists of periodic tasks. Nodes are unlinked under the
// session-task lock; tasks are deleted after it is released, because the
// task manager takes its own lock.
//
// A list that deletes its tasks is unlinked and its tasks ended under the
// manager's lock too, as one step between two walks: a task running in a
// walk finds itself still listed, or already ended. Were the list emptied
// during a walk, such a task would end itself as unlisted, the manager free
// it, and the list's delete then touch freed memory.

#include "zolt_session_tasks.h"

#include <pthread.h>
#include <stdlib.h>

#include "pelk_platform.h"
#include "pelk_taskmng_internal.h"

namespace {

pthread_mutex_t &listLock() { return pelk_Mng().session_task_lock; }

pthread_mutex_t &managerLock() { return *pelk_Mng().lock.load(); }

// Unlinks the node of `task`, if listed.
ZoltSessionTaskNode *unlinkNode(ZoltSessionTaskList *list, PelkTaskEntry *task)
{
    PelkLockGuard g(listLock());
    ZoltSessionTaskNode *prev = nullptr;
    for (ZoltSessionTaskNode *n = list->first; n; prev = n, n = n->next) {
        if (n->task != task) continue;
        if (prev)
            prev->next = n->next;
        else
            list->first = n->next;
        if (list->last == n) list->last = prev;
        return n;
    }
    return nullptr;
}

}  // namespace

int SessionTaskAddNode(ZoltSessionTaskList *list, int32_t type, PelkTaskEntry *task)
{
    if (!list) return -1;
    ZoltSessionTaskNode *n = static_cast<ZoltSessionTaskNode *>(calloc(1, sizeof *n));
    if (!n) return -1;
    n->task = task;
    n->type = type;
    PelkLockGuard g(listLock());
    if (list->last)
        list->last->next = n;
    else
        list->first = n;
    list->last = n;
    return 0;
}

void SessionTaskDeleteNode(ZoltSessionTaskList *list, PelkTaskEntry *task, int delete_task)
{
    if (!list) return;
    if (!delete_task) {
        // The caller ends the task, or the manager does on its last run.
        free(unlinkNode(list, task));
        return;
    }
    PelkLockGuard walks(managerLock());
    ZoltSessionTaskNode *found = unlinkNode(list, task);
    if (!found) return;
    if (found->task) pelk_TaskMng_Delete(found->task);
    free(found);
}

static void deleteDetached(ZoltSessionTaskNode *n)
{
    while (n) {
        ZoltSessionTaskNode *next = n->next;
        if (n->task) pelk_TaskMng_Delete(n->task);
        free(n);
        n = next;
    }
}

void SessionTaskCleanNodesWithType(ZoltSessionTaskList *list, int32_t type)
{
    if (!list) return;
    PelkLockGuard walks(managerLock());
    ZoltSessionTaskNode *removed = nullptr, *removed_last = nullptr;
    {
        PelkLockGuard g(listLock());
        ZoltSessionTaskNode *prev = nullptr, *n = list->first;
        while (n) {
            ZoltSessionTaskNode *next = n->next;
            if (n->type == type) {
                if (prev)
                    prev->next = next;
                else
                    list->first = next;
                if (list->last == n) list->last = prev;
                n->next = nullptr;
                if (removed_last)
                    removed_last->next = n;
                else
                    removed = n;
                removed_last = n;
            } else {
                prev = n;
            }
            n = next;
        }
    }
    deleteDetached(removed);
}

void SessionTaskCleanAllNodes(ZoltSessionTaskList *list)
{
    if (!list) return;
    PelkLockGuard walks(managerLock());
    ZoltSessionTaskNode *all;
    {
        PelkLockGuard g(listLock());
        all = list->first;
        list->first = list->last = nullptr;
    }
    deleteDetached(all);
}

void SessionTaskDumpNodes(ZoltSessionTaskList *) {}

bool SessionTaskHasNode(ZoltSessionTaskList *list, PelkTaskEntry *task)
{
    if (!list) return false;
    PelkLockGuard g(listLock());
    for (ZoltSessionTaskNode *n = list->first; n; n = n->next)
        if (n->task == task) return true;
    return false;
}
