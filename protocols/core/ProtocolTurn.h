#ifndef ZENTOA_PROTOCOL_TURN_H
#define ZENTOA_PROTOCOL_TURN_H

// SOUP to a device through a relay server of the SDK's own relay protocol
// ("turn"). The device's cloud server names the relay and the transfer
// method for a channel derived from the device id and a random number fixed
// for the protocol's life; the stream then runs through that channel over
// first-generation RUX or RUX2, or over an own reliable-UDP transfer on a
// fresh socket that went through its own negotiation (method 0).
//
// A transfer disconnect only clears the connected flag: the owner's Close
// then releases the session and the relay channel.

#include <stdint.h>

#include <atomic>

#include "ProtocolOvix.h"

class ProtocolTurn : public ProtocolOvix {
public:
    enum { kStreamConnectMs = 20000, kRudpPauseMs = 1000 };

    ProtocolTurn();
    ~ProtocolTurn() override;

    // 0 connected; -1 bad id, refused, unknown method, stream not connected
    // or cancelled; else the negotiation's code.
    int ConnectToServer(const char *host, unsigned short port, char *deviceId) override;
    int Close() override;
    const char *ProtoName() override { return "turn"; }
    const char *ConnectStepStr() override { return step_; }
    // Present for its slot; does nothing.
    virtual int ConnectToServerV2(const char *, unsigned short, char *, unsigned, int, int) { return 0; }

    void OnDisconnect() override;

    // The first 16 upper-case hex digits of MD5("<id>_<random>"); -1 for an
    // empty id. out holds at least 17 bytes.
    static int ChannelName(const char *deviceId, uint32_t random, char *out);

protected:
    bool loginGateOpen() const override { return connected(); }
    bool acceptsPacks() const override { return true; }

private:
    // Unbinds SOUP, closes the session and the relay channel (under mutex_).
    void dropSession();

    char deviceId_[32] = {};
    char channel_[17] = {};
    char relayHost_[32] = {};
    unsigned short relayPort_ = 0;
    std::atomic<bool> forceClose_{false};
    char step_[32] = "TurnBegin";
};

#endif
