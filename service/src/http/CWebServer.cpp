#include "CWebServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include "CLog.h"
#include "CRequestAccept.h"

namespace {

constexpr int kAcceptFailPauseMs = 100;  // no busy loop on EMFILE and the like

void setSendTimeout(int fd, int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The connections still reading their request, oldest first. When the
// server is full, the oldest of them makes room for a new connection: a
// well-behaved client sends its request at once, so whoever has been
// reading longest is the slowest sender, and a crowd of slow senders can
// never keep a new client out.
class ReadingConnections : public RequestReadWatch {
public:
    enum Admission { kAdmitted, kAdmittedByCut, kRefused };

    // Counts a connection just taken and lists it as reading, both at once:
    // a connection counted but not yet listed could be neither cut for a
    // newer one nor found as the oldest. Past the bound the oldest reading
    // connection is cut for it; when none reads, it is refused (not counted).
    Admission Admit(int fd, std::atomic<int> &active, int bound)
    {
        std::lock_guard<std::mutex> g(m_lock);
        Admission how = kAdmitted;
        if (active.fetch_add(1) >= bound) {
            if (m_reading.empty()) {
                active.fetch_sub(1);
                return kRefused;
            }
            // The descriptor stays open until its worker has called ReadEnds,
            // which waits for this lock.
            shutdown(m_reading.front(), SHUT_RDWR);
            m_reading.pop_front();
            how = kAdmittedByCut;
        }
        m_reading.push_back(fd);
        return how;
    }

    bool ReadEnds(int fd) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_reading.begin(); it != m_reading.end(); ++it) {
            if (*it == fd) {
                m_reading.erase(it);
                return true;
            }
        }
        return false;  // cut short
    }

private:
    std::mutex m_lock;
    std::list<int> m_reading;
};

}  // namespace

struct CWebServer::Shared {
    int listenSocket = -1;
    DeviceMgr *deviceMgr = nullptr;
    ServiceSettings settings;
    std::atomic<bool> stop{false};
    std::atomic<int> active{0};
    ReadingConnections reading;

    ~Shared()
    {
        if (listenSocket >= 0) close(listenSocket);
    }

    // One turn of the accept loop, on the worker that runs it.
    int acceptNext()
    {
        int client = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (stop) return client >= 0 ? (close(client), HttpWorkers::kStopped) : HttpWorkers::kStopped;
        if (client < 0) {
            // The listening socket's receive time-out lets idle workers look
            // whether they are one too many.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                error_die("accept");
                std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptFailPauseMs));
            }
            return HttpWorkers::kTimedOut;
        }
        CMS_LOG_INFO("someone connect!");
        return client;
    }

    void serve(int client)
    {
        switch (reading.Admit(client, active, settings.httpMaxConnections)) {
        case ReadingConnections::kRefused:
            CMS_LOG_ERROR("too many connections (%d), closing one", settings.httpMaxConnections);
            close(client);
            return;
        case ReadingConnections::kAdmittedByCut:
            CMS_LOG_ERROR("too many connections (%d), the slowest sender is dropped", settings.httpMaxConnections);
            break;
        case ReadingConnections::kAdmitted: break;
        }
        setSendTimeout(client, settings.httpIoTimeoutMs);
        CRequestAccept::ThreadProcRequest(new CRequestAccept(deviceMgr, client, &settings, &reading));
        active.fetch_sub(1);
    }
};

CWebServer::CWebServer(DeviceMgr *mgr, unsigned short port, const ServiceSettings &settings)
    : m_pDeviceMgr(mgr), m_port(port), m_settings(settings), m_shared(std::make_shared<Shared>())
{
    m_listenSocket = startup(&m_port);
    CMS_LOG_INFO("httpd running on port %d", m_port);
    m_shared->listenSocket = m_listenSocket;
    m_shared->deviceMgr = mgr;
    m_shared->settings = settings;
    startService();
}

CWebServer::~CWebServer()
{
    m_shared->stop = true;
    if (m_workers) m_workers->Stop();
    if (m_listenSocket >= 0) shutdown(m_listenSocket, SHUT_RDWR);  // wakes the blocked accepts at once
    // The socket itself closes with the last worker (m_shared).
}

int CWebServer::activeConnections() const { return m_shared->active.load(); }

void CWebServer::startService()
{
    if (m_listenSocket >= 0) {
        // Idle workers wake this often to see whether they are too many.
        timeval tv{kWorkerIdleMs / 1000, (kWorkerIdleMs % 1000) * 1000};
        setsockopt(m_listenSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    std::shared_ptr<Shared> shared = m_shared;
    // One more worker than connections: it closes a connection past the limit.
    m_workers = std::make_unique<HttpWorkers>(
        m_settings.httpMaxConnections + 1, kKeepIdleWorkers, [shared] { return shared->acceptNext(); },
        [shared](int fd) { shared->serve(fd); });
    if (!m_workers->Start()) CMS_LOG_ERROR("startService error!");
}

void CWebServer::error_die(const char *step) { perror(step); }

int CWebServer::startup(unsigned short *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_die("socket");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        CMS_LOG_ERROR("http setsockopt error: SO_REUSEADDR!");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    if (inet_pton(AF_INET, m_settings.listenAddress.c_str(), &addr.sin_addr) != 1)
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        error_die("bind");
        return fd;
    }
    if (*port == 0) {
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
            error_die("getsockname");
        else
            *port = ntohs(addr.sin_port);
    }
    if (listen(fd, kBacklog) < 0) {
        error_die("listen");
        return fd;
    }
    m_listening = true;
    return fd;
}
