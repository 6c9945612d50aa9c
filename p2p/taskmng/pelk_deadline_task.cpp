/*
 * Arms task-manager entries to run at given deadlines: an entry is made on the first deadline,
 * moved with RunAt on each later one, and deleted on kNone.
 */
#include "pelk_deadline_task.h"

namespace {
// Never due by its period: every run is set with RunAt.
const uint32_t kNoPeriod = 0x7FFFFFFFu;
}  // namespace

bool PelkDeadlineTask::Arm(uint32_t due)
{
    if (due == kNone) {
        if (task_) pelk_TaskMng_Delete(task_);
        task_ = nullptr;
        return true;
    }
    // The entry is made only once and kept between deadlines; a failed creation leaves task_ null,
    // so the next Arm tries again.
    if (!task_) task_ = pelk_TaskMng_Create(kNoPeriod, 0, 0, cb_, nullptr);
    if (!task_) return false;
    pelk_TaskMng_RunAt(task_, due);
    return true;
}

bool pelk_ArmListedDeadline(PelkTaskEntry **task, ZoltSessionTaskList *list, int32_t type, PelkTaskCallback cb,
                            void *arg, uint32_t due)
{
    if (due == PelkDeadlineTask::kNone) {
        if (*task) SessionTaskDeleteNode(list, *task, 1);
        *task = nullptr;
        return true;
    }
    if (!*task) {
        *task = pelk_TaskMng_Create(kNoPeriod, 0, 0, cb, arg);
        if (!*task) return false;
        SessionTaskAddNode(list, type, *task);
    }
    pelk_TaskMng_RunAt(*task, due);
    return true;
}
