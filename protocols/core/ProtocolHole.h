#ifndef ZENTOA_PROTOCOL_HOLE_H
#define ZENTOA_PROTOCOL_HOLE_H

// SOUP to a device behind NAT by UDP hole punching ("hole"). The device's
// cloud server arranges the punch over the shared first-generation RUX
// transfer's socket, so the holes it opens carry the stream that follows;
// when the device asks for the SDK's reliable UDP instead, a fresh plain-UDP
// socket goes through its own negotiation and is handed to an own
// reliable-UDP transfer. Close works by the force-break flag, which ends a
// running negotiation and the connect wait.

#include <atomic>

#include "ProtocolOvix.h"

class ProtocolHole : public ProtocolOvix {
public:
    enum { kStreamConnectMs = 10000 };

    ProtocolHole();
    ~ProtocolHole() override;

    // 0 connected (or refused because connected or connecting); -1 closing,
    // cancelled, or the stream did not connect; else the negotiation's code.
    int ConnectToServer(const char *host, unsigned short port, char *deviceId) override;
    // 0, or -1 while another Close runs.
    int Close() override;
    const char *ProtoName() override { return "hole"; }
    const char *ConnectStepStr() override { return step_; }

    void OnDisconnect() override;

private:
    // Closes the stream session, if any, and forgets it (under mutex_).
    void dropSession();

    char randomText_[32] = {};
    std::atomic<bool> forceBreak_{false};
    std::atomic<bool> closing_{false};
    char step_[32] = "HoleBegin";
};

#endif
