/*
 * Queues connection reports and sends them from one thread to the device's cloud server. AddTask
 * stores a copy under queueLock_, and taskPoll sends the front copy with the lock released,
 * removing it only afterwards. doTask asks RetrieveAddrInfo for the server, sends the encoded
 * report up to three times, and after each send waits up to 1500 ms for an answer from that
 * address containing the report's tick. The destructor clears running_ and writes to stopPipe_,
 * which breaks both the queue wait and a wait for an answer.
 */
#include "OvixStatistics.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "RetrieveAddrInfo.h"
#include "cross_log.h"
#include "cross_util.h"
#include "ovix_message.h"
#include "util_md5.h"

namespace {

// The report being sent stays in the queue and counts toward this limit.
const size_t kQueueMax = 256;
const int kSends = 3;
const int kAnswerWaitMs = 1500;

// Added to the tick so that two records started within one tick still get different seeds.
std::atomic<unsigned long> g_counter{0};

}  // namespace

OvixStatistics *OvixStatistics::singleton()
{
    static OvixStatistics instance;
    return &instance;
}

OvixStatistics::OvixStatistics()
{
    // The service this thread asks is made first, so it is destroyed after us.
    RetrieveAddrInfo::singleton();
    // Without the pipe both ends are -1; poll ignores a negative descriptor, so only running_ can
    // stop the thread.
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    thread_ = std::thread([this] { taskPoll(); });
}

OvixStatistics::~OvixStatistics()
{
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        // Set under the lock so taskPoll's wait predicate cannot miss it.
        running_ = false;
        queued_.notify_all();
    }
    char c = 0;
    if (stopPipe_[1] >= 0 && write(stopPipe_[1], &c, 1) < 0) ZLOG_ERROR("statistics stop: %s", strerror(errno));
    // The thread may wait for a cloud server lookup; the service goes right
    // after us anyway.
    RetrieveAddrInfo::singleton()->Stop();
    if (thread_.joinable()) thread_.join();
    for (int f : stopPipe_)
        if (f >= 0) close(f);
    ZLOG_TRACE("~OvixStatistics!");
}

int OvixStatistics::InitTask(OvixStatisticsTask *task, const char *id)
{
    if (task == nullptr || id == nullptr) return -1;
    // A record that already has a session text keeps it, and only the device id is refreshed, so
    // every report of that record shares one session.
    if (task->sessionText[0] != '\0') {
        snprintf(task->deviceId, sizeof task->deviceId, "%s", id);
        return 0;
    }
    // Cleared before the id check, so an empty id leaves the whole record zeroed.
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
    // Only the first 15 of the 32 hex digits are kept, with the terminator at index 15.
    memcpy(task->sessionText, hex, sizeof task->sessionText - 1);
    task->sessionText[sizeof task->sessionText - 1] = '\0';
    return 0;
}

int OvixStatistics::AddTask(OvixStatisticsTask *task, int kind, const char *text)
{
    if (task == nullptr || text == nullptr || task->deviceId[0] == '\0') return -1;
    OvixStatistics *self = singleton();
    std::lock_guard<std::mutex> hold(self->queueLock_);
    // While reporting is off, new reports are refused; reports already queued are still sent.
    if (!self->enabled_) return -1;
    if (self->queue_.size() >= kQueueMax) {
        ZLOG_TRACE("OvixStatistics: queue full, report for %s dropped", task->deviceId);
        return -1;
    }
    task->kind = kind;
    snprintf(task->resultText, sizeof task->resultText, "%s", text);
    self->queue_.push_back(*task);
    self->queued_.notify_all();
    return 0;
}

OvixStatistics *OvixStatistics::On()
{
    std::lock_guard<std::mutex> hold(queueLock_);
    enabled_ = true;
    return this;
}

OvixStatistics *OvixStatistics::Off()
{
    std::lock_guard<std::mutex> hold(queueLock_);
    enabled_ = false;
    return this;
}

void OvixStatistics::taskPoll()
{
    std::unique_lock<std::mutex> lk(queueLock_);
    for (;;) {
        queued_.wait(lk, [this] { return !running_ || !queue_.empty(); });
        // On stop, reports still queued are dropped unsent.
        if (!running_) return;
        OvixStatisticsTask report = queue_.front();
        lk.unlock();
        doTask(report);
        lk.lock();
        // Only this thread removes entries, and push_back adds at the back, so the front is still
        // the report just sent.
        queue_.pop_front();
    }
}

int OvixStatistics::doTask(const OvixStatisticsTask &report)
{
    unsigned ipv4 = 0;
    unsigned short port = 0;
    // Without a server address the report is dropped; taskPoll ignores the result and removes it
    // anyway.
    if (RetrieveAddrInfo::GetOvixAddr(report.deviceId, &ipv4, &port) != 0) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    char tick[24], msg[512];
    // The tick is in seconds, and an answer acknowledges only if it contains this text.
    snprintf(tick, sizeof tick, "%llu", static_cast<unsigned long long>(GetTickCount() / 1000));
    int len = zentoa::OvixEncodeReport(msg, sizeof msg, report.kind, tick, report.deviceId, report.sessionText,
                                       report.resultText);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ipv4;
    // The port goes into sin_port as GetOvixAddr gives it; the answer check compares it the same
    // way.
    to.sin_port = port;
    // When encoding fails (len <= 0) nothing is sent, yet 0 is still returned.
    for (int i = 0; i < kSends && len > 0; ++i) {
        sendto(fd, msg, size_t(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
        pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        uint64_t deadline = zentoa::MonoMs() + kAnswerWaitMs;
        bool acked = false, stopped = false;
        for (uint64_t now = zentoa::MonoMs(); now < deadline && !acked && !stopped; now = zentoa::MonoMs()) {
            // A timeout or a poll error ends this attempt, and the next send follows. With no
            // answer at all, three attempts take about 4.5 s.
            if (poll(p, 2, int(deadline - now)) <= 0) break;
            if (p[1].revents != 0) {
                stopped = true;
                break;
            }
            char buf[512];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 0) break;
            buf[n] = '\0';
            // Only the cloud server's answer acknowledges.
            acked = from.sin_addr.s_addr == ipv4 && from.sin_port == port && strstr(buf, tick) != nullptr;
        }
        if (acked || stopped) break;
    }
    close(fd);
    return 0;
}
