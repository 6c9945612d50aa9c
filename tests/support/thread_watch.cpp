#include "thread_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace cms {
namespace test {

namespace {

// A look every millisecond of the watcher's time, for ten minutes at most.
constexpr int kStepUs = 1000;
constexpr long kMaxRounds = 600000;

// The small text file at path (a /proc entry), without its last newline.
bool ReadSmall(const std::string &path, char *buf, size_t size)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    if (buf[n - 1] == '\n') buf[n - 1] = '\0';
    return true;
}

bool TimerSleep(long nr)
{
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep) return true;
#endif
    return nr == SYS_clock_nanosleep;
}

}  // namespace

TimerSleepWatch::TimerSleepWatch(pid_t pid, std::vector<std::string> names) : pid_(pid), names_(std::move(names))
{
    thread_ = std::thread([this] { run(); });
}

TimerSleepWatch::~TimerSleepWatch() { Stop(); }

std::vector<std::string> TimerSleepWatch::Stop()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    return std::vector<std::string>(asleep_.begin(), asleep_.end());
}

void TimerSleepWatch::run()
{
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    char comm[64], call[256];
    for (long round = 0; round < kMaxRounds && !stop_; ++round) {
        DIR *d = opendir(tasks.c_str());
        if (!d) return;  // the process is gone
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string task = tasks + "/" + e->d_name;
            if (!ReadSmall(task + "/comm", comm, sizeof comm)) continue;
            bool named = false;
            for (const std::string &n : names_) named = named || n == comm;
            // "running", or the call's number and arguments; "-1 ..." when
            // blocked outside a call.
            if (!named || !ReadSmall(task + "/syscall", call, sizeof call)) continue;
            ++looks_;
            char *end = nullptr;
            long nr = strtol(call, &end, 10);
            if (end != call && TimerSleep(nr)) {
                std::lock_guard<std::mutex> g(lock_);
                asleep_.insert(std::string(comm) + "/" + e->d_name);
            }
        }
        closedir(d);
        usleep(kStepUs);
    }
}

bool AllThreadsStopped(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d) return false;
    char stat[512];
    int stopped = 0;
    bool running = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // The state follows the name, which may hold ')' itself.
        const char *nameEnd =
            ReadSmall(tasks + "/" + e->d_name + "/stat", stat, sizeof stat) ? strrchr(stat, ')') : nullptr;
        if (nameEnd == nullptr || nameEnd[1] == '\0' || nameEnd[2] == '\0') continue;  // a thread that ended meanwhile
        if (nameEnd[2] != 'T') {
            running = true;
            break;
        }
        ++stopped;
    }
    closedir(d);
    return stopped > 0 && !running;
}

bool WaitUntilBlocked(pid_t tid, int ms)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char call[256];
    int inRow = 0;  // two looks in a row: not a lock taken on the way in
    do {
        // "running", "-1 ..." (blocked outside a call) or the call's number.
        const bool blocked = ReadSmall(path, call, sizeof call) && call[0] >= '0' && call[0] <= '9';
        inRow = blocked ? inRow + 1 : 0;
        if (inRow == 2) return true;
        usleep(kStepUs);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace test
}  // namespace cms
