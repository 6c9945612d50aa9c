#ifndef FERROVAN_SEARCH_THREAD_H
#define FERROVAN_SEARCH_THREAD_H

// The search thread: polls the library's device-search results once a period
// and hands each new record with a port to the host's callback.
//
// Each cycle: wait one period (a stop cuts it short), skip the poll while
// paused, fetch at most kBatch records new since the last poll, report them in
// order. A negative fetch answer (no search running) pauses the thread until
// Resume. A stop takes effect at the head of the next cycle.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ferrovan.h"
#include "kestrix.h"

namespace ferrovan {

// Same contract as ZOLT_Search_Device_Result.
using FetchResults = std::function<int(ZoltSearchDeviceInfo *infos, int capacity, int mode)>;

class SearchThread {
public:
    static constexpr int kBatch = 100;

    // Starts the thread at once, paused. Throws std::system_error when the
    // thread cannot be made.
    SearchThread(TSearchCallBack callback, FetchResults fetch, std::chrono::milliseconds period);
    // Stops the thread and waits for it.
    ~SearchThread();
    SearchThread(const SearchThread &) = delete;
    SearchThread &operator=(const SearchThread &) = delete;

    void Resume()
    {
        resumes_.fetch_add(1);
        paused_.store(false);
    }
    bool Paused() const { return paused_.load(); }

    // Asks the thread to stop and releases it: from another thread this waits
    // for the thread's end and deletes it; from the thread's own callback the
    // thread deletes itself when its run ends. Either way the caller must not
    // touch `t` again.
    static void StopAndRelease(SearchThread *t);

private:
    void Run();
    void Cycle();
    void RequestStop();

    const TSearchCallBack callback_;
    const FetchResults fetch_;
    const std::chrono::milliseconds period_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{true};
    std::atomic<unsigned> resumes_{0};  // a resume during a failing poll wins
    bool self_release_ = false;         // only touched on the search thread
    std::mutex wake_mu_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace ferrovan

#endif
