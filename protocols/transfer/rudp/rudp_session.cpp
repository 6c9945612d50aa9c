/*
 * Drives one rudp::Engine over a UDP socket on a thread of its own, and serves as the engine's
 * EngineHooks by turning each hook into a user callback from the events table. Connect, SendData
 * and Close run on caller threads: they put commands on commands_ under lock_, wake the thread
 * through the eventfd wake_, and wait on changed_ for run to publish the handshake result, the
 * send result or its end. run owns every engine call except BuildSendTask. On each pass it applies
 * the commands and the latest config, updates the engine, publishes results, then polls the socket
 * and the eventfd until the next deadline. lock_ guards the commands, config, events, flags and
 * socket, and callbacks are always called without it.
 */
#include "rudp_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "cross_log.h"
#include "cross_util.h"

namespace {

// Requested kernel receive buffer in bytes for sockets the session opens itself.
const int kReceiveBuffer = 102400;
// Caps the datagrams read per pass so timers still run when datagrams keep arriving.
const int kDrainPerPass = 256;
const char kMaxPacketEnv[] = "ZENTOA_RUDP_MAX_PACKET";

}  // namespace

CSession::CSession()
{
    memset(&peer_, 0, sizeof peer_);
    // The eventfd is non-blocking, so post never blocks and run drains it with a single read.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const char *max = getenv(kMaxPacketEnv);
    if (max != nullptr) {
        // A value that does not parse, or parses to 0, leaves the default in place.
        unsigned long long v = strtoull(max, nullptr, 10);
        if (v > 0) config_.maxPacketBytes = v;
    }
}

CSession::~CSession()
{
    Close();
    if (wake_ >= 0) close(wake_);
}

uint32_t CSession::SetEventProc(int event, EventProc proc, void *user)
{
    // Only events 0 to 6 exist; anything else answers 1 and changes nothing.
    if (event < 0 || event > 6) return 1;
    std::lock_guard<std::mutex> g(lock_);
    events_[event].proc = proc;
    events_[event].user = user;
    return 0;
}

void CSession::configure(const std::function<void(rudp::EngineConfig &)> &change)
{
    std::lock_guard<std::mutex> g(lock_);
    // run copies config_ into the engine on every pass, so a change applies from the thread's next
    // pass.
    change(config_);
}

void CSession::SessionTimeout(unsigned seconds)
{
    configure([seconds](rudp::EngineConfig &c) { c.sessionTimeoutS = seconds; });
}

void CSession::SessionSendTimeOut(unsigned seconds)
{
    configure([seconds](rudp::EngineConfig &c) { c.sendTimeoutS = seconds; });
}

void CSession::SessionSubPackTimeout(unsigned ms)
{
    configure([ms](rudp::EngineConfig &c) { c.subPackTimeoutMs = ms; });
}

void CSession::SessionSubPackSendTimeout(unsigned ms)
{
    configure([ms](rudp::EngineConfig &c) { c.subPackSendTimeoutMs = ms; });
}

void CSession::SessionMaxPackSize(uint64_t bytes)
{
    configure([bytes](rudp::EngineConfig &c) {
        // 0 is ignored, keeping the previous limit.
        if (bytes > 0) c.maxPacketBytes = bytes;
    });
}

rudp::EngineConfig CSession::config()
{
    std::lock_guard<std::mutex> g(lock_);
    return config_;
}

rudp::State CSession::state() const
{
    std::lock_guard<std::mutex> g(lock_);
    return engine_ != nullptr ? engine_->state() : rudp::kIdle;
}

int CSession::socket() const
{
    std::lock_guard<std::mutex> g(lock_);
    return socket_;
}

uint32_t CSession::Attach(int socket, uint32_t nonce)
{
    std::lock_guard<std::mutex> g(lock_);
    // An attached socket belongs to the caller: run closes only the sockets the session opened.
    socket_ = socket;
    attachedNonce_ = nonce;
    attached_ = true;
    return 0;
}

uint32_t CSession::Dettach()
{
    std::lock_guard<std::mutex> g(lock_);
    socket_ = -1;
    attached_ = false;
    attachedNonce_ = rudp::kNoSession;
    return 0;
}

int CSession::raise(int event, void *data, int length, bool *handled)
{
    Event e;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The handler is copied under the lock and called without it, so a callback may call back
        // into the session without deadlock.
        e = events_[event];
    }
    if (handled != nullptr) *handled = e.proc != nullptr;
    // With no handler the event answers 0, the value the callers treat as go-ahead.
    return e.proc != nullptr ? e.proc(event, data, length, e.user) : 0;
}

bool CSession::hasEvent(int event)
{
    std::lock_guard<std::mutex> g(lock_);
    return events_[event].proc != nullptr;
}

void CSession::post(Command command)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(std::move(command));
    }
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
        // The counter is already non-zero: the thread wakes anyway.
    }
}

uint32_t CSession::Connect(const char *host, unsigned short port)
{
    ZLOG_TRACE("%p session start Connect", static_cast<void *>(this));
    std::unique_lock<std::mutex> lk(lock_);
    // Answers 2 while a thread runs, or while a socket the session opened is still held.
    if (running_ || (socket_ >= 0 && !attached_)) {
        ZLOG_TRACE("%p session return ECONNECTED", static_cast<void *>(this));
        return 2;
    }
    if (thread_.joinable()) thread_.join();  // the last session's thread has ended
    in_addr addr;
    // Only dotted IPv4 text is taken, and the broadcast address is refused with 6.
    if (host == nullptr || inet_pton(AF_INET, host, &addr) != 1 || addr.s_addr == INADDR_NONE) {
        ZLOG_TRACE("%p session return EINVALIDPARAM", static_cast<void *>(this));
        return 6;
    }
    memset(&peer_, 0, sizeof peer_);
    peer_.sin_family = AF_INET;
    peer_.sin_addr = addr;
    peer_.sin_port = htons(port);
    if (!attached_) {
        ZLOG_TRACE("%p session init socket", static_cast<void *>(this));
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 3;
        sockaddr_in any;
        memset(&any, 0, sizeof any);
        any.sin_family = AF_INET;
        // Binds to any address and a kernel-chosen port; a failed bind answers 5 and a failed
        // socket call answers 3.
        if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
            close(fd);
            return 5;
        }
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
        socket_ = fd;
    }
    // Nonce, first ticket and first pack id from the kernel's generator: an
    // off-path sender cannot guess them.
    uint32_t nonce = attached_ && attachedNonce_ != rudp::kNoSession ? attachedNonce_ : zentoa::Random32();
    // A new engine for each connection, so its state, tickets and stats never carry over.
    engine_.reset(new rudp::Engine(this, config_, zentoa::Random32(), zentoa::Random32()));
    engine_->Start(zentoa::MonoMs(), nonce);
    handshakeDone_ = false;
    handshakeResult_ = 0;
    sendBusy_ = false;
    sendResult_ = rudp::Engine::kSendPending;
    commands_.clear();
    running_ = true;
    try {
        thread_ = std::thread(&CSession::run, this);
    } catch (const std::system_error &) {
        running_ = false;
        // A failed thread start answers 4 and closes only a socket the session opened.
        if (!attached_) {
            close(socket_);
            socket_ = -1;
        }
        return 4;
    }
    ZLOG_TRACE("%p session call create new session", static_cast<void *>(this));
    // Waits until run records the handshake outcome or stops for another reason.
    changed_.wait(lk, [this] { return handshakeDone_ || !running_; });
    uint32_t result = handshakeDone_ ? handshakeResult_ : rudp::kNotWorking;
    if (result == rudp::kOk) {
        ZLOG_TRACE("%p session Connect success", static_cast<void *>(this));
        return 0;
    }
    lk.unlock();
    // After a failed handshake run breaks out on its own, so this join returns.
    thread_.join();  // it ends by itself after a failed handshake
    ZLOG_TRACE("%p session call createnewsession failed", static_cast<void *>(this));
    return result;
}

uint32_t CSession::SendData(const void *data, uint32_t length)
{
    rudp::Engine *engine;
    {
        std::lock_guard<std::mutex> g(lock_);
        engine = engine_.get();
        // Checked under the lock, while the task below is built on the caller's thread outside it.
        if (!running_ || engine == nullptr || engine->state() != rudp::kWorking) return rudp::kNotWorking;
    }
    RudpEventHeadRoom room = {0};
    // The head room comes from event 3 on this thread too; no handler means 0.
    raise(EVENT_HEAD_ROOM, &room, sizeof room);
    std::unique_ptr<CSendTask> task = engine->BuildSendTask(static_cast<const uint8_t *>(data), length, room.headRoom);
    if (task == nullptr) return rudp::kNoMemory;
    // A zero-length packet has no sub-packets and succeeds without touching the thread.
    if (task->SubCount() == 0) return rudp::kOk;  // nothing to send
    std::unique_lock<std::mutex> lk(lock_);
    // Senders queue here: each waits until the previous send has collected its result.
    changed_.wait(lk, [this] { return !sendBusy_ || !running_; });  // one send at a time
    if (!running_) return rudp::kNotWorking;
    sendBusy_ = true;
    sendResult_ = rudp::Engine::kSendPending;
    commands_.push_back(Command{Command::kInstall, std::move(task)});
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {}
    // run sets sendResult_ only while sendBusy_ is set, and forces kNotWorking when it stops with
    // the send unfinished.
    changed_.wait(lk, [this] { return sendResult_ != rudp::Engine::kSendPending || !running_; });
    int result = sendResult_ != rudp::Engine::kSendPending ? sendResult_ : static_cast<int>(rudp::kNotWorking);
    sendBusy_ = false;
    sendResult_ = rudp::Engine::kSendPending;
    // Wakes the next sender waiting for sendBusy_ to clear.
    changed_.notify_all();
    return static_cast<uint32_t>(result);
}

uint32_t CSession::Close()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!running_) {
            // The thread is not joined from itself; on any other thread the join collects a thread
            // that has already ended.
            if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
            return 0;
        }
    }
    // The engine decides what the close means: before work it ends the handshake, while working it
    // starts the close exchange bounded by sessionTimeoutS.
    post(Command{Command::kClose, nullptr});
    // From a callback on the session thread the close only starts.
    if (thread_.get_id() == std::this_thread::get_id()) return 0;
    thread_.join();
    return 0;
}

uint32_t CSession::DirectSendTo(const void *data, int length, int flags, const struct sockaddr *to, int toLength)
{
    int fd = socket();
    // Sends raw bytes on the session socket, bypassing the engine entirely; 8 covers both a bad
    // argument and a short or failed send.
    if (fd < 0 || data == nullptr || length < 0 || to == nullptr || toLength <= 0) return 8;
    ssize_t n =
        sendto(fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL, to, static_cast<socklen_t>(toLength));
    return n == length ? 0 : 8;
}

int CSession::HeadRoom()
{
    RudpEventHeadRoom room = {0};
    raise(EVENT_HEAD_ROOM, &room, sizeof room);
    return room.headRoom;
}

bool CSession::Output(uint8_t *buffer, uint8_t *datagram, uint32_t length)
{
    RudpEventSend rec;
    rec.peer = peer_;
    rec.buffer = buffer;
    rec.datagram = datagram;
    rec.length = length;
    // The send handler may change the peer, buffer and length, or answer non-zero to drop the
    // datagram, which the engine then sees as not sent.
    if (raise(EVENT_SEND, &rec, sizeof rec) != 0) return false;
    // Sends from rec.buffer, not rec.datagram; the two coincide only when the head room is 0.
    ssize_t n =
        sendto(socket_, rec.buffer, rec.length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&rec.peer), sizeof rec.peer);
    return n == static_cast<ssize_t>(rec.length);
}

bool CSession::AllowNewSession(uint32_t nonce)
{
    // With no new-session handler every request is allowed.
    if (!hasEvent(EVENT_NEW_SESSION)) return true;
    // The callback may wait for a relay's answer on this socket: a receiver
    // hands such datagrams to event 4 meanwhile.
    receiverStop_ = false;
    // The helper reads the socket only while the callback runs; it is stopped and joined before
    // the engine's thread reads the socket again.
    std::thread receiver(&CSession::handshakeReceiver, this);
    RudpEventNonce rec = {nonce};
    int rc = raise(EVENT_NEW_SESSION, &rec, sizeof rec);
    receiverStop_ = true;
    receiver.join();
    // Only a callback answer of 0 lets the request go out.
    return rc == 0;
}

void CSession::handshakeReceiver()
{
    std::vector<uint8_t> buffer(rudp::kBigBuffer);
    while (!receiverStop_) {
        struct pollfd p = {socket_, POLLIN, 0};
        // A 10 ms poll bounds how long the helper takes to notice receiverStop_.
        if (poll(&p, 1, 10) <= 0) continue;
        uint8_t *datagram = nullptr;
        // Datagrams that reach here have already passed through event 4 and are not given to the
        // engine; a hard socket error ends the helper.
        if (receiveOne(buffer.data(), &datagram) == -2) return;
    }
}

void CSession::OnPacket(uint8_t *packet, uint32_t length)
{
    RudpEventPacket rec = {packet, length};
    raise(EVENT_PACKET, &rec, sizeof rec);
}

void CSession::OnSendStall(rudp::SendStall *stall)
{
    RudpEventSendStall rec = {stall->subCount, stall->acknowledged, stall->stalls, 0};
    raise(EVENT_SEND_STALL, &rec, sizeof rec);
    // Only the handler's keepWaiting flows back; with no handler it stays 0 and the send times
    // out.
    stall->keepWaiting = rec.keepWaiting;
}

void CSession::OnEnded() { raise(EVENT_CLOSED, nullptr, 0); }

int CSession::receiveOne(uint8_t *buffer, uint8_t **datagram)
{
    struct sockaddr_storage from;
    struct iovec iov = {buffer, rudp::kBigBuffer};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(socket_, &msg, MSG_DONTWAIT);
    // Answers -1 when nothing is waiting and -2 on any other socket error, which the callers treat
    // as the socket failing.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
    // MSG_TRUNC marks a datagram longer than the 2048-byte buffer; it is dropped and the result is
    // 0.
    if (n == 0 || (msg.msg_flags & MSG_TRUNC)) return 0;  // empty, or longer than any datagram we take
    RudpEventReceive rec;
    rec.buffer = buffer;
    rec.bufferSize = static_cast<int32_t>(rudp::kBigBuffer);
    rec.from = reinterpret_cast<sockaddr *>(&from);
    rec.fromLength = static_cast<int32_t>(msg.msg_namelen);
    rec.length = static_cast<int32_t>(n);
    rec.datagram = buffer;
    rec.consumed = 0;
    // The receive handler may consume the datagram or answer non-zero to drop it, or move datagram
    // and length to the part the engine should parse.
    if (raise(EVENT_RECEIVE, &rec, sizeof rec) != 0 || rec.consumed) return 0;
    // A moved datagram must still lie inside what was received.
    if (rec.datagram < buffer || rec.length <= 0 || rec.datagram + rec.length > buffer + n) return 0;
    *datagram = rec.datagram;
    return rec.length;
}

void CSession::run()
{
    std::vector<uint8_t> buffer(rudp::kBigBuffer);
    rudp::Engine *engine = engine_.get();
    for (;;) {
        std::deque<Command> commands;
        rudp::EngineConfig cfg;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Swapping takes every queued command at once, so the lock is not held while the
            // engine runs them.
            commands.swap(commands_);
            cfg = config_;
        }
        engine->SetConfig(cfg);
        uint64_t now = zentoa::MonoMs();
        for (Command &c : commands) {
            if (c.kind == Command::kClose)
                engine->Close(now);
            else
                engine->InstallSendTask(std::move(c.task), now);
        }
        uint64_t next = engine->Update(now);
        rudp::State st = engine->state();
        if (st == rudp::kHandshakeOver && engine->HandshakeResult() == rudp::kOk) {
            // Moving to work here means state() is already kWorking when Connect wakes, so an
            // immediate SendData is accepted.
            engine->BeginWork(now);  // working before Connect returns
            next = engine->Update(now);
        }
        int sendResult = engine->TakeSendResult();
        {
            std::lock_guard<std::mutex> g(lock_);
            // A result is handed over only to a waiting SendData, and never overwrites one not yet
            // collected.
            if (sendResult != rudp::Engine::kSendPending && sendBusy_) sendResult_ = sendResult;
            // The handshake outcome is recorded once, on the first pass that sees kHandshakeOver.
            if (st == rudp::kHandshakeOver && !handshakeDone_) {
                handshakeDone_ = true;
                handshakeResult_ = engine->HandshakeResult();
            }
        }
        changed_.notify_all();
        // kClosed is reached only after an Update has run end(), so OnEnded has already fired by
        // the time the loop exits.
        if ((st == rudp::kHandshakeOver && engine->HandshakeResult() != rudp::kOk) || engine->state() == rudp::kClosed)
            break;

        uint64_t after = zentoa::MonoMs();
        // kNever waits without limit for a datagram or a wake; other waits are capped at 60 s and
        // measured from after this pass's work.
        int timeout = next == rudp::kNever ? -1
                      : next <= after      ? 0
                                           : static_cast<int>(std::min<uint64_t>(next - after, 60000));
        struct pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int rc = poll(fds, 2, timeout);
        // A poll failure other than an interrupt is treated as the socket failing, and the next
        // pass lets the engine end.
        if (rc < 0 && errno != EINTR) {
            engine->SocketFailed(zentoa::MonoMs());
            continue;
        }
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count;
            // Reading resets the eventfd counter so the next poll blocks again; the commands
            // themselves are taken at the top of the loop.
            if (read(wake_, &count, sizeof count) < 0) {}
        }
        // Error and hang-up flags also lead to a read, so receiveOne can report the failure as -2.
        if (rc > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
            for (int i = 0; i < kDrainPerPass; ++i) {
                uint8_t *datagram = nullptr;
                int n = receiveOne(buffer.data(), &datagram);
                if (n == -1) break;
                if (n == -2) {
                    engine->SocketFailed(zentoa::MonoMs());
                    break;
                }
                if (n > 0) engine->Input(datagram, static_cast<size_t>(n), zentoa::MonoMs());
            }
        }
    }
    std::lock_guard<std::mutex> g(lock_);
    // Only a socket the session opened is closed; an attached one stays open.
    if (!attached_ && socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
    // A sender still waiting gets kNotWorking instead of waiting forever.
    if (sendBusy_ && sendResult_ == rudp::Engine::kSendPending) sendResult_ = rudp::kNotWorking;
    running_ = false;
    ZLOG_TRACE("%p session proc closed", static_cast<void *>(this));
    // Wakes Connect and SendData waiters, which all also check running_.
    changed_.notify_all();
}

// Each wrapper owns one CSession and hands the calls straight to it.
CRudpSession::CRudpSession() : session_(new CSession()) {}

CRudpSession::~CRudpSession() = default;

uint32_t CRudpSession::Connect(const char *host, unsigned short port)
{
    ZLOG_TRACE("rudpsession use instant %p %p", static_cast<void *>(this), static_cast<void *>(session_.get()));
    return session_->Connect(host, port);
}
