#ifndef ZENTOA_PROTOCOL_HOLE_H
#define ZENTOA_PROTOCOL_HOLE_H

// SOUP to a device behind NAT by UDP hole punching ("hole"). The device's
// cloud server arranges the punch over the shared first-generation RUX
// transfer's socket, so the holes it opens carry the stream that follows;
// when the device asks for the SDK's reliable UDP instead, a fresh plain-UDP
// socket goes through its own negotiation and is handed to an own
// reliable-UDP transfer. Close works by the force-break flag, which ends a
// running negotiation and the connect wait.

#include <stdint.h>

#include <atomic>

#include "OvixXml.h"
#include "ProtocolSoup.h"

class TransferUdp;

class ProtocolHole : public ProtocolSoup {
public:
    enum { kStreamConnectMs = 10000 };

    ProtocolHole();
    ~ProtocolHole() override;

    // 0 connected (or refused because connected or connecting); -1 closing,
    // cancelled, or the stream did not connect; else the negotiation's code.
    int ConnectToServer(const char *host, unsigned short port, char *deviceId) override;
    // 0, or -1 while another Close runs.
    int Close() override;
    void setOvixServer(unsigned ipv4, unsigned short port) override;
    const char *ProtoName() override { return "hole"; }
    const char *ConnectStepStr() override { return step_; }

    void OnConnect(void *session, int error) override;
    void OnDisconnect() override;

private:
    // Unbinds SOUP and closes the stream session, if any (under mutex_).
    void dropSession();

    Transfer *rux_ = nullptr;
    Transfer *rux2_ = nullptr;  // held, never used for streams
    Transfer *rudp_ = nullptr;  // own
    TransferUdp *udp_ = nullptr;
    std::atomic<uint32_t> ovixIPv4_{0};
    std::atomic<uint16_t> ovixPort_{0};
    uint32_t random_ = 0;
    char randomText_[32] = {};
    COvixXml *ovix_ = nullptr;
    std::atomic<bool> forceBreak_{false};
    std::atomic<bool> closing_{false};
    char step_[32] = "HoleBegin";
};

#endif
