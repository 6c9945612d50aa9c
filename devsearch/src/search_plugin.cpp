#include "search_plugin.h"

#include <exception>

namespace ferrovan {

SearchPlugin::SearchPlugin(const KestrixCalls &calls, std::chrono::milliseconds period) : calls_(calls), period_(period)
{
}

SearchPlugin::~SearchPlugin()
{
    SearchThread *t;
    {
        std::lock_guard<std::mutex> l(mu_);
        t = thread_;
        thread_ = nullptr;
    }
    SearchThread::StopAndRelease(t);
}

void SearchPlugin::Init()
{
    std::lock_guard<std::mutex> l(mu_);
    if (!initialised_) {
        // A failure shows in the next search start (-12).
        calls_.initialize2(0);
        initialised_ = true;
    }
    search_state_ = -1;
}

void SearchPlugin::Uninit()
{
    SearchThread *t;
    bool deinit;
    {
        std::lock_guard<std::mutex> l(mu_);
        t = thread_;
        thread_ = nullptr;
        deinit = initialised_;
        // Cleared, so that a later init starts the library again.
        initialised_ = false;
        if (deinit) search_state_ = -1;
    }
    // The thread goes first: no poll may reach the library once its
    // deinitialisation has begun.
    SearchThread::StopAndRelease(t);
    if (deinit) calls_.deinitialize();
}

int SearchPlugin::SearchStart(int total_ms, int interval_ms)
{
    int r = calls_.search_start(total_ms, interval_ms);
    std::lock_guard<std::mutex> l(mu_);
    search_state_ = r;
    return r;
}

int SearchPlugin::SearchStop()
{
    // The thread is left alone: its next poll answers -56 and pauses it.
    return calls_.search_stop();
}

void SearchPlugin::SearchInfo(TSearchCallBack callback)
{
    std::lock_guard<std::mutex> l(mu_);
    if (search_state_ < 0 && !initialised_) return;
    if (!thread_) {
        try {
            thread_ = new SearchThread(callback, calls_.search_result, period_);
        } catch (const std::exception &) {
            // No thread: the host may call again.
            return;
        }
    }
    thread_->Resume();
}

bool SearchPlugin::HasThread()
{
    std::lock_guard<std::mutex> l(mu_);
    return thread_ != nullptr;
}

}  // namespace ferrovan
