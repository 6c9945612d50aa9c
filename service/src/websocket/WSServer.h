#ifndef MIRELO_WS_SERVER_H
#define MIRELO_WS_SERVER_H

#include <atomic>
#include <thread>

#include "ServiceSettings.h"
#include "WSSession.h"

class P2PSDKDevice;

// One WebSocket media server: a listening socket, an accept thread and 64
// session slots, each served by a thread of its own. A connection that finds
// every slot taken is closed at once.
class WSServer {
public:
    static constexpr int kMaxSessions = 64;
    // Room for every session slot to be asked for at the same moment: with a
    // smaller queue the kernel drops the connects past it, and their
    // clients wait for a SYN repeat (1, 3, 7 s) before they are even seen.
    static constexpr int kBacklog = kMaxSessions;

    explicit WSServer(const ServiceSettings &settings = ServiceSettings::fromEnvironment());
    // Stops accepting, stops every session and waits for their threads.
    ~WSServer();

    WSServer(const WSServer &) = delete;
    WSServer &operator=(const WSServer &) = delete;

    // Listens on the settings' address and the port (0: a free port, see
    // Port()) and starts the accept thread. False, with the failing step
    // logged, when the device is null or the server cannot listen.
    bool WSInit(P2PSDKDevice *device, unsigned port);
    // Hands a new connection to the first free slot: 0, or -1 when all are
    // taken or its thread does not start (the caller then closes it).
    int createWSSession(int *socket);
    // Stops the accept thread and every session and waits for their threads.
    void WSStop();

    unsigned Port() const { return m_port; }
    bool Listening() const { return m_listenSock >= 0; }
    P2PSDKDevice *Device() const { return m_device; }
    // Slots whose thread has not ended yet.
    int ActiveSessions() const;
    WSSession *Session(int index) { return &m_sessions[index]; }

private:
    static void ThreadWSPoll(WSServer *server);
    void WSPoll();

    int m_listenSock = -1;
    unsigned m_port = 0;
    std::thread m_acceptThread;
    std::atomic<bool> m_bRunning{false};
    P2PSDKDevice *m_device = nullptr;
    WSSession m_sessions[kMaxSessions];
    ServiceSettings m_settings;
};

#endif
