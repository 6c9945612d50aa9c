#include "search_thread.h"

#include <memory>
#include <new>

namespace ferrovan {

SearchThread::SearchThread(TSearchCallBack callback, FetchResults fetch, std::chrono::milliseconds period)
    : callback_(callback), fetch_(std::move(fetch)), period_(period)
{
    thread_ = std::thread(&SearchThread::Run, this);
}

SearchThread::~SearchThread()
{
    RequestStop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void SearchThread::RequestStop()
{
    {
        std::lock_guard<std::mutex> l(wake_mu_);
        stop_.store(true);
    }
    wake_.notify_all();
}

void SearchThread::StopAndRelease(SearchThread *t)
{
    if (!t) return;
    if (t->thread_.get_id() == std::this_thread::get_id()) {
        // Called from the callback: the run routine frees the object once the
        // current cycle is over.
        t->RequestStop();
        t->self_release_ = true;
        t->thread_.detach();
        return;
    }
    delete t;
}

void SearchThread::Run()
{
    while (!stop_.load()) {
        try {
            Cycle();
        } catch (...) {
            // A failed allocation or a throwing callback ends this cycle only.
        }
    }
    if (self_release_) delete this;
}

void SearchThread::Cycle()
{
    {
        std::unique_lock<std::mutex> l(wake_mu_);
        wake_.wait_for(l, period_, [this] { return stop_.load(); });
    }
    if (stop_.load() || paused_.load()) return;

    std::unique_ptr<ZoltSearchDeviceInfo[]> recs(new (std::nothrow) ZoltSearchDeviceInfo[kBatch]());
    if (!recs) return;
    unsigned resumes = resumes_.load();
    int n = fetch_(recs.get(), kBatch, 0);
    if (n < 0) {
        // A host that started a new search and resumed the thread while this
        // poll ran must not be left paused.
        paused_.store(true);
        if (resumes_.load() != resumes) paused_.store(false);
        return;
    }
    if (n > kBatch) n = kBatch;
    for (int i = 0; i < n; ++i) {
        ZoltSearchDeviceInfo &r = recs[i];
        if (!callback_ || r.port == 0) continue;
        // The fields are ours now; keep each string inside its field.
        r.UID[sizeof r.UID - 1] = '\0';
        r.IP[sizeof r.IP - 1] = '\0';
        r.DeviceName[sizeof r.DeviceName - 1] = '\0';
        callback_(r.UID, r.IP, static_cast<int>(r.port), r.DeviceName, static_cast<int>(r.nNew));
    }
}

}  // namespace ferrovan
