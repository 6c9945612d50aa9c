#ifndef PELK_DEADLINE_TASK_H
#define PELK_DEADLINE_TASK_H

// A task-manager entry that runs at the deadlines an engine answers rather
// than at a period of its own: made when a deadline first comes, moved to
// each new one, deleted when none is left. Its owner guards it with the
// lock the manager runs tasks under, and calls Arm from the callback with
// the engine's next deadline.

#include <stdint.h>

#include "pelk_taskmng.h"
#include "zolt_session_tasks.h"

class PelkDeadlineTask {
public:
    static const uint32_t kNone = 0xFFFFFFFFu;

    constexpr explicit PelkDeadlineTask(PelkTaskCallback cb) : cb_(cb) {}

    // Runs the callback at `due` (kNone: the entry goes). False when the
    // entry cannot be made.
    bool Arm(uint32_t due);
    // The run is this entry's (a deleted one may still be running).
    bool Owns(const PelkTaskEntry *task) const { return task && task == task_; }
    // The manager has dropped its tasks: forget the entry.
    void Forget() { task_ = nullptr; }

private:
    PelkTaskCallback cb_;
    PelkTaskEntry *task_ = nullptr;
};

// The same for an entry a session record keeps (`*task`, on the record's
// task list as `type`, so that the record's end deletes it with the list):
// made with `arg` when a deadline first comes, moved to each new one,
// deleted (and taken off the list) when none is left. Called with the lock
// the manager runs tasks under; false when the entry cannot be made.
bool pelk_ArmListedDeadline(PelkTaskEntry **task, ZoltSessionTaskList *list, int32_t type, PelkTaskCallback cb,
                            void *arg, uint32_t due);

#endif
