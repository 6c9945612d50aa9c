#ifndef ZOLT_SESSION_TASKS_H
#define ZOLT_SESSION_TASKS_H

// Per-session lists of periodic tasks. The lists share one lock of this
// module; a task is deleted only after that lock is released, because the
// task manager takes its own lock.

#include <stdint.h>

#include "pelk_taskmng.h"

// Per-session list of periodic tasks.
struct ZoltSessionTaskNode {
    PelkTaskEntry *task;
    int32_t type;
    ZoltSessionTaskNode *next;
};
struct ZoltSessionTaskList {
    ZoltSessionTaskNode *first;
    ZoltSessionTaskNode *last;
};

int SessionTaskAddNode(ZoltSessionTaskList *list, int32_t type, PelkTaskEntry *task);
void SessionTaskDeleteNode(ZoltSessionTaskList *list, PelkTaskEntry *task, int delete_task);
void SessionTaskCleanNodesWithType(ZoltSessionTaskList *list, int32_t type);
void SessionTaskCleanAllNodes(ZoltSessionTaskList *list);
void SessionTaskDumpNodes(ZoltSessionTaskList *list);
// True while `task` is on the list.
bool SessionTaskHasNode(ZoltSessionTaskList *list, PelkTaskEntry *task);

#endif
