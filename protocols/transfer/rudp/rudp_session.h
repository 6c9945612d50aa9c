#ifndef ZENTOA_RUDP_SESSION_H
#define ZENTOA_RUDP_SESSION_H

// A reliable-UDP session to one peer over one UDP socket: CSession drives
// the engine on a thread of its own that waits for a datagram, a command or
// the engine's next deadline; CRudpSession is the facade the transfer holds.
//
// Event callbacks run on the session thread (events 0 to 6; event 4 also on
// the short-lived receiver that runs while event 6 is raised). Data handed
// to a callback is valid only during the call.

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "rudp_engine.h"

// Event records, as the callbacks see them.
struct RudpEventSendStall {  // 0
    uint32_t subCount;
    uint32_t acknowledged;
    uint32_t stalls;
    uint32_t keepWaiting;
};
struct RudpEventSend {  // 1: what is sent is length bytes from buffer to peer
    struct sockaddr_in peer;
    uint8_t *buffer;
    uint8_t *datagram;
    uint32_t length;
};
struct RudpEventPacket {  // 2
    uint8_t *packet;
    uint32_t length;
};
struct RudpEventHeadRoom {  // 3
    int32_t headRoom;
};
struct RudpEventReceive {  // 4: the callback may move datagram and change length
    uint8_t *buffer;
    int32_t bufferSize;
    struct sockaddr *from;
    int32_t fromLength;
    int32_t length;
    uint8_t *datagram;
    uint8_t consumed;
};
struct RudpEventNonce {  // 6
    uint32_t nonce;
};

class CSession : private rudp::EngineHooks {
public:
    enum _enEventType {
        EVENT_SEND_STALL = 0,
        EVENT_SEND = 1,
        EVENT_PACKET = 2,
        EVENT_HEAD_ROOM = 3,
        EVENT_RECEIVE = 4,
        EVENT_CLOSED = 5,
        EVENT_NEW_SESSION = 6,
    };
    typedef int (*EventProc)(int event, void *data, int length, void *user);

    CSession();
    virtual ~CSession();
    CSession(const CSession &) = delete;
    CSession &operator=(const CSession &) = delete;

    // Blocks until the handshake has ended: 0, or 2, 3, 4, 5, 6, 13, 14, 15, 16.
    uint32_t Connect(const char *host, unsigned short port);
    uint32_t SetEventProc(int event, EventProc proc, void *user);
    void SessionTimeout(unsigned seconds);
    void SessionSendTimeOut(unsigned seconds);
    void SessionSubPackTimeout(unsigned ms);
    void SessionSubPackSendTimeout(unsigned ms);
    // Largest packet accepted from the peer (bytes).
    void SessionMaxPackSize(uint64_t bytes);
    // Blocks until the peer acknowledged the whole packet: 0, 7, 13 or 16.
    uint32_t SendData(const void *data, uint32_t length);
    // Ends the session and waits for its thread.
    uint32_t Close();
    uint32_t DirectSendTo(const void *data, int length, int flags, const struct sockaddr *to, int toLength);
    uint32_t Attach(int socket, uint32_t nonce);
    uint32_t Dettach();

    rudp::State state() const;
    int socket() const;

private:
    struct Event {
        EventProc proc = nullptr;
        void *user = nullptr;
    };
    struct Command {
        enum Kind { kInstall, kClose } kind;
        std::unique_ptr<CSendTask> task;
    };

    // rudp::EngineHooks
    int HeadRoom() override;
    bool Output(uint8_t *buffer, uint8_t *datagram, uint32_t length) override;
    bool AllowNewSession(uint32_t nonce) override;
    void OnPacket(uint8_t *packet, uint32_t length) override;
    void OnSendStall(rudp::SendStall *stall) override;
    void OnEnded() override;

    int raise(int event, void *data, int length, bool *handled = nullptr);
    bool hasEvent(int event);
    void post(Command command);
    void run();
    // Reads one waiting datagram through event 4: its length in the session's
    // view, 0 for none (withheld or empty), -1 when nothing waits, -2 on an error.
    int receiveOne(uint8_t *buffer, uint8_t **datagram);
    void handshakeReceiver();
    rudp::EngineConfig config();
    void configure(const std::function<void(rudp::EngineConfig &)> &change);

    mutable std::mutex lock_;  // everything below that is shared between threads
    std::condition_variable changed_;
    Event events_[7];
    rudp::EngineConfig config_;
    std::unique_ptr<rudp::Engine> engine_;
    std::deque<Command> commands_;
    std::thread thread_;
    bool running_ = false;
    bool handshakeDone_ = false;
    uint32_t handshakeResult_ = 0;
    bool sendBusy_ = false;
    int sendResult_ = rudp::Engine::kSendPending;
    int socket_ = -1;
    bool attached_ = false;
    uint32_t attachedNonce_ = rudp::kNoSession;
    struct sockaddr_in peer_;
    int wake_ = -1;  // eventfd: commands for the session thread
    std::atomic<bool> receiverStop_{false};
};

// The session the reliable-UDP transfer holds; forwards every operation.
class CRudpSession {
public:
    typedef CSession::_enEventType _enEventType;
    typedef CSession::EventProc EventProc;

    CRudpSession();
    ~CRudpSession();
    CRudpSession(const CRudpSession &) = delete;
    CRudpSession &operator=(const CRudpSession &) = delete;

    uint32_t Connect(const char *host, unsigned short port);
    uint32_t SetEventProc(int event, EventProc proc, void *user) { return session_->SetEventProc(event, proc, user); }
    void SessionTimeout(unsigned seconds) { session_->SessionTimeout(seconds); }
    void SessionSendTimeOut(unsigned seconds) { session_->SessionSendTimeOut(seconds); }
    void SessionSubPackTimeout(unsigned ms) { session_->SessionSubPackTimeout(ms); }
    void SessionSubPackSendTimeout(unsigned ms) { session_->SessionSubPackSendTimeout(ms); }
    void SessionMaxPackSize(uint64_t bytes) { session_->SessionMaxPackSize(bytes); }
    uint32_t SendData(const void *data, uint32_t length) { return session_->SendData(data, length); }
    uint32_t Close() { return session_->Close(); }
    uint32_t DirectSendTo(const void *data, int length, int flags, const struct sockaddr *to, int toLength)
    {
        return session_->DirectSendTo(data, length, flags, to, toLength);
    }
    uint32_t Attach(int socket, uint32_t nonce) { return session_->Attach(socket, nonce); }
    uint32_t Dettach() { return session_->Dettach(); }
    CSession *session() { return session_.get(); }

private:
    std::unique_ptr<CSession> session_;
};

#endif
