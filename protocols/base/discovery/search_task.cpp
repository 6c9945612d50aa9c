/*
 * Runs a search on a thread of its own and can end it early. Start clears the stop flag, empties
 * the wake eventfd, notes the start time, marks the task running and launches Body. Body calls the
 * subclass's Run, then clears running_ and signals ended_. Stop sets the flag and writes the
 * eventfd so that a poll inside WaitReadable returns, then waits for the thread. Every flag is
 * read and written under lock_.
 */
#include "search_task.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "cross_util.h"

namespace zentoa {

// Nonblocking, so the drain read in Start returns at once when nothing is pending; if eventfd
// fails, the fd stays -1 and waits end only with the window.
SearchTask::SearchTask() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

SearchTask::~SearchTask()
{
    Stop();
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool SearchTask::Start(unsigned long windowMs)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (running_) return true;
    // A thread that ended but was never joined must be joined before thread_ is assigned again,
    // since assigning over a joinable std::thread terminates the program.
    if (thread_.joinable()) thread_.join();
    uint64_t drain;
    // Empties a wake left by an earlier Stop, which would otherwise end this window's first poll
    // at once.
    if (wakeFd_ >= 0) (void)!read(wakeFd_, &drain, sizeof drain);
    windowMs_ = windowMs;
    stopRequested_ = false;
    startMs_ = MonoMs();
    // Marked before the thread can end, so a task that ends at once is seen as over.
    running_ = true;
    try {
        thread_ = std::thread(&SearchTask::Body, this);
    } catch (...) {
        running_ = false;
        return false;
    }
    return true;
}

void SearchTask::Body()
{
    Run();
    std::lock_guard<std::mutex> hold(lock_);
    running_ = false;
    ended_.notify_all();
}

bool SearchTask::IsOver()
{
    std::lock_guard<std::mutex> hold(lock_);
    return !running_;
}

void SearchTask::Wait()
{
    std::unique_lock<std::mutex> hold(lock_);
    ended_.wait(hold, [this] { return !running_; });
    if (thread_.joinable()) thread_.join();
}

void SearchTask::Stop()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopRequested_ = true;
    }
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
    Wait();
}

bool SearchTask::StopRequested()
{
    std::lock_guard<std::mutex> hold(lock_);
    return stopRequested_;
}

int SearchTask::WaitReadable(const std::vector<int> &fds)
{
    std::vector<struct pollfd> set;
    for (int fd : fds) set.push_back({fd, POLLIN, 0});
    if (wakeFd_ >= 0) set.push_back({wakeFd_, POLLIN, 0});
    // Bounded by the window; EINTR only shortens a turn.
    for (int turn = 0; turn < 1000; ++turn) {
        if (StopRequested()) return -1;
        uint64_t elapsed = MonoMs() - startMs_;
        if (elapsed >= windowMs_) return -1;
        // Waits only for what is left of the window: a 1000 ms window that is 300 ms old polls for
        // 700 ms.
        int rc = poll(set.data(), static_cast<nfds_t>(set.size()), static_cast<int>(windowMs_ - elapsed));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        // Only the caller's descriptors are indexed; the eventfd sits last, so a wake from Stop
        // goes round the loop and ends at the StopRequested check.
        for (size_t i = 0; i < fds.size(); ++i) {
            if (set[i].revents & POLLNVAL) return -2;
            if (set[i].revents & (POLLIN | POLLERR)) return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace zentoa
