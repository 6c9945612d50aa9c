#ifndef KX_SERVER_GEN2_H
#define KX_SERVER_GEN2_H

// The second-generation mode of the test server: masters, VPG servers and
// detection speak version 0x11 messages, with the core's script rules,
// event lines and transports. The answers carry the server version chosen
// (10, 11 or 12) in their header.
//
// Extra script actions of this mode:
//   notcp   device query: "no TCP support" (0x00A) instead of the answer
//   other   device query, hello: the "other" answers (0x1006, 0x8005)

#include "kx_server_core.h"

class KxServerGen2 : public KxGen2Mode {
public:
    explicit KxServerGen2(uint8_t version) : version_(version) {}
    void Handle(KxServerCore &core, const KxPeer &from, uint8_t *msg, int len) override;

private:
    void onQuery5(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len, const KxServerCore::Rule *r);
    void onHello(KxServerCore &core, const KxPeer &from, uint16_t type, const KxServerCore::Rule *r);
    void onLogin(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len, const KxServerCore::Rule *r);

    uint8_t version_;
};

#endif
