#ifndef ZENTOA_PROTOCOL_OVIX_H
#define ZENTOA_PROTOCOL_OVIX_H

// What the two protocols that negotiate through the device's cloud server
// share (hole punching, TURN relay): the shared RUX transfers and an own
// reliable-UDP transfer, the cloud server's address, a random number fixed
// for the protocol's life, the plain-UDP socket of a reliable-UDP route, and
// the wait for the stream's connect.

#include <stdint.h>

#include <atomic>

#include "OvixXml.h"
#include "ProtocolSoup.h"

class TransferUdp;

class ProtocolOvix : public ProtocolSoup {
public:
    ~ProtocolOvix() override;

    void setOvixServer(unsigned ipv4, unsigned short port) override;
    // Connected when error is 0 (a connect given up stays given up), else disconnected.
    void OnConnect(void *session, int error) override;

protected:
    ProtocolOvix();

    // The negotiation again over a fresh plain-UDP socket (negotiate(udp)
    // answers its result); on success *sock is that socket, taken from it.
    template <class Negotiate>
    int negotiateOverUdp(Negotiate negotiate, int *sock)
    {
        int result = negotiate(freshUdp());
        // Unused, the socket stays with its transfer, which closes it.
        if (result == 0) *sock = takeUdpSocket();
        return result;
    }
    // Waits up to ms for the stream's connect, a stop, or the state leaving
    // connecting; true when it ended before the time ran out.
    bool waitStream(const std::atomic<bool> &stop, int ms);
    // Unbinds SOUP, detaches and closes the stream session (under mutex_).
    void closeSession();

    uint32_t ovixIPv4() const { return ovixIPv4_.load(); }
    uint16_t ovixPort() const { return ovixPort_.load(); }

    Transfer *rux_ = nullptr;
    Transfer *rux2_ = nullptr;
    Transfer *rudp_ = nullptr;  // own
    uint32_t random_ = 0;
    COvixXml *ovix_ = nullptr;

private:
    Transfer *freshUdp();
    int takeUdpSocket();

    TransferUdp *udp_ = nullptr;
    std::atomic<uint32_t> ovixIPv4_{0};
    std::atomic<uint16_t> ovixPort_{0};
};

#endif
