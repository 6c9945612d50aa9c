#ifndef FERROVAN_SEARCH_PLUGIN_H
#define FERROVAN_SEARCH_PLUGIN_H

// The plug-in's state and the work of its five exports, over a table of the
// library calls it uses (the exports bind the real library; tests a fake).

#include <chrono>
#include <cstdint>
#include <mutex>

#include "ferrovan.h"
#include "kestrix.h"
#include "search_thread.h"

namespace ferrovan {

struct KestrixCalls {
    int (*initialize2)(uint16_t udp_port);
    int (*deinitialize)(void);
    int (*search_start)(int total_ms, int interval_ms);
    int (*search_result)(ZoltSearchDeviceInfo *infos, int capacity, int mode);
    int (*search_stop)(void);
};

class SearchPlugin {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{1000};

    explicit SearchPlugin(const KestrixCalls &calls, std::chrono::milliseconds period = kPollPeriod);
    // Stops and waits for the search thread (unloading must not leave it running).
    ~SearchPlugin();
    SearchPlugin(const SearchPlugin &) = delete;
    SearchPlugin &operator=(const SearchPlugin &) = delete;

    void Init();
    void Uninit();
    int SearchStart(int total_ms, int interval_ms);
    int SearchStop();
    void SearchInfo(TSearchCallBack callback);

    bool HasThread();

private:
    const KestrixCalls calls_;
    const std::chrono::milliseconds period_;
    std::mutex mu_;  // the three fields below
    bool initialised_ = false;
    int32_t search_state_ = 0;
    SearchThread *thread_ = nullptr;
};

}  // namespace ferrovan

#endif
