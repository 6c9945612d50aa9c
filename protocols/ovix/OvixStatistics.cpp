#include "OvixStatistics.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "cross_util.h"
#include "util_md5.h"

namespace {

const size_t kKept = 64;

std::mutex g_lock;
std::deque<OvixStatisticsTask> g_queue;
std::atomic<bool> g_enabled{true};
std::atomic<unsigned long> g_counter{0};

}  // namespace

OvixStatistics *OvixStatistics::singleton()
{
    static OvixStatistics *instance = new OvixStatistics();  // never destroyed: clients may report at exit
    return instance;
}

int OvixStatistics::InitTask(OvixStatisticsTask *task, const char *id)
{
    if (task == nullptr || id == nullptr) return -1;
    if (task->sessionText[0] != '\0') {
        snprintf(task->deviceId, sizeof task->deviceId, "%s", id);
        return 0;
    }
    memset(task, 0, sizeof *task);
    if (id[0] == '\0') return -1;
    snprintf(task->deviceId, sizeof task->deviceId, "%s", id);
    char seed[96];
    snprintf(seed, sizeof seed, "%s_%lu", id, static_cast<unsigned long>(GetTickCount()) + g_counter.fetch_add(1));
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, seed, strlen(seed));
    unsigned char digest[16];
    MD5Final(&ctx, digest);
    char hex[33];
    MD52String(digest, hex, sizeof hex);
    memcpy(task->sessionText, hex, sizeof task->sessionText - 1);
    task->sessionText[sizeof task->sessionText - 1] = '\0';
    return 0;
}

int OvixStatistics::AddTask(OvixStatisticsTask *task, int kind, const char *text)
{
    if (task == nullptr || text == nullptr || task->deviceId[0] == '\0') return -1;
    if (!g_enabled.load()) return -1;
    task->kind = kind;
    snprintf(task->resultText, sizeof task->resultText, "%s", text);
    std::lock_guard<std::mutex> hold(g_lock);
    g_queue.push_back(*task);
    if (g_queue.size() > kKept) g_queue.pop_front();
    return 0;
}

OvixStatistics *OvixStatistics::On()
{
    g_enabled.store(true);
    return this;
}

OvixStatistics *OvixStatistics::Off()
{
    g_enabled.store(false);
    return this;
}

std::vector<OvixStatisticsTask> OvixStatistics::Queued()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return std::vector<OvixStatisticsTask>(g_queue.begin(), g_queue.end());
}
