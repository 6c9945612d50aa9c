/*
 * Runs the process-wide address service. The constructor reads the environment settings into the
 * shared state and starts three threads. One downloads the cloud-server list once. One hands that
 * list to every task at least every 250 ms and lets each start its due retrievals. The third
 * resolves the gateway and relay-proxy hosts and detects the NAT type every five minutes. The
 * static Get calls go through query, which creates the device's task on first use and counts
 * itself in callers_. Stop wakes the condition waits and the socket polls, and the destructor then
 * joins the threads, waits for callers and destroys the tasks.
 */
#include "RetrieveAddrInfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "cross_log.h"
#include "cross_socket.h"
#include "cross_util.h"
#include "retrieve_text.h"
#include "stun.h"

using zentoa::MonoMs;
using zentoa::RAITask;

namespace {

const char kListFile[] = "iplist_c.txt";
// Bounds of the list download: the reply is cut at 64 KiB, and each wait for the connect or for
// more data gives up after 5 s.
const size_t kListReplyMax = 64 * 1024;
const int kListWaitMs = 5000;
// Period between the info worker's rounds, 300 s.
const uint64_t kInfoPeriodMs = 300 * 1000;

// Gives an empty string when the variable is unset, so callers treat unset and empty alike.
std::string setting(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr ? v : "";
}

// "host[:port]" split; the port stays as given when none is named.
void splitHostPort(const std::string &text, std::string *host, unsigned short *port)
{
    // rfind takes the last colon. With none, substr(0, npos) keeps the whole text as the host.
    // Example: "gw:7000" gives host "gw" and port 7000, while "gw:abc" keeps the given port
    // because atol yields 0.
    size_t colon = text.rfind(':');
    *host = text.substr(0, colon);
    if (colon != std::string::npos) {
        long p = atol(text.c_str() + colon + 1);
        if (p > 0 && p <= 65535) *port = static_cast<unsigned short>(p);
    }
}

// An unset, non-numeric, zero or above-65535 setting gives the fallback; the result is host order.
unsigned short portSetting(const char *name, unsigned short fallback)
{
    long p = atol(setting(name).c_str());
    return p > 0 && p <= 65535 ? static_cast<unsigned short>(p) : fallback;
}

// Waits for fd or the stop; true when fd is ready.
bool readyOrStop(int fd, short events, int stopFd, int ms)
{
    // Gives true only when poll reports an event on fd and none on the stop pipe, so a raised stop
    // wins even when fd is ready at the same time. A timeout (0) or an error (-1) gives false.
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    return poll(p, 2, ms) > 0 && p[1].revents == 0 && p[0].revents != 0;
}

}  // namespace

RetrieveAddrInfo *RetrieveAddrInfo::singleton()
{
    // A function-local static is built once on first call, even with concurrent callers, and
    // destroyed at process exit.
    static RetrieveAddrInfo instance;
    return &instance;
}

RetrieveAddrInfo::RetrieveAddrInfo()
{
    SocketAutoLoader::getInstance()->forceLoad();
    // Only a created pipe sets the shared stopFd. Otherwise it stays -1, poll ignores that entry,
    // and the stop then ends only the condition waits.
    if (pipe2(stopPipe_, O_CLOEXEC) == 0) s_.stopFd = stopPipe_[0];
    std::string gw;
    unsigned short gwPort = 60606;
    splitHostPort(setting("ZENTOA_OVIX_GATEWAY"), &gw, &gwPort);
    in_addr a;
    // Only an IPv4 literal sets gwIPv4. A host name or an empty setting leaves 0, which means no
    // gateway.
    if (!gw.empty() && inet_pton(AF_INET, gw.c_str(), &a) == 1) s_.gwIPv4 = a.s_addr;
    // The gateway and server-list ports are stored in network order, while relayQueryPort stays in
    // host order as RaiShared expects.
    s_.gwPort = htons(gwPort);
    s_.svrListPort = htons(portSetting("ZENTOA_OVIX_SERVER_PORT", 60101));
    s_.relayQueryPort = portSetting("ZENTOA_OVIX_RELAY_QUERY_PORT", 50102);
    splitHostPort(setting("ZENTOA_OVIX_LIST_HOST"), &listHost_, &listPort_);
    gwHost_ = setting("ZENTOA_OVIX_GATEWAY_HOST");
    proxyHost_ = setting("ZENTOA_TCPT_PROXY_HOST");
    stunServer_ = setting("ZENTOA_STUN_SERVER");

    // The threads start last, after every member they read has been set.
    download_ = std::thread([this] { download(); });
    worker_ = std::thread([this] { worker(); });
    infoWorker_ = std::thread([this] { infoWorker(); });
    ZLOG_TRACE("RAI Inited");
}

void RetrieveAddrInfo::Stop()
{
    {
        std::lock_guard<std::mutex> hold(s_.lock);
        // A second Stop returns here, so the pipe is written only once.
        if (s_.stopping) return;
        s_.stopping = true;
        s_.changed.notify_all();
    }
    char c = 0;
    // The byte is never read, so the read end stays readable and every later poll on stopFd
    // returns at once.
    if (stopPipe_[1] >= 0 && write(stopPipe_[1], &c, 1) < 0) ZLOG_ERROR("RAI stop: %s", strerror(errno));
}

RetrieveAddrInfo::~RetrieveAddrInfo()
{
    Stop();
    for (std::thread *t : {&download_, &worker_, &infoWorker_})
        if (t->joinable()) t->join();
    {
        // Queries still inside answer at once now; wait until they have left.
        std::unique_lock<std::mutex> lk(s_.lock);
        // query counts itself in only while stopping is false, so after Stop the count can only
        // fall; each leaving query notifies changed.
        s_.changed.wait(lk, [this] { return callers_ == 0; });
    }
    // Tasks are destroyed only after that wait, because query uses a raw task pointer outside
    // tasksLock_.
    std::lock_guard<std::mutex> hold(tasksLock_);
    tasks_.clear();  // each joins its retrieval threads
    for (int f : stopPipe_)
        if (f >= 0) close(f);
    ZLOG_TRACE("~RetrieveAddrInfo!");
}

int RetrieveAddrInfo::AddTask(const char *id)
{
    std::lock_guard<std::mutex> hold(tasksLock_);
    // An id that is already present is left as it is and still gives 0.
    if (tasks_.count(id) != 0) return 0;
    std::unique_ptr<RAITask> task(new RAITask(id, &s_));
    ZLOG_TRACE("RAI new task %p for id: %s", static_cast<void *>(task.get()), id);
    // The new task gets the current list at once rather than at the worker's next round.
    task->SetOvixSvrList(svrList_, s_.svrListPort);
    tasks_[id] = std::move(task);
    return 0;
}

int RetrieveAddrInfo::BreakTask(const char *id)
{
    std::lock_guard<std::mutex> hold(tasksLock_);
    // A null id is treated like an unknown one and gives -1.
    auto it = id != nullptr ? tasks_.find(id) : tasks_.end();
    if (it == tasks_.end()) {
        ZLOG_TRACE("RAI BreakTask no task for id:%s", id != nullptr ? id : "");
        return -1;
    }
    return it->second->Break();
}

int RetrieveAddrInfo::DelTask(const char *) { return 0; }

void RetrieveAddrInfo::worker()
{
    std::unique_lock<std::mutex> lk(s_.lock);
    while (!s_.stopping) {
        // s_.lock is released before tasksLock_ is taken, so this loop never holds both locks at
        // once.
        lk.unlock();
        {
            std::lock_guard<std::mutex> hold(tasksLock_);
            for (auto &t : tasks_) {
                // Each round pushes svrList_ again, so a list stored later by download reaches
                // every task by the next round.
                t.second->SetOvixSvrList(svrList_, s_.svrListPort);
                t.second->RetrieveAddr();
            }
        }
        lk.lock();
        // Woken by a caller's want, a finished run, or the stop; the periods
        // are whole seconds.
        s_.changed.wait_for(lk, std::chrono::milliseconds(250));
    }
}

void RetrieveAddrInfo::infoWorker()
{
    // next starts at 0, so the first round runs at once.
    uint64_t next = 0;
    std::unique_lock<std::mutex> lk(s_.lock);
    while (!s_.stopping) {
        uint64_t now = MonoMs();
        if (now < next) {
            // A notify ends the wait early; the loop then waits again for the rest of the period
            // unless stopping is set.
            s_.changed.wait_for(lk, std::chrono::milliseconds(next - now));
            continue;
        }
        next = now + kInfoPeriodMs;
        // Lookups and NAT detection run without s_.lock, so slow resolution does not hold up the
        // tasks or the queries.
        lk.unlock();
        // One storage serves both lookups. A failed proxy lookup leaves tcptProxyAddr_ as it was.
        struct sockaddr_storage addr = {};
        if (!gwHost_.empty()) {
            char text[64] = "";
            if (Nk_getaddrinfo(gwHost_.c_str(), nullptr, 80, reinterpret_cast<sockaddr *>(&addr)) == 0)
                ZLOG_TRACE("RAI Resolve gw:%s",
                           NK_inetntop(reinterpret_cast<sockaddr *>(&addr), text, sizeof text, nullptr));
            else
                ZLOG_TRACE("RAI Resolve gw: failed");
        }
        if (!proxyHost_.empty()) {
            char text[64] = "";
            if (Nk_getaddrinfo(proxyHost_.c_str(), nullptr, 81, reinterpret_cast<sockaddr *>(&addr)) == 0) {
                ZLOG_TRACE("RAI Resolve tcpt_proxy:%s",
                           NK_inetntop(reinterpret_cast<sockaddr *>(&addr), text, sizeof text, nullptr));
                // The proxy address is published under s_.lock because GetTcptProxy copies it from
                // there.
                std::lock_guard<std::mutex> hold(s_.lock);
                tcptProxyAddr_ = addr;
            } else {
                ZLOG_TRACE("RAI Resolve tcpt_proxy: failed");
            }
        }
        if (!stunServer_.empty()) {
            int t = ::GetNatType(stunServer_.c_str());
            // A result of -1 keeps the previous type, which starts at -1.
            if (t != -1) hostNatType_ = t;
            ZLOG_TRACE("RAI Detected NatType:%s", GetNatTypeStr(static_cast<unsigned>(hostNatType_)));
        }
        lk.lock();
    }
}

void RetrieveAddrInfo::download()
{
    std::vector<std::string> list;
    // The download is tried once. With no host or a failed fetch, svrList_ stays empty.
    if (listHost_.empty() || FetchOvixSvrLists(listHost_.c_str(), listPort_, &list) != 0) {
        ZLOG_TRACE("RAI: [%p] use the default ovix svrlist!", static_cast<void *>(this));
        return;
    }
    std::lock_guard<std::mutex> hold(tasksLock_);
    svrList_ = list;
}

std::vector<std::string> RetrieveAddrInfo::OvixSvrList()
{
    std::lock_guard<std::mutex> hold(tasksLock_);
    return svrList_;
}

int RetrieveAddrInfo::FetchOvixSvrLists(const char *host, unsigned short port, std::vector<std::string> *list)
{
    struct sockaddr_storage addr = {};
    if (Nk_getaddrinfo(host, nullptr, port, reinterpret_cast<sockaddr *>(&addr)) != 0) return -1;
    char text[64] = "";
    ZLOG_TRACE("RAI Resolve slist:%s", NK_inetntop(reinterpret_cast<sockaddr *>(&addr), text, sizeof text, nullptr));
    // The socket is non-blocking so that the connect can be bounded by poll and cut short by the
    // stop.
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ZLOG_TRACE("RAI fetchOvixSvrList: socket create failed!");
        return -1;
    }
    socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), len);
    int err = 0;
    socklen_t errLen = sizeof err;
    // Fails on an immediate error, on no writability within 5 s or a raised stop, or on a pending
    // SO_ERROR. When connect succeeds at once, rc is 0 and only SO_ERROR is checked.
    if ((rc != 0 && errno != EINPROGRESS) || (rc != 0 && !readyOrStop(fd, POLLOUT, s_.stopFd, kListWaitMs)) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
        ZLOG_TRACE("RAI fetchOvixSvrList: Connect failed!");
        close(fd);
        return -1;
    }
    char req[512];
    int reqLen = zentoa::BuildListRequest(req, sizeof req, host, kListFile);
    // A negative build result or a short send ends the attempt. MSG_NOSIGNAL keeps a closed peer
    // from raising SIGPIPE.
    if (reqLen < 0 || send(fd, req, size_t(reqLen), MSG_NOSIGNAL) != reqLen) {
        close(fd);
        return -1;
    }
    // The whole reply, up to the server's close, bounded in size and time.
    std::string reply;
    char buf[4096];
    // Reads until the server closes (recv gives 0), an error, the size cap, 5 s of silence or the
    // stop. Each recv asks only for the room left under the cap.
    while (reply.size() < kListReplyMax && readyOrStop(fd, POLLIN, s_.stopFd, kListWaitMs)) {
        ssize_t n = recv(fd, buf, std::min(sizeof buf, kListReplyMax - reply.size()), 0);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
    }
    close(fd);
    // Any nonempty reply is parsed, including one ended by the cap or by a timeout.
    if (reply.empty()) return -1;
    *list = zentoa::ParseServerList(reply.data(), reply.size());
    for (const std::string &s : *list) ZLOG_TRACE("FetchedOvixSvrList -> %s", s.c_str());
    return 0;
}

template <class Answer>
int RetrieveAddrInfo::query(const char *id, const char *what, Answer answer)
{
    // A null or empty id gives -1 before any task is made.
    if (id == nullptr || id[0] == '\0') return -1;
    // Every query registers its id, so the first question about a device creates its task.
    AddTask(id);
    RAITask *task = nullptr;
    {
        std::lock_guard<std::mutex> hold(tasksLock_);
        auto it = tasks_.find(id);
        if (it != tasks_.end()) task = it->second.get();
    }
    if (task == nullptr) {
        ZLOG_TRACE("RAI %s no task for id:%s", what, id);
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(s_.lock);
        // Gives -2 once stopped, and the check is made before counting in, so the destructor's
        // wait cannot miss a late caller.
        if (s_.stopping) return -2;
        ++callers_;
    }
    int r = answer(task);  // tasks live until the service's destruction, which waits for us
    std::lock_guard<std::mutex> hold(s_.lock);
    --callers_;
    // Wakes the destructor while it waits for callers_ to reach 0.
    s_.changed.notify_all();
    return r;
}

int RetrieveAddrInfo::GetOvixAddr(const char *id, unsigned *ipv4, unsigned short *port)
{
    // The lambda captures the outputs by reference; query runs it before returning, so they
    // outlive it.
    return singleton()->query(id, "GetOvixAddr", [&](RAITask *t) { return t->GetOvixAddr(ipv4, port); });
}

int RetrieveAddrInfo::GetBubbleAddr(const char *id, unsigned *ipv4, unsigned short *port)
{
    return singleton()->query(id, "GetBubbleAddr", [&](RAITask *t) { return t->GetBubbleAddr(ipv4, port); });
}

int RetrieveAddrInfo::GetLocalTcpAddr(const char *id, unsigned *ipv4, unsigned short *port)
{
    return singleton()->query(id, "GetLocalTcpAddr", [&](RAITask *t) { return t->GetP2PLocalTcpAddr(ipv4, port); });
}

int RetrieveAddrInfo::GetLocalRuxAddr(const char *id, unsigned *ipv4, unsigned short *port)
{
    return singleton()->query(id, "GetLocalRuxAddr", [&](RAITask *t) { return t->GetP2PLocalRuxAddr(ipv4, port); });
}

struct sockaddr *RetrieveAddrInfo::GetTcptProxy(const char *)
{
    // Each thread has its own copy, so the returned pointer is overwritten only by the same
    // thread's next call.
    thread_local struct sockaddr_storage copy;
    RetrieveAddrInfo *self = singleton();
    std::lock_guard<std::mutex> hold(self->s_.lock);
    // ss_family 0 means the proxy has not been resolved yet.
    if (self->tcptProxyAddr_.ss_family == 0) return nullptr;
    copy = self->tcptProxyAddr_;
    return reinterpret_cast<sockaddr *>(&copy);
}

int RetrieveAddrInfo::GetNatType(const char *, int *, int *) { return 0; }
