#ifndef ZENTOA_SEARCH_TASK_H
#define ZENTOA_SEARCH_TASK_H

// A search that runs on a thread of its own for a window of time. Its
// receive waits end at the window's end or when Stop wakes them (an eventfd
// in every poll set); Wait returns when the thread has ended.

#include <poll.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cross_log.h"

namespace zentoa {

class SearchTask {
public:
    SearchTask();
    virtual ~SearchTask();
    SearchTask(const SearchTask &) = delete;
    SearchTask &operator=(const SearchTask &) = delete;

    // Starts the thread unless it runs; false when it could not start.
    bool Start(unsigned long windowMs);
    bool IsOver();
    // Waits until the thread has ended.
    void Wait();
    // Asks the thread to end and waits for it.
    void Stop();

protected:
    // The search itself, on the task's thread.
    virtual void Run() = 0;
    // Waits until one of fds is readable, the window ends or Stop is called:
    // the index of a readable descriptor, -1 at the window's end or a stop,
    // -2 when the wait failed.
    int WaitReadable(const std::vector<int> &fds);
    bool StopRequested();
    uint64_t startMs_ = 0;
    unsigned long windowMs_ = 0;

private:
    void Body();

    std::mutex lock_;
    std::condition_variable ended_;
    bool running_ = false;
    bool stopRequested_ = false;
    int wakeFd_ = -1;
    std::thread thread_;
};

// A search task that hands each answer to the caller's callback with the
// caller's value.
template <class Answer>
class AnswerTask : public SearchTask {
public:
    typedef void (*Callback)(Answer answer, void *user);

    // Starts unless it runs; false when the thread could not start.
    bool Start(Callback callback, unsigned long windowMs, void *user)
    {
        if (!IsOver()) return true;
        callback_ = callback;
        userValue_ = user;
        if (SearchTask::Start(windowMs)) return true;
        ZLOG_TRACE("create %s thread failed", name_);
        return false;
    }

protected:
    explicit AnswerTask(const char *name) : name_(name) {}
    void Report(const Answer &answer)
    {
        if (callback_ != nullptr) callback_(answer, userValue_);
    }

private:
    const char *name_;
    Callback callback_ = nullptr;
    void *userValue_ = nullptr;
};

}  // namespace zentoa

#endif
