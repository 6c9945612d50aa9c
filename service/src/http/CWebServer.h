#ifndef MIRELO_CWEBSERVER_H
#define MIRELO_CWEBSERVER_H

#include <memory>

#include "HttpWorkers.h"
#include "ServiceSettings.h"

class DeviceMgr;

// The HTTP control server: a listening socket and a pool of workers
// (HttpWorkers) that take its connections themselves and serve each with a
// CRequestAccept. Workers are kept between connections; a new one starts
// whenever the last idle one takes a connection, so every connection is
// served at once, in parallel, up to httpMaxConnections. A connection past
// that takes the place of the one that has been reading its request
// longest (a slow sender), or is closed at once when none is reading.
class CWebServer {
public:
    static constexpr unsigned short kDefaultPort = 53891;
    static constexpr int kBacklog = 100;
    // Pool threads kept when idle; more end once idle for kWorkerIdleMs.
    static constexpr int kKeepIdleWorkers = 8;
    static constexpr int kWorkerIdleMs = 5000;
    // Workers beyond the connection limit, for the connections past it.
    static constexpr int kSpareWorkers = 8;

    // Listens on settings.listenAddress and the port (0: a free port, see
    // port()) and starts taking connections. Returns in every case; a server
    // that could not listen has listening() false.
    explicit CWebServer(DeviceMgr *mgr, unsigned short port = kDefaultPort,
                        const ServiceSettings &settings = ServiceSettings::fromEnvironment());
    // Stops taking connections. Connections being served finish on their
    // workers, which then end.
    ~CWebServer();

    CWebServer(const CWebServer &) = delete;
    CWebServer &operator=(const CWebServer &) = delete;

    // Creates the listening socket; a port of 0 is replaced by the one chosen.
    int startup(unsigned short *port);
    // perror with the failing step's name; the process goes on.
    static void error_die(const char *step);
    // Starts the workers' accept loop.
    void startService();

    bool listening() const { return m_listening; }
    unsigned short port() const { return m_port; }
    // Connections being served right now.
    int activeConnections() const;
    // Threads of the worker pool, busy or idle.
    int workerThreads() const { return m_workers ? m_workers->Workers() : 0; }

    struct Shared;

private:
    int m_listenSocket = -1;
    DeviceMgr *m_pDeviceMgr;
    unsigned short m_port;
    bool m_listening = false;
    ServiceSettings m_settings;
    // What the workers use; it outlives the server while they finish.
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<HttpWorkers> m_workers;
};

#endif
