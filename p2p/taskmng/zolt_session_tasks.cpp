// Per-session lists of periodic tasks. Nodes are unlinked under the
// session-task lock; tasks are deleted after it is released, because the
// task manager takes its own lock.

#include "zolt_session_tasks.h"

#include <pthread.h>
#include <stdlib.h>

#include "pelk_platform.h"

namespace {
pthread_mutex_t gSessionTaskLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}  // namespace

int SessionTaskAddNode(ZoltSessionTaskList *list, int32_t type, PelkTaskEntry *task)
{
    if (!list) return -1;
    ZoltSessionTaskNode *n = static_cast<ZoltSessionTaskNode *>(calloc(1, sizeof *n));
    if (!n) return -1;
    n->task = task;
    n->type = type;
    PelkLockGuard g(gSessionTaskLock);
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
    ZoltSessionTaskNode *found = nullptr;
    {
        PelkLockGuard g(gSessionTaskLock);
        ZoltSessionTaskNode *prev = nullptr;
        for (ZoltSessionTaskNode *n = list->first; n; prev = n, n = n->next) {
            if (n->task != task) continue;
            if (prev)
                prev->next = n->next;
            else
                list->first = n->next;
            if (list->last == n) list->last = prev;
            found = n;
            break;
        }
    }
    if (!found) return;
    if (delete_task && found->task) pelk_TaskMng_Delete(found->task);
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
    ZoltSessionTaskNode *removed = nullptr, *removed_last = nullptr;
    {
        PelkLockGuard g(gSessionTaskLock);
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
    ZoltSessionTaskNode *all;
    {
        PelkLockGuard g(gSessionTaskLock);
        all = list->first;
        list->first = list->last = nullptr;
    }
    deleteDetached(all);
}

void SessionTaskDumpNodes(ZoltSessionTaskList *) {}

bool SessionTaskHasNode(ZoltSessionTaskList *list, PelkTaskEntry *task)
{
    if (!list) return false;
    PelkLockGuard g(gSessionTaskLock);
    for (ZoltSessionTaskNode *n = list->first; n; n = n->next)
        if (n->task == task) return true;
    return false;
}
