/*
 * Fakes the library's device-search calls behind one mutex, so tests can drive SearchPlugin
 * without a network. Start needs an initialised, idle library and empties the list. Result returns
 * records still flagged new and clears their flags, so each device comes out once per search.
 * Stop, DeInitialize and any poll after the search has ended all empty the list. FakeCalls routes
 * the plug-in's call table through gFake, and Recorder collects the host callbacks, each stamped
 * with the poll count at the time it arrived.
 */
#ifndef FERROVAN_TEST_FAKE_LIBRARY_H
#define FERROVAN_TEST_FAKE_LIBRARY_H

// A stand-in for kestrix's background device search, with its answers and
// its flag handling, and a recorder for the host callback. One of each per
// test process; every wait is bounded.

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kestrix.h"
#include "search_plugin.h"

namespace fvtest {

struct FakeLibrary {
    std::mutex mu;
    bool initialised = false;
    // Set only during DeInitialize's sleep, so a poll arriving then is counted in
    // results_while_deinit.
    bool deinitialising = false;
    bool running = false;
    int init_calls = 0;
    int deinit_calls = 0;
    int result_calls = 0;
    int results_while_deinit = 0;  // polls that met a deinitialising library
    int not_running_answers = 0;   // polls answered -56
    std::vector<ZoltSearchDeviceInfo> list;
    // Called with mu released, with the poll's answer.
    std::function<void(int answer)> after_result;  // runs on the polling thread

    void Add(const std::string &uid, const std::string &ip, uint16_t port, const std::string &name)
    {
        ZoltSearchDeviceInfo r;
        // Zeroing first keeps a string that is shorter than its copy limit terminated.
        memset(&r, 0, sizeof r);
        strncpy(r.UID, uid.c_str(), 20);
        strncpy(r.IP, ip.c_str(), 16);
        r.port = port;
        strncpy(r.DeviceName, name.c_str(), sizeof r.DeviceName - 1);
        r.nNew = 1;
        std::lock_guard<std::mutex> l(mu);
        list.push_back(r);
    }
    // The search's total time is over: no longer running, the list stays.
    void EndSearch()
    {
        std::lock_guard<std::mutex> l(mu);
        running = false;
    }
    int ResultCalls()
    {
        std::lock_guard<std::mutex> l(mu);
        return result_calls;
    }
    int NotRunningAnswers()
    {
        std::lock_guard<std::mutex> l(mu);
        return not_running_answers;
    }

    int Initialize2(uint16_t)
    {
        std::lock_guard<std::mutex> l(mu);
        ++init_calls;
        // A repeated init is still counted but changes nothing.
        if (initialised) return -3;
        initialised = true;
        return 0;
    }
    int DeInitialize()
    {
        {
            std::lock_guard<std::mutex> l(mu);
            ++deinit_calls;
            if (!initialised) return -12;
            deinitialising = true;
            running = false;
            list.clear();
        }
        // The lock is dropped for the sleep, so a concurrent Result can get in and observe
        // deinitialising.
        usleep(20 * 1000);  // room for a stray poll to show up
        std::lock_guard<std::mutex> l(mu);
        deinitialising = false;
        initialised = false;
        return 0;
    }
    int Start(int total, int interval)
    {
        std::lock_guard<std::mutex> l(mu);
        if (!initialised) return -12;
        if (total < 0 || interval < 0) return -46;
        if (running) return -57;
        running = true;
        list.clear();
        return 0;
    }
    int Result(ZoltSearchDeviceInfo *infos, int capacity, int mode)
    {
        int r = ResultLocked(infos, capacity, mode);
        // Runs after ResultLocked's guard is released, so the hook may call ResultCalls or other
        // locked accessors without deadlocking.
        if (after_result) after_result(r);
        return r;
    }
    int ResultLocked(ZoltSearchDeviceInfo *infos, int capacity, int mode)
    {
        // Bad arguments are refused before locking, so they are not counted in result_calls.
        if (mode < 0 || mode > 1 || !infos || capacity < 1) return -46;
        std::lock_guard<std::mutex> l(mu);
        ++result_calls;
        if (deinitialising) ++results_while_deinit;
        if (!running) {
            ++not_running_answers;
            // Records left over from an ended search are dropped here and never delivered.
            list.clear();
            return -56;
        }
        int copied = 0;
        for (size_t i = 0; i < list.size() && copied < capacity; ++i) {
            // Mode 1 copies every record, mode 0 only new ones. Example: three new records and
            // capacity 2 copy the first two and clear their flags. The third keeps nNew 1 for the
            // next poll.
            if (mode == 1 || list[i].nNew == 1) infos[copied++] = list[i];
            list[i].nNew = 0;
        }
        return copied;
    }
    int Stop()
    {
        std::lock_guard<std::mutex> l(mu);
        // Answers -56 when no search is running, but clears in either case.
        int r = running ? 0 : -56;
        running = false;
        list.clear();
        return r;
    }
};

// Must be set before any call made through FakeCalls.
inline FakeLibrary *gFake = nullptr;

inline ferrovan::KestrixCalls FakeCalls()
{
    // The lambdas capture nothing, so they convert to the plain function pointers KestrixCalls
    // holds.
    return {[](uint16_t p) { return gFake->Initialize2(p); }, [] { return gFake->DeInitialize(); },
            [](int t, int i) { return gFake->Start(t, i); },
            [](ZoltSearchDeviceInfo *r, int c, int m) { return gFake->Result(r, c, m); }, [] { return gFake->Stop(); }};
}

struct Report {
    char tag;
    std::string uid, ip, name;
    int port, n_new;
    int poll;  // the fake's poll count when it came
};

// What the host callbacks saw; `hook` (when set) runs inside each callback.
struct Recorder {
    std::mutex mu;
    std::vector<Report> reports;
    std::function<void(const Report &)> hook;

    void Add(char tag, const char *uid, const char *ip, int port, const char *name, int n_new)
    {
        // The poll count is read before taking mu, and is 0 when no fake is set.
        Report r{tag, uid, ip, name, port, n_new, gFake ? gFake->ResultCalls() : 0};
        {
            std::lock_guard<std::mutex> l(mu);
            reports.push_back(r);
        }
        // Runs outside mu, so a hook may call Count or All.
        if (hook) hook(r);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(mu);
        return reports.size();
    }
    std::vector<Report> All()
    {
        std::lock_guard<std::mutex> l(mu);
        return reports;
    }
    bool WaitCount(size_t n, int timeout_ms = 20000)
    {
        // The timeout counts sleep time only, so the real wait can be longer. One more check is
        // made after the loop.
        for (int waited = 0; waited < timeout_ms; waited += 5) {
            if (Count() >= n) return true;
            usleep(5 * 1000);
        }
        return Count() >= n;
    }
};

inline Recorder *gRec = nullptr;

inline void CallbackA(const char *uid, const char *ip, int port, const char *name, int n_new)
{
    gRec->Add('A', uid, ip, port, name, n_new);
}
inline void CallbackB(const char *uid, const char *ip, int port, const char *name, int n_new)
{
    gRec->Add('B', uid, ip, port, name, n_new);
}

// Waits (bounded) until the fake has answered `n` more polls than `from`.
inline bool WaitPolls(int from, int n, int timeout_ms = 20000)
{
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (gFake->ResultCalls() >= from + n) return true;
        usleep(5 * 1000);
    }
    return false;
}

inline std::string Uid(int i)
{
    char b[32];
    // Example: Uid(7) is "FAKE0000000000000007", 20 characters.
    snprintf(b, sizeof b, "FAKE%016d", i);
    return b;
}

}  // namespace fvtest

#endif
