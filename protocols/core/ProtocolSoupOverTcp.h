#ifndef ZENTOA_PROTOCOL_SOUP_OVER_TCP_H
#define ZENTOA_PROTOCOL_SOUP_OVER_TCP_H

// SOUP straight to a device ("stcp"): over a TCP connection with LTCP
// framing to its address and port, or, for a 20-character UID, over an RDT
// channel of the second-generation library (once this build holds the RDT
// transfer). The connect is synchronous: connected when it returns 0.
// ConnectToServer and Close are not called at the same time (the client
// closes a protocol only once its connectors have ended).

#include "ProtocolSoup.h"

class ProtocolSoupOverTcp : public ProtocolSoup {
public:
    ProtocolSoupOverTcp();
    ~ProtocolSoupOverTcp() override;

    // 0 connected, -1 failed. host is dotted IPv4 text (ignored for a UID).
    int ConnectToServer(const char *host, unsigned short port, char *deviceId) override;
    int Close() override;
    int CheckUser(char *user, char *password) override;
    const char *ProtoName() override { return "stcp"; }

protected:
    int SoupAuth(const SOUP::_tagSoupAuthAck &ack) override;
};

#endif
