/*
 * Accepts TCP connections on one address and port and hands each accepted socket to a
 * CRequestAccept running on its own detached thread. The constructor first creates the socket
 * through startup and then starts the accept thread, which runs startService. That loop polls
 * every 200 ms so it notices m_stop, which the destructor sets; shutting down the listening socket
 * wakes it sooner. serve caps concurrent connections with a shared atomic counter that each
 * connection thread lowers when it ends. The destructor joins the accept thread before it closes
 * the listening socket.
 */
#include "CWebServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "CLog.h"
#include "CRequestAccept.h"

namespace {

constexpr int kAcceptPollMs = 200;       // how soon a stop is seen
constexpr int kAcceptFailPauseMs = 100;  // no busy loop on EMFILE and the like

// The same limit applies to both receive and send on the client socket; for example, 2500 ms
// becomes tv_sec 2 and tv_usec 500000. A receive that times out fails with EAGAIN, which ends the
// request.
void setIoTimeouts(int fd, int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

CWebServer::CWebServer(DeviceMgr *mgr, unsigned short port, const ServiceSettings &settings)
    : m_pDeviceMgr(mgr), m_port(port), m_settings(settings)
{
    // This runs before the thread starts, so m_listenSocket, m_port and m_listening are set before
    // startService reads them; a requested port 0 is already replaced when it is logged.
    m_listenSocket = startup(&m_port);
    CMS_LOG_INFO("httpd running on port %d", m_port);
    try {
        // If the thread cannot be created, the server stays constructed without an accept thread,
        // and the destructor's joinable check skips the join.
        m_acceptThread = std::thread(&CWebServer::ThreadProcAccept, this);
    } catch (const std::system_error &) {
        CMS_LOG_ERROR("startService error!");
    }
}

CWebServer::~CWebServer()
{
    // This is set before shutdown so that the loop, once woken from poll or accept, sees the stop
    // and leaves.
    m_stop = true;
    if (m_listenSocket >= 0)
        shutdown(m_listenSocket, SHUT_RDWR); // wakes a blocked accept at once
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    // The socket is closed only after the join, so its descriptor number cannot be reused while
    // the accept thread may still pass it to poll or accept.
    if (m_listenSocket >= 0)
        close(m_listenSocket);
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
    // A listenAddress that inet_pton cannot read as IPv4 falls back to loopback.
    if (inet_pton(AF_INET, m_settings.listenAddress.c_str(), &addr.sin_addr) != 1)
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        error_die("bind");
        // On failure the descriptor is still returned with m_listening left false, which
        // listening() then reports.
        return fd;
    }
    // Port 0 lets the kernel choose; getsockname reads the chosen port back so that port() gives
    // the real one.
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

void *CWebServer::ThreadProcAccept(void *server)
{
    try {
        static_cast<CWebServer *>(server)->startService();
    } catch (...) {
        CMS_LOG_ERROR("accept loop failed");
    }
    return nullptr;
}

void CWebServer::startService()
{
    while (!m_stop) {
        // When the socket is not listening, poll is skipped, so accept4 fails straight away and
        // takes the pause below.
        if (m_listening) {
            pollfd p{m_listenSocket, POLLIN, 0};
            int r = poll(&p, 1, kAcceptPollMs);
            if (r == 0 || (r < 0 && errno == EINTR))
                continue;
        }
        int client = accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // After the destructor's shutdown, accept fails; m_stop tells that case apart from a
            // real error.
            if (m_stop)
                break;
            // EINTR, EAGAIN and ECONNABORTED are retried at once; any other error pauses 100 ms
            // first.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                error_die("accept");
                std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptFailPauseMs));
            }
            continue;
        }
        CMS_LOG_INFO("someone connect!");
        serve(client);
    }
}

void CWebServer::serve(int client)
{
    // fetch_add returns the earlier count. With a limit of 4, a fifth connection sees 4, is
    // counted back down and closed.
    if (m_active->fetch_add(1) >= m_settings.httpMaxConnections) {
        m_active->fetch_sub(1);
        CMS_LOG_ERROR("too many connections (%d), closing one", m_settings.httpMaxConnections);
        close(client);
        return;
    }
    setIoTimeouts(client, m_settings.httpIoTimeoutMs);

    CRequestAccept *req = new CRequestAccept(m_pDeviceMgr, client, m_settings.allowOrigin);
    std::shared_ptr<std::atomic<int>> active = m_active;
    try {
        // ThreadProcRequest itself closes the socket and deletes req, so only the counter is left
        // to this lambda; its copy of the shared_ptr keeps the counter alive even after the server
        // is gone.
        std::thread([req, active] {
            CRequestAccept::ThreadProcRequest(req);
            active->fetch_sub(1);
        }).detach();
    } catch (const std::system_error &) {
        // When the thread cannot start, this thread does what ThreadProcRequest would have done:
        // close the socket, delete the request and lower the count.
        perror("pthread_create");
        close(client);
        delete req;
        m_active->fetch_sub(1);
    }
}
