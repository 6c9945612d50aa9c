#ifndef MIRELO_CWEBSERVER_H
#define MIRELO_CWEBSERVER_H

#include <atomic>
#include <memory>
#include <thread>

#include "ServiceSettings.h"

class DeviceMgr;

// The HTTP control server: a listening socket and one accept thread; every
// connection is served by a CRequestAccept on a detached thread of its own.
class CWebServer {
public:
    static constexpr unsigned short kDefaultPort = 53891;
    static constexpr int kBacklog = 100;

    // Listens on settings.listenAddress and the port (0: a free port, see
    // port()) and starts the accept thread. Returns in every case; a server
    // that could not listen has listening() false.
    explicit CWebServer(DeviceMgr *mgr, unsigned short port = kDefaultPort,
                        const ServiceSettings &settings = ServiceSettings::fromEnvironment());
    // Stops the accept thread and closes the listening socket. Connections
    // being served finish on their own threads.
    ~CWebServer();

    CWebServer(const CWebServer &) = delete;
    CWebServer &operator=(const CWebServer &) = delete;

    // Creates the listening socket; a port of 0 is replaced by the one chosen.
    int startup(unsigned short *port);
    // perror with the failing step's name; the process goes on.
    static void error_die(const char *step);
    // The accept loop; returns only when the server is being destroyed.
    void startService();
    static void *ThreadProcAccept(void *server);

    bool listening() const { return m_listening; }
    unsigned short port() const { return m_port; }
    // Connections being served right now.
    int activeConnections() const { return m_active->load(); }

private:
    void serve(int client);

    int m_listenSocket = -1;
    DeviceMgr *m_pDeviceMgr;
    unsigned short m_port;
    bool m_listening = false;
    ServiceSettings m_settings;
    std::atomic<bool> m_stop{false};
    // Shared with the connection threads, which may outlive the server.
    std::shared_ptr<std::atomic<int>> m_active = std::make_shared<std::atomic<int>>(0);
    std::thread m_acceptThread;
};

#endif
