#ifndef ZENTOA_RUDP_ENGINE_H
#define ZENTOA_RUDP_ENGINE_H

// The client side of a reliable-UDP session as a state machine without
// clock, socket or thread: Input(datagram, now), Update(now) -> next
// deadline, and datagrams out through EngineHooks::Output. CSession drives
// it on one thread over a real socket; tests drive it over a simulated link.
//
// States: 0 idle, 1 send request, 2 wait for the answer, 3 handshake over,
// 4 working, 5 close, 6 close wait, 7 closed, 8 closed by the peer.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "rudp_containers.h"
#include "rudp_datagram.h"

namespace rudp {

enum State : uint32_t {
    kIdle = 0,
    kSendRequest = 1,
    kWaitAnswer = 2,
    kHandshakeOver = 3,
    kWorking = 4,
    kClose = 5,
    kCloseWait = 6,
    kClosed = 7,
    kPeerClosed = 8,
};

// Results shared with the session's operations.
enum Result : uint32_t {
    kOk = 0,
    kNoMemory = 7,
    kTimedOut = 13,
    kRequestNotSent = 14,
    kAnswerFailed = 15,
    kNotWorking = 16,
};

const uint64_t kNever = UINT64_MAX;

struct EngineConfig {
    uint32_t sessionTimeoutS = 30;        // bounds the handshake and the close
    uint32_t sendTimeoutS = 10;           // a send waits this long for all acknowledgements
    uint32_t subPackTimeoutMs = 500;      // longest gap between partial acknowledgements
    uint32_t subPackSendTimeoutMs = 500;  // resend interval of an unacknowledged sub-packet
    uint64_t maxPacketBytes = 8u << 20;   // larger incoming packets are refused
};

// Event 0's record: a send waited a whole send time-out.
struct SendStall {
    uint32_t subCount;
    uint32_t acknowledged;
    uint32_t stalls;       // 0 at the first stall
    uint32_t keepWaiting;  // set non-zero to wait another send time-out
};

// Everything the engine asks of its driver; called on the engine's thread.
class EngineHooks {
public:
    // Head room to reserve before a datagram about to be built (event 3).
    virtual int HeadRoom() = 0;
    // Sends length bytes of datagram (buffer holds the head room before it);
    // false when it was refused or not sent.
    virtual bool Output(uint8_t *buffer, uint8_t *datagram, uint32_t length) = 0;
    // A new-session request is about to go out (event 6); false refuses it.
    virtual bool AllowNewSession(uint32_t nonce) = 0;
    virtual void OnPacket(uint8_t *packet, uint32_t length) = 0;  // event 2
    virtual void OnSendStall(SendStall *stall) = 0;               // event 0
    virtual void OnEnded() = 0;                                   // event 5

protected:
    ~EngineHooks() = default;
};

struct EngineStats {
    uint64_t malformed = 0;  // failed to parse
    uint64_t foreign = 0;    // another session id
    uint64_t refused = 0;    // sub-packets refused by their fields
    uint64_t stale = 0;      // sub-packets of an older packet
    uint64_t resent = 0;     // sub-packets sent again
};

class Engine {
public:
    static const int kSendPending = -1;

    Engine(EngineHooks *hooks, const EngineConfig &config, uint32_t firstTicket, uint32_t firstPackId);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Any thread.
    uint32_t NextTicket() { return ticket_.fetch_add(1); }
    uint32_t NextPackId() { return packId_.fetch_add(1); }
    State state() const { return static_cast<State>(state_.load()); }
    // The sub-packets of one packet, headRoom bytes reserved before each;
    // null when memory is short.
    std::unique_ptr<CSendTask> BuildSendTask(const uint8_t *data, uint32_t length, int headRoom);

    // The engine's thread.
    void Start(uint64_t now, uint32_t nonce);
    void Input(const uint8_t *data, size_t size, uint64_t now);
    uint64_t Update(uint64_t now);
    // Handshake result once state() is kHandshakeOver.
    uint32_t HandshakeResult() const { return result_; }
    // After a handshake result of 0: the work starts.
    void BeginWork(uint64_t now);
    void Close(uint64_t now);
    void SocketFailed(uint64_t now);
    // Installs the packet to send (one at a time); false when one is still
    // being sent or the session is not working (the task is dropped).
    bool InstallSendTask(std::unique_ptr<CSendTask> task, uint64_t now);
    // kSendPending while a task runs, then its result once (0, 13 or 16).
    int TakeSendResult();
    uint32_t SessionId() const { return sessionId_.load(); }
    uint32_t Nonce() const { return nonce_; }
    const EngineStats &stats() const { return stats_; }
    void SetConfig(const EngineConfig &c) { config_ = c; }

private:
    void setState(State s) { state_.store(s); }
    void sendRequest(uint64_t now);
    void work(uint64_t now);
    uint64_t workDeadline(uint64_t now) const;
    void input2(const Datagram &d);
    void inputWorking(const Datagram &d, const uint8_t *raw, size_t size, uint64_t now);
    void subPack(const Datagram &d, const uint8_t *raw, uint64_t now);
    void acknowledge(const Datagram &d);
    void finishSend(int result);
    // Datagrams built on the spot: a zeroed buffer of 1024 or 2048 bytes
    // after the head room.
    template <typename Build>
    bool emit(size_t bufferSize, Build build);
    void sendHeadOnly(_enCommand command);
    void sendError(uint32_t code);
    void sendAcks(uint32_t packId, const std::vector<uint32_t> &indexes);
    void end();

    EngineHooks *hooks_;
    EngineConfig config_;
    std::atomic<uint32_t> state_{kIdle};
    std::atomic<uint32_t> ticket_;
    std::atomic<uint32_t> packId_;
    std::atomic<uint32_t> sessionId_{kNoSession};
    uint32_t nonce_ = kNoSession;
    uint32_t result_ = 0;
    uint64_t handshakeStart_ = 0;
    uint64_t requestSentAt_ = 0;

    uint64_t lastHeartbeat_ = 0;
    uint64_t lastReceipt_ = 0;
    uint64_t lastPartialAck_ = 0;
    std::unique_ptr<CFrameContainer> container_;
    uint32_t currentPack_ = kNoSession;
    bool haveTicket_ = false;
    uint32_t lastTicket_ = 0;
    uint32_t sinceAck_ = 0;

    std::unique_ptr<CSendTask> task_;
    uint64_t stallStart_ = 0;
    uint32_t stalls_ = 0;
    int sendResult_ = kSendPending;
    bool sendDone_ = false;

    bool closeStarted_ = false;
    uint64_t firstClose_ = 0;
    uint64_t closeSentAt_ = 0;
    uint64_t peerCloseStart_ = 0;
    uint64_t lastCloseAck_ = 0;
    bool closeAckDue_ = false;
    bool ended_ = false;
    EngineStats stats_;
};

}  // namespace rudp

#endif
