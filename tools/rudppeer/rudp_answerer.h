#ifndef RUDPPEER_RUDP_ANSWERER_H
#define RUDPPEER_RUDP_ANSWERER_H

// The answering side of the reliable-UDP protocol, for tests: it assigns
// session ids, answers new-session requests, acknowledges partly every 20
// sub-packets and wholly on completion, sends packets (echoing what it
// receives), closes and answers closes, and misbehaves on request. Pure
// logic: datagrams in with the time, datagrams out through a callback.

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rudp_containers.h"

namespace rudppeer {

enum class Mode {
    Echo,        // every packet back
    Silent,      // never answers a new-session request
    WrongNonce,  // answers with another nonce
    Error,       // answers the first sub-packet with error code 2, then 1
    NoAcks,      // acknowledges nothing
    Reversed,    // echoes with the sub-packets in reverse order
    Stale,       // before each echo a sub-packet of a new pack id with a stale ticket
    OtherAck,    // acknowledges with another pack id (and echoes)
    HugeCount,   // before the first echo a sub-packet with sub count 0x7FFFFFFF
    Short,       // before the first echo datagrams too short for their command
    Overlong,    // before the first echo a sub-packet of 2500 data bytes
    PeerClose,   // acknowledges the first packet, then closes; ends it with error 1
                 // once three close acknowledgements came back
    Quiet,       // answers the handshake, then never sends anything
    Sink,        // acknowledges every packet and echoes none
    App,         // hands every packet to the deliver callback; sends what Send is given
};

bool ParseMode(const std::string &name, Mode *mode);

struct Options {
    Mode mode = Mode::Echo;
    uint32_t relayHead = 0;  // >0: datagrams carry a relay head of this size ("TURN" first)
    // Also the SDK's relay: answers 0x3001 with tokens, takes 0x3002-headed
    // traffic with those tokens (relay key: the ZENTOA_RELAY_KEY setting).
    bool nrut = false;
    uint32_t heartbeatMs = 10000;
    uint32_t resendMs = 500;
    bool fixedFirstTicket = false;  // start the ticket counter at firstTicket
    uint32_t firstTicket = 0;
};

struct Counters {
    std::vector<uint64_t> requests;  // times of the new-session requests
    uint64_t closeAcks = 0;          // close acknowledgements received
    uint64_t closes = 0;             // closes received
    uint64_t heartbeats = 0;
    uint64_t delivered = 0;  // whole packets received
    uint64_t unheaded = 0;   // datagrams without the relay head
    uint64_t relayRequests = 0;
    uint64_t malformed = 0;
    std::vector<uint32_t> nonces;  // of the requests
};

class Answerer {
public:
    // to: the peer key given with the datagram that made the session.
    using Output = std::function<void(uint64_t to, const uint8_t *data, size_t length)>;
    using Log = std::function<void(const std::string &line)>;

    using Deliver = std::function<void(uint64_t from, const uint8_t *data, size_t length)>;

    Answerer(const Options &options, Output output, uint64_t seed, Log log = nullptr);
    ~Answerer();

    // App mode: whole packets go here (during Input).
    void SetDeliver(Deliver deliver) { deliver_ = std::move(deliver); }
    // Queues one packet to the session of that peer; false when there is
    // none, or it ended (a close came).
    bool Send(uint64_t to, const uint8_t *data, size_t length, uint64_t now);

    void Input(uint64_t from, const uint8_t *data, size_t length, uint64_t now);
    // Sends what is due; the next deadline (UINT64_MAX for none).
    uint64_t Update(uint64_t now);
    const Counters &counters() const { return counters_; }

private:
    struct Outgoing {
        uint32_t packId = 0;
        std::vector<std::vector<uint8_t>> subs;
        std::vector<bool> acked;
        std::vector<uint64_t> sentAt;  // 0 = not yet
    };
    struct Session {
        uint64_t key = 0;
        uint32_t id = 0;
        uint32_t nonce = 0;
        uint32_t curPack = 0xFFFFFFFFu;
        std::unique_ptr<CFrameContainer> box;
        uint32_t sinceAck = 0;
        std::deque<uint32_t> done;  // recently completed pack ids
        std::deque<std::vector<uint8_t>> queue;
        std::unique_ptr<Outgoing> out;
        uint32_t firstTicketOfLast = 0;
        bool sentOne = false;
        bool injected = false;
        bool closing = false;
        uint64_t lastHeartbeat = 0;
        bool ended = false;
        bool errorSent = false;
    };

    void send(Session &s, std::vector<uint8_t> datagram);
    std::vector<uint8_t> build(Session &s, uint32_t command, uint32_t word = 0);
    std::vector<uint8_t> subPack(Session &s, uint32_t packId, uint32_t index, uint32_t count, const uint8_t *data,
                                 uint32_t length, uint32_t ticket);
    void ack(Session &s, uint32_t packId, const std::vector<uint32_t> &indexes);
    void onSubPack(Session &s, uint32_t ticket, uint32_t packId, uint32_t index, uint32_t count, const uint8_t *raw,
                   uint32_t dataLength, uint64_t now);
    void startNext(Session &s, uint64_t now);
    void inject(Session &s);
    void log(const std::string &line);

    Options options_;
    Output output_;
    Log log_;
    Deliver deliver_;
    std::mt19937_64 rng_;
    uint32_t ticket_;
    uint32_t nextPack_;
    std::map<uint64_t, Session> sessions_;
    std::map<uint64_t, std::pair<uint32_t, uint32_t>> nrutTokens_;
    Counters counters_;
};

}  // namespace rudppeer

#endif
