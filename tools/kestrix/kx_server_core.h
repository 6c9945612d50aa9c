#ifndef KX_SERVER_CORE_H
#define KX_SERVER_CORE_H

// The scriptable test server of the classic peer-to-peer protocol without
// its sockets: master, P2P server and relay server in one, over UDP
// endpoints and TCP connections its owner names. It takes plain (not
// scrambled) messages and hands its answers to the owner's send; the owner
// keeps the clock (kx_server over real sockets, the connect simulation over
// a simulated internet).
//
// Script, one rule a line, '#' starts a comment:
//   TYPE[/UID][@udp|@tcp] ACTION[+ACTION...] [ARG]
//   TYPE    message type received, hex (0x0211); the most specific rule wins
//   ACTION  answer     answer as a server would (the default)
//           drop [N]   drop the first N (all without N), then answer
//           delay MS   answer after MS
//           result N   relay request (0x205): answer with result N only
//           received   relay request: "received" (-7) before the result
//           notlogin   pre-check: "device not logged in" (0x227)
//           multilogin pre-check: "logged in more than once" (0x213, -6)
//           notcp      also send "no TCP support" (0x00A) for the UID
//           old        pre-check: answer with an old version word
//           other      query: answer "from another master" (0x00D)
//
// Event lines (to the owner's out):
//   RECV <udp|tcp> <type> <from> <to> <uid> [key=value ...]
//   SEND <udp|tcp> <type> <to> <uid> [key=value ...]
//   RELAY <sid> OPEN <client> <device>
//   FORWARD <sid> <type> <count>        every 1000th relayed message
//   DROP <type> <uid>    a rule dropped the message
//   SCRIPT <n> rules
//   LOGGEDIN <uid> <udp|tcp> <from>   the device's login is recorded (either
//                        generation; before its answer, which a rule may
//                        delay): from now a pre-check finds the device
//   LOGGEDOUT <uid>      the record is gone with its TCP connection

#include <netinet/in.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Where a message came from, and so where its answers go: a UDP endpoint
// of the server (its index) and the sender, or a TCP connection.
struct KxPeer {
    int endpoint = -1;
    int conn = -1;  // a TCP connection's id (-1: UDP)
    sockaddr_in addr{};
    sockaddr_in local{};  // a TCP connection's own end
    bool stream() const { return conn >= 0; }
};

class KxServerCore;

// The second-generation mode (kx_server_gen2.cpp): it takes every message
// when set, with the core's script, log lines and transports.
class KxGen2Mode {
public:
    virtual ~KxGen2Mode() = default;
    virtual void Handle(KxServerCore &core, const KxPeer &from, uint8_t *msg, int len) = 0;
    // A TCP connection ended.
    virtual void Closed(int conn) { (void)conn; }
};

class KxServerCore {
public:
    struct Io {
        std::function<void(const KxPeer &to, const uint8_t *msg, int len)> send;
        std::function<void(const std::string &line)> out;
    };
    KxServerCore(const std::vector<sockaddr_in> &endpoints, Io io);

    void SetScript(const std::string &text);
    void SetIds(uint16_t a, uint16_t b, uint16_t c);
    // A plain message (header and payload) from a peer, at `now_ms`.
    void Handle(const KxPeer &from, uint8_t *msg, int len, uint64_t now_ms);
    // Sends the delayed answers that are due; answers the next due time (or
    // UINT64_MAX).
    uint64_t Tick(uint64_t now_ms);
    // A TCP connection ended: what went by it is forgotten.
    void Closed(int conn);
    const std::vector<sockaddr_in> &endpoints() const { return endpoints_; }
    void SetGen2(KxGen2Mode *mode) { gen2_ = mode; }
    uint64_t relayed() const { return relayed_; }
    uint64_t relayed_bytes() const { return relayed_bytes_; }

private:
    friend class KxServerGen2;
    struct Rule {
        std::vector<std::string> actions;
        long arg = -1;
        long seen = 0;
    };
    struct Delayed {
        uint64_t at;
        KxPeer to;
        std::vector<uint8_t> msg;
        std::string uid;
    };
    struct Device {
        KxPeer via;  // where its logins came from (its relay connection for a TCP device)
        sockaddr_in local{};
        uint32_t nat = 0;
        uint32_t version = 0;
        sockaddr_in wan[8]{};
    };
    struct PendingRelay {
        KxPeer client;
        bool long_form = false;
        uint32_t rid = 0, pmac = 0;
        // The relay knock to the device, sent again until it answers (a
        // datagram on the way may be lost).
        std::vector<uint8_t> knock;
        uint64_t next_knock = 0;
        int knocks = 0;
    };
    struct RelaySession {
        int sid;
        KxPeer client, device;
        uint64_t count = 0;
    };

    void out(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Records a device's login (its LOGGEDIN line); answers the record.
    Device &recordLogin(const std::string &uid, const KxPeer &from);
    void sendTo(const KxPeer &p, const uint8_t *msg, int len, const std::string &uid, const char *extra = "");
    Rule *ruleFor(uint16_t type, const std::string &uid, const KxPeer &from);
    static bool has(const Rule *r, const char *action);
    void answer(const Rule *r, const KxPeer &p, const uint8_t *msg, int len, const std::string &uid,
                const char *extra = "");
    void onQuery(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r);
    void onHello(const KxPeer &from, const Rule *r);
    void onPrecheck(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r);
    void onLogin(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r);
    void onP2PRequest(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r);
    void relayAnswer(const KxPeer &to, const char *uid20, int32_t result, bool long_form, uint32_t rid, uint32_t pmac,
                     const Rule *r, uint16_t security = 0);
    void onRelayRequest(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r);
    void onRelayKnockAnswer(const uint8_t *payload, size_t len, const Rule *r);
    void onSessionInfoRequest(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r);
    void onRelayed(uint8_t *msg, int len, uint16_t type);

    std::vector<sockaddr_in> endpoints_;
    Io io_;
    uint64_t now_ = 0;
    std::map<std::string, Rule> rules_;
    std::vector<Delayed> delayed_;
    uint16_t ids_[3] = {1, 2, 3};
    std::map<std::string, Device> devices_;
    std::multimap<std::string, PendingRelay> pending_;  // by UID
    static const int kKnocks = 10, kKnockEveryMs = 1000;
    // "Ready" told to a client, told again until it asks for the session
    // (the answer on the way may be lost).
    struct Ready {
        KxPeer client;
        std::string uid;  // 20 characters
        bool long_form;
        uint32_t rid, pmac;
        uint16_t security;
        uint64_t next;
        int count;
    };
    std::vector<Ready> ready_;
    std::map<int, RelaySession> relays_;
    std::map<std::string, int> relay_by_identity_;  // uid/rid -> sid
    int next_relay_sid_ = 100;
    uint64_t relayed_ = 0, relayed_bytes_ = 0;
    uint32_t hello_serial_ = 0;
    KxGen2Mode *gen2_ = nullptr;
    // The security word (header bytes 6-7) of the message being handled:
    // the relay passes each side's mode on to the other.
    uint16_t security_word_ = 0;
};

#endif
