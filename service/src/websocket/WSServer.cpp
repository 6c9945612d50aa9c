/*
 * Runs the WebSocket listener. WSInit binds and listens on the configured IPv4 address and starts
 * one accept thread, which hands each connection to the first free slot of a fixed session array
 * together with the device and settings. WSStop shuts the listening socket down to end the blocked
 * poll, joins the accept thread, and then stops and joins every session; the destructor calls it.
 */
#include "WSServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "CLog.h"
#include "P2PSDKDevice.h"

namespace {

constexpr const char *kVersion = "ws_0.4.7";
// A pause after unexpected accept failures, so the loop does not spin.
constexpr int kAcceptFailPauseMs = 100;  // no busy loop on EMFILE and the like

}  // namespace

WSServer::WSServer(const ServiceSettings &settings) : m_settings(settings) {}

WSServer::~WSServer() { WSStop(); }

bool WSServer::WSInit(P2PSDKDevice *device, unsigned port)
{
    CMS_LOG_INFO("WSInit ....!");
    CMS_LOG_INFO("P2PSDK Init Version=\"%s\"", kVersion);
    if (!device) {
        CMS_LOG_ERROR("WSInit err:P2PSDKDevice null!");
        return false;
    }
    CMS_LOG_INFO("*********DeviceInfo************");
    CMS_LOG_INFO("SerialNo:%s", device->m_serialNo);
    CMS_LOG_INFO("Version:%s", device->m_version);
    CMS_LOG_INFO("Vendro:%s", device->m_vendor);
    CMS_LOG_INFO("MaxCh:%d", (int)device->m_maxChannel);
    CMS_LOG_INFO("*******************************");
    // A second WSInit on a running server is refused before any socket is created.
    if (m_bRunning) {
        CMS_LOG_ERROR("WSServer error: listen!");
        return false;
    }
    m_device = device;
    m_port = port;

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        CMS_LOG_ERROR("WSServer error:create socket");
        return false;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        CMS_LOG_ERROR("WSServer error: SO_REUSEADDR!");
        close(fd);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    // An address that does not parse as IPv4 falls back to loopback instead of failing.
    if (inet_pton(AF_INET, m_settings.listenAddress.c_str(), &addr.sin_addr) != 1)
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port above 0xFFFF would be cut short by the uint16_t cast, so it is refused along with
    // bind errors.
    if (port > 0xFFFF || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        CMS_LOG_ERROR("WSServer error:bind sock!");
        close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    // Port 0 lets the system choose; reading the address back makes m_port the real port.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) m_port = ntohs(addr.sin_port);
    if (listen(fd, kBacklog) < 0) {
        CMS_LOG_ERROR("WSServer error: listen!");
        close(fd);
        return false;
    }
    m_listenSock = fd;
    // m_bRunning must be set before the thread starts, or WSPoll's loop would exit at once.
    m_bRunning = true;
    // std::thread throws system_error when it cannot start a thread; the socket and running flag
    // are then undone.
    try {
        m_acceptThread = std::thread(&WSServer::ThreadWSPoll, this);
    } catch (const std::system_error &) {
        CMS_LOG_ERROR("WSServer error:pthread_create!");
        m_bRunning = false;
        close(fd);
        m_listenSock = -1;
        return false;
    }
    CMS_LOG_INFO("WSServer Listen@<%s:%d>", m_settings.listenAddress.c_str(), (int)m_port);
    return true;
}

void WSServer::ThreadWSPoll(WSServer *server)
{
    pthread_setname_np(pthread_self(), "ws-accept");
    try {
        server->WSPoll();
    } catch (...) {
        CMS_LOG_ERROR("Exit WSPoll!");
    }
}

void WSServer::WSPoll()
{
    while (m_bRunning) {
        // No time-out: WSStop shuts the socket down, which ends the wait.
        pollfd p{m_listenSock, POLLIN, 0};
        int r = poll(&p, 1, -1);
        // Interrupted waits loop again. After WSStop's shutdown, the accept that follows fails and
        // the loop leaves through the m_bRunning checks.
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(m_listenSock, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!m_bRunning) break;
            // Transient errors retry at once; others, such as running out of descriptors, pause
            // 100 ms first.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                CMS_LOG_ERROR("accept failed");
                std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptFailPauseMs));
            }
            continue;
        }
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        CMS_LOG_INFO("connected %s:%d", ip, (int)ntohs(peer.sin_port));
        // On success the session keeps the descriptor; otherwise it is closed here.
        if (createWSSession(&fd) != 0) {
            CMS_LOG_ERROR("WS Session Full: %d", kMaxSessions);
            close(fd);
        }
    }
    CMS_LOG_INFO("Exit WSPoll!");
}

int WSServer::createWSSession(int *socket)
{
    if (!socket || *socket < 0) return -1;
    // A slot is free once its thread has finished its last step, not merely
    // when its running flag is down.
    for (WSSession &s : m_sessions) {
        // The first slot not in use takes the connection, and a failed Take is not retried on
        // later slots.
        if (!s.InUse()) return s.Take(*socket, m_device, &m_settings) ? 0 : -1;
    }
    return -1;
}

void WSServer::WSStop()
{
    // Clearing the flag before the shutdown lets the accept thread see it once the poll ends.
    m_bRunning = false;
    if (m_listenSock >= 0) shutdown(m_listenSock, SHUT_RDWR);
    if (m_acceptThread.joinable()) m_acceptThread.join();
    // The socket is closed only after the join, so the accept thread is no longer using the
    // descriptor.
    if (m_listenSock >= 0) close(m_listenSock);
    m_listenSock = -1;
    // All sessions are told to stop before any is joined, so they wind down together.
    for (WSSession &s : m_sessions) s.Stop();
    for (WSSession &s : m_sessions) s.Join();
}

int WSServer::ActiveSessions() const
{
    int n = 0;
    // Counts slots that are in use, which includes sessions still finishing their last step.
    for (const WSSession &s : m_sessions) n += s.InUse() ? 1 : 0;
    return n;
}
