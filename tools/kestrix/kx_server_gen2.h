#ifndef KX_SERVER_GEN2_H
#define KX_SERVER_GEN2_H

// The second-generation mode of the test server: masters, VPG servers and
// detection speak version 0x11 messages, with the core's script rules,
// event lines and transports. The answers carry the server version chosen
// (10, 11 or 12) in their header.
//
// The VPG server's connect side:
//   0x211 pre-check       -> 0x212 (the device's NAT type and version), or
//                            0x227 when the device is not logged in
//   0x203 P2P request     -> punch-to 0x301 to both ends, each naming the
//                            other: 36 bytes for a 36-byte request, 116
//                            for 96, 276 for 272
//   0x205 relay request   -> relay knock 0x103 to the device; its answer
//                            0x103 gives the client 0x206 (0 or -1)
//   0x209 session request -> 0x303 to both ends of a new relay session
//   0x502/0x512/0x522 from the device, 0x504/0x514/0x524 from the client
//                         -> forwarded to the other end as 0x503/0x513/
//                            0x523 and 0x501/0x511/0x521; anything else
//                            naming the session is refused
//   A close ends the session and its grant.
//   0x804 reports are read from a server of version 12 and later, 0x801
//   success messages up to 11; the other is logged "ignored=1".
//
// Extra script actions of this mode:
//   notcp      device query: "no TCP support" (0x00A) instead of the answer
//   other      device query, hello: the "other" answers (0x1006, 0x8005)
//   notlogin   pre-check: "device not logged in" (0x227)
//   sleep      pre-check: "device sleeping" (0x229)
//   multilogin pre-check: 0x213 with -6
//   old        pre-check: a device library version below 1.14
//   result N   relay request: 0x206 with N only (received: -7 first)
//
// Extra event lines:
//   RELAY <sid> OPEN <client> <device>
//   RELAY <sid> CLOSE                 an end closed it; the other end was told
//   REFUSED <type> <from> <uid|sid>   a message from a peer it may not come from

#include <map>
#include <string>
#include <vector>

#include "kx_server_core.h"

class KxServerGen2 : public KxGen2Mode {
public:
    explicit KxServerGen2(uint8_t version) : version_(version) {}
    void Handle(KxServerCore &core, const KxPeer &from, uint8_t *msg, int len) override;
    void Closed(int conn) override;

private:
    using Rule = KxServerCore::Rule;
    // A relay request waiting for the device, or granted by it.
    struct Grant {
        std::vector<KxPeer> askers;
        bool long_form = false;
        uint32_t id[2] = {};
        bool accepted = false;
    };
    struct Relay {
        int sid = 0;
        std::string key;
        KxPeer client, device;
        std::vector<uint8_t> to_client, to_device;  // the session information each end got
        bool device_answered = false;
        uint64_t count = 0;
    };

    void onQuery5(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len, const Rule *r);
    void onHello(KxServerCore &core, const KxPeer &from, uint16_t type, const Rule *r);
    void onLogin(KxServerCore &core, const KxPeer &from, const uint8_t *msg, const uint8_t *p, size_t len,
                 const Rule *r);
    void onPrecheck(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len, const Rule *r);
    void onP2PRequest(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len, const Rule *r);
    void onRelayRequest(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len, const Rule *r);
    void onRelayKnockAnswer(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len);
    void onSessionRequest(KxServerCore &core, const KxPeer &from, const uint8_t *msg, const uint8_t *p, size_t len,
                          const Rule *r);
    void onSessionAnswer(KxServerCore &core, const KxPeer &from, const uint8_t *msg);
    void onRelayed(KxServerCore &core, const KxPeer &from, uint8_t *msg, int len);
    void relayResult(KxServerCore &core, const KxPeer &to, const char *uid20, int32_t result, const Grant &g,
                     const Rule *r);
    const KxServerCore::Device *device(KxServerCore &core, const std::string &uid) const;
    std::map<int, Relay>::iterator endRelay(std::map<int, Relay>::iterator it);

    uint8_t version_;
    // What a device's login told beyond the core's record.
    struct DeviceExtra {
        uint8_t wan[8][16] = {};
        uint8_t header_version = 0;
    };
    std::map<std::string, DeviceExtra> extra_;
    std::map<std::string, Grant> grants_;  // by uid/random ID
    std::map<int, Relay> relays_;          // by relay session id
    std::map<std::string, int> relay_by_key_;
    int next_sid_ = 0x100;
};

#endif
