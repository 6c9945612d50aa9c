/*
 * Each generation of the RUX engine gets one shared transfer that owns an engine and the UDP
 * socket it reads, and getInstance rebuilds both when it finds that socket no longer ours. Connect
 * allocates a RuxTransferSession, starts an engine stream for it and stores the session pointer in
 * the stream's user data. The engine callbacks map each stream back to its session through
 * sessionOf and forward results to the session's sink. Every public call and callback on sessions
 * takes lock_, so sessions, their stream pointers and sink calls change one at a time, and Close
 * is the only place a session is freed.
 */
#include "TransferRux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <vector>

#include "cross_log.h"
#include "cross_util.h"
#include "linux/rux_clock.h"
#include "ruxlink/ruxlink.h"
#include "rux1_runtime.h"
#include "rux2_runtime.h"

// Per-connection state handed out as the opaque session: the requested address and channel, the
// current stream and the sink. sessionOf requires mark before it trusts a pointer read back from a
// stream, and Close zeroes it before freeing.
struct RuxTransferSession {
    static const uint32_t kMark = 0x55445853;  // "SXDU"
    uint32_t mark = kMark;
    char host[32] = {};
    unsigned short port = 0;
    char channel[32] = {};
    void *stream = nullptr;  // the generation's stream
    TransferSink *sink = nullptr;
    // A connect outcome that came before any sink was set (0 or -1; 1 none):
    // the stream may connect between Connect and SetSink.
    int early = 1;
};

namespace {

// Total time, in milliseconds, that send keeps retrying a stream that takes nothing.
const int kSendWaitMs = 10000;
// Passed to SetFloatDataSize on every stream that connects at the requested address.
const int kFloatDataSize = 2048;

// Per-generation traits: the log word, the engine factory, an extra warm-up step (only generation
// 2 has one) and the engine library, both libraries reached through a RUX2::RuxLibrary reference.
template <int Gen>
struct RuxGen;
template <>
struct RuxGen<1> {
    static constexpr const char *kWord = "RUX";
    static ::IRuxlink *Create() { return ::CreateRuxlink(); }
    static void Warm() {}
    static RUX2::RuxLibrary &Library() { return RUX1::Rux1Library(); }
};
template <>
struct RuxGen<2> {
    static constexpr const char *kWord = "RUX2";
    static RUX2::IRuxlink *Create() { return RUX2::CreateRuxlink(); }
    static void Warm() { RUX2::GetTimer(); }
    static RUX2::RuxLibrary &Library() { return RUX2::Rux2Library(); }
};

template <class Stream>
RuxTransferSession *sessionOf(Stream *stream)
{
    // The user data holds the session pointer as an integer. A 0, as left by Close, OnStreamBroken
    // and the failed-connect paths, yields null, as does any pointer whose mark is not kMark.
    auto *s = reinterpret_cast<RuxTransferSession *>(static_cast<intptr_t>(stream->GetUserData()));
    return s != nullptr && s->mark == RuxTransferSession::kMark ? s : nullptr;
}

// Address text and port of a socket address (IPv4), "" when none.
void addrText(const sockaddr *a, char *text, size_t size, unsigned short *port)
{
    text[0] = '\0';
    *port = 0;
    // Missing or non-IPv4 addresses leave "" and port 0, which the callers read as no address.
    if (a == nullptr || a->sa_family != AF_INET) return;
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(a);
    inet_ntop(AF_INET, &in->sin_addr, text, static_cast<socklen_t>(size));
    *port = ntohs(in->sin_port);
}

}  // namespace

template <int Gen>
TransferRuxT<Gen> *TransferRuxT<Gen>::getInstance()
{
    // The engine library and its single instances (clock, pools) first, so
    // that they outlive the instance at exit: an engine made and ended once
    // builds them all.
    static bool warmed = [] {
        RuxGen<Gen>::Library();
        RuxGen<Gen>::Warm();
        if (Link *e = RuxGen<Gen>::Create()) {
            e->Create(nullptr, 0);
            e->Destroy();
        }
        return true;
    }();
    (void)warmed;
    // Function-local statics are built once and destroyed in reverse order, so the warm-up above
    // completes first and the instance is destroyed before what it built. initInstance runs on
    // every call, so any caller may trigger the rebuild of a dead socket.
    static TransferRuxT instance;
    instance.initInstance();
    return &instance;
}

template <int Gen>
TransferRuxT<Gen>::~TransferRuxT()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (engine_ != nullptr) engine_->Destroy();
    engine_ = nullptr;
    ZLOG_TRACE("~Transfer%s[%p]", RuxGen<Gen>::kWord, static_cast<void *>(this));
}

template <int Gen>
void TransferRuxT<Gen>::initInstance()
{
    std::lock_guard<std::mutex> hold(lock_);
    // First call only: the limits are set before the first engine exists, then the engine is
    // built.
    if (!inited_) {
        inited_ = true;
        // Nobody's relay or rendezvous server: only the SDK's engines run here.
        RUX2::RuxLimits limits = RuxGen<Gen>::Library().Limits();
        limits.servePeers = 0;
        RuxGen<Gen>::Library().SetLimits(limits);
        initRuxlink();
        return;
    }
    // On later calls a live engine on a good socket is left as is. Otherwise the engine is
    // rebuilt, and initRuxlink binds the new socket to the same localPort_.
    if (engine_ != nullptr && sockGood()) return;
    if (engine_ != nullptr) {
        // The socket is gone (its number may be someone else's now): leave it.
        engine_->Dettach();
        engine_->Destroy();
        engine_ = nullptr;
        fd_ = -1;
    }
    initRuxlink();
}

// Still our UDP socket on our port: closed from outside, or its number
// reused, it is not.
template <int Gen>
bool TransferRuxT<Gen>::sockGood()
{
    int type = 0;
    socklen_t len = sizeof type;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    // Three checks in turn: the descriptor is a datagram socket, it is IPv4, and its local port
    // equals localPort_. A closed descriptor fails getsockopt, and a number reused for another
    // socket fails unless that one is also IPv4 UDP on the same port.
    bool good = fd_ >= 0 && getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM &&
                getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &alen) == 0 && a.sin_family == AF_INET &&
                ntohs(a.sin_port) == localPort_;
    if (!good) ZLOG_TRACE("sock_ is dead");
    return good;
}

template <int Gen>
void TransferRuxT<Gen>::initRuxlink()
{
    // Caller holds lock_ (initInstance).
    engine_ = RuxGen<Gen>::Create();
    ZLOG_TRACE("CreateRuxlink%s:%p", Gen == 2 ? "2" : "", static_cast<void *>(engine_));
    if (engine_ == nullptr) {
        ZLOG_TRACE("CreateRuxlink%s Failed!, LLEH", Gen == 2 ? "2" : "");
        return;
    }
    engine_->SetSink(this);
    engine_->SetUnkownPackSink(this);
    engine_->Create(nullptr, 0);
    if (Gen == 1) engine_->SetConnectTimeOut(5);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // With localPort_ 0 on the first build the kernel picks the port, which is read back below. A
    // rebuild then asks for the same number: if the first build got 40000, the rebuild binds 40000
    // again.
    any.sin_port = htons(localPort_);
    // A failed bind leaves fd at -1, and the engine gets no socket from here.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        ZLOG_TRACE("%sTransfer:bind sock_ error(%d):%s", Gen == 2 ? "Rux2" : "Rux", errno, strerror(errno));
        close(fd);
        fd = -1;
    }
    // The engine reads this socket alone for its whole life: runs the kernel
    // keeps whole (UDP GRO) are cut up by its read loop.
    const int gro = 1;
    if (fd >= 0) setsockopt(fd, SOL_UDP, UDP_GRO, &gro, sizeof gro);
    // A nonzero Attach result counts as taken, and the descriptor is kept in fd_ for sockGood; any
    // other result closes it.
    if (fd >= 0 && engine_->Attach(fd) != 0)
        fd_ = fd;
    else if (fd >= 0)
        close(fd);
    char text[64];
    unsigned short port = 0;
    addrText(engine_->GetLocalAddr(), text, sizeof text, &port);
    // A port of 0 (no local address) keeps the previous localPort_.
    if (port != 0) {
        localPort_ = port;
        ZLOG_TRACE("%s[%p] listen on port(%u)", RuxGen<Gen>::kWord, static_cast<void *>(this), port);
    } else {
        ZLOG_TRACE("%s[%p] GetListenAddr Failed!", RuxGen<Gen>::kWord, static_cast<void *>(this));
    }
}

template <int Gen>
unsigned short TransferRuxT<Gen>::LocalPort()
{
    std::lock_guard<std::mutex> hold(lock_);
    return localPort_;
}

template <int Gen>
bool TransferRuxT<Gen>::connectBase(RuxTransferSession *s)
{
    // Caller holds lock_. A non-empty channel asks the engine for a relay connect by channel name
    // to host:port; an empty one connects directly. On a null stream the session is left untouched
    // and the caller gets false.
    if (engine_ == nullptr) return false;
    Tcp *stream;
    if (s->channel[0] != '\0') {
        stream = engine_->Connect(s->host, s->port, 0, 0, 0, 50, s->channel, nullptr, nullptr);
        ZLOG_AT(1, "%sTcp[%p]--->turn Connect <%s:%u> chnName:%s", RuxGen<Gen>::kWord, static_cast<void *>(stream),
                s->host, s->port, s->channel);
    } else {
        stream = engine_->Connect(s->host, s->port, 0, 0, 0, 50, nullptr, nullptr, nullptr);
        ZLOG_AT(1, "%sTcp[%p]--->hole Connect <%s:%u>", RuxGen<Gen>::kWord, static_cast<void *>(stream), s->host,
                s->port);
    }
    if (stream == nullptr) {
        ZLOG_TRACE("%sTcp Connect ERR(Hey,Rux, What the hell!!): nil TcpSession!!", RuxGen<Gen>::kWord);
        return false;
    }
    stream->SetUserData(static_cast<long long>(reinterpret_cast<intptr_t>(s)));
    s->stream = stream;
    return true;
}

template <int Gen>
void *TransferRuxT<Gen>::Connect(const char *host, unsigned short port, const char *channel, const char *)
{
    if (host == nullptr) return nullptr;
    RuxTransferSession *s = new (std::nothrow) RuxTransferSession();
    if (s == nullptr) return nullptr;
    // host and channel are cut to 31 characters; deviceId is ignored.
    snprintf(s->host, sizeof s->host, "%s", host);
    s->port = port;
    if (channel != nullptr) snprintf(s->channel, sizeof s->channel, "%s", channel);
    // The lock is held across connectBase so that a connect callback, which takes the same lock,
    // cannot look at the session before s->stream is set. Otherwise OnStreamConnect would find
    // s->stream != stream and close the new stream.
    std::lock_guard<std::mutex> hold(lock_);
    if (!connectBase(s)) {
        delete s;
        return nullptr;
    }
    return s;
}

template <int Gen>
void TransferRuxT<Gen>::SetSink(void *session, TransferSink *sink)
{
    if (session == nullptr) return;
    if (Gen == 1) ZLOG_TRACE("Rux SetSink session:%p, sink:%p", session, static_cast<void *>(sink));
    std::lock_guard<std::mutex> hold(lock_);
    RuxTransferSession *s = static_cast<RuxTransferSession *>(session);
    s->sink = sink;
    // A stored early outcome is delivered once, to the first non-null sink, under lock_. early
    // then goes back to 1 so a later SetSink does not repeat it. A null sink is stored as null,
    // which callbacks skip.
    if (sink != nullptr && s->early != 1) {
        int outcome = s->early;
        s->early = 1;
        sink->OnConnect(s, outcome);
    }
}

template <int Gen>
void TransferRuxT<Gen>::SetUnknowPackSink(TransferUnknowPackSink *sink)
{
    // Null is ignored, so unknownSink_ always points at a sink, the default one at first.
    if (sink != nullptr) unknownSink_.store(sink);
}

template <int Gen>
void TransferRuxT<Gen>::OnStreamPreConnect(sockaddr *addr, Tcp *stream, int error)
{
    // Only logs, and only for generation 1.
    if (Gen == 1)
        ZLOG_TRACE("OnStreamPreConnect -----> pAddr[%p], pTcp[%p], error[%d]", static_cast<void *>(addr),
                   static_cast<void *>(stream), error);
}

template <int Gen>
void TransferRuxT<Gen>::OnStreamConnect(Tcp *stream, int error)
{
    char text[64];
    unsigned short port;
    addrText(stream->GetRemoteAddr(), text, sizeof text, &port);
    ZLOG_TRACE("%sTcp[%p] OnstreamConnect<%s:%u>, erro:%d", RuxGen<Gen>::kWord, static_cast<void *>(stream), text, port,
               error);
    RuxTransferSession *again = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        RuxTransferSession *s = sessionOf(stream);
        // A stream with no session, or one the session has already replaced, is closed and nothing
        // is reported.
        if (s == nullptr || s->stream != stream) {
            stream->Close();
            return;
        }
        // On failure the stream is cut off from the session before Close. The outcome -1 goes to
        // the sink, or waits in early for SetSink.
        if (error != 0) {
            ZLOG_TRACE("%sTcp[%p] Timeout, ForceClose", RuxGen<Gen>::kWord, static_cast<void *>(stream));
            stream->SetUserData(0);
            stream->Close();
            s->stream = nullptr;
            if (s->sink != nullptr)
                s->sink->OnConnect(s, -1);
            else
                s->early = -1;
            return;
        }
        stream->SetFloatDataSize(kFloatDataSize);
        stream->SetTimeOut(10, 2, 30);
        // Whole texts compare: 10.0.0.1 is not 10.0.0.12.
        if (strcmp(s->host, text) != 0 || s->port != port) {
            ZLOG_TRACE("%sTcp[%p] OnStreamConnect: dummy <%s:%u> != <%s:%u>", RuxGen<Gen>::kWord,
                       static_cast<void *>(stream), text, port, s->host, s->port);
            stream->SetUserData(0);
            stream->Close();
            s->stream = nullptr;
            again = s;
        } else if (s->sink != nullptr) {
            s->sink->OnConnect(s, 0);
        } else {
            s->early = 0;
        }
    }
    if (again != nullptr) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!connectBase(again)) {
            if (again->sink != nullptr)
                again->sink->OnConnect(again, -1);
            else
                again->early = -1;
        }
    }
}

template <int Gen>
void TransferRuxT<Gen>::OnStreamBroken(Tcp *stream)
{
    ZLOG_TRACE("%sTcp[%p] OnStreamBroken!!", RuxGen<Gen>::kWord, static_cast<void *>(stream));
    // The session stays allocated with a null stream until Close. Later sends return 0 at once,
    // and the sink hears OnDisconnect once for each broken stream.
    std::lock_guard<std::mutex> hold(lock_);
    RuxTransferSession *s = sessionOf(stream);
    if (s == nullptr) {
        if (Gen == 1) ZLOG_TRACE("unlock onstream broken");
        return;
    }
    stream->SetUserData(0);
    s->stream = nullptr;
    if (s->sink != nullptr) s->sink->OnDisconnect();
}

template <int Gen>
void TransferRuxT<Gen>::deliver(Tcp *stream, unsigned char *data, int length)
{
    // Both read callbacks share this path, so byte data and messages reach the same OnPack. Data
    // from a stream with no session closes that stream, and negative lengths are dropped.
    std::lock_guard<std::mutex> hold(lock_);
    RuxTransferSession *s = sessionOf(stream);
    if (s == nullptr) {
        stream->Close();
        return;
    }
    if (s->sink != nullptr && length >= 0) s->sink->OnPack(data, static_cast<unsigned>(length));
}

template <int Gen>
void TransferRuxT<Gen>::OnStreamRead(Tcp *stream, unsigned char *data, int length)
{
    deliver(stream, data, length);
}

template <int Gen>
void TransferRuxT<Gen>::OnStreamMsgRead(Tcp *stream, unsigned char *data, int length)
{
    ZLOG_TRACE("OnStreamMsgRead:sz:%d", length);
    deliver(stream, data, length);
}

template <int Gen>
void TransferRuxT<Gen>::OnUnkownData(sockaddr *from, unsigned char *data, long length)
{
    // Datagrams outside 1..65536 bytes are dropped.
    if (data == nullptr || length <= 0 || length > 65536) return;
    // Readers take the datagram as text: give it its zero.
    std::vector<char> copy(data, data + length);
    // A 5-byte datagram becomes a 6-byte buffer ending in zero, while the length passed stays 5.
    copy.push_back('\0');
    unknownSink_.load()->OnUnknowPack(from, copy.data(), static_cast<unsigned>(length));
}

template <int Gen>
int TransferRuxT<Gen>::send(void *session, char *data, unsigned long length, bool msg)
{
    if (session == nullptr) {
        ZLOG_TRACE("%sSession[%p] SendData ERR: Nil Session!", RuxGen<Gen>::kWord, session);
        return -1;
    }
    // The cap keeps int(length) non-negative.
    if (data == nullptr || length > 0x7fffffffUL) return -1;
    if (msg && Gen == 2) ZLOG_TRACE("rux2:send Msg:%lu", length);
    RuxTransferSession *s = static_cast<RuxTransferSession *>(session);
    uint64_t deadline = zentoa::MonoMs() + kSendWaitMs;
    // Each pass takes the stream under the lock, raises its life count, and sends without the
    // lock. When nothing was taken it waits up to 100 ms on the stream's event, then retries.
    // Every exit past the argument checks returns 0, whether the data was taken, the stream went
    // away or the deadline passed.
    for (;;) {
        Tcp *stream;
        {
            std::lock_guard<std::mutex> hold(lock_);
            stream = static_cast<Tcp *>(s->stream);
            // Held while the stream is looked at: a broken stream is cleared under the lock.
            if (stream == nullptr || !stream->IsConnected()) return 0;
            stream->AddLife();
        }
        unsigned char *bytes = reinterpret_cast<unsigned char *>(data);
        int taken = msg ? stream->SendMsg(bytes, int(length)) : stream->SendBuff(bytes, int(length));
        if (taken <= 0 && zentoa::MonoMs() < deadline) stream->GetWaitEvent()->Wait(100);
        stream->ReleaseLife();
        if (taken > 0 || zentoa::MonoMs() >= deadline) return 0;
    }
}

template <int Gen>
int TransferRuxT<Gen>::SendData(void *session, char *data, unsigned long length)
{
    return send(session, data, length, false);
}

template <int Gen>
int TransferRuxT<Gen>::SendMsg(void *session, char *data, unsigned long length)
{
    return send(session, data, length, true);
}

template <int Gen>
int TransferRuxT<Gen>::DSendData(char *data, unsigned long length, const char *host, unsigned short port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // host must be a numeric IPv4 address, since names fail inet_pton. 65507 is the largest UDP
    // payload over IPv4.
    if (host == nullptr || inet_pton(AF_INET, host, &to.sin_addr) != 1 || length > 65507) return -1;
    std::lock_guard<std::mutex> hold(lock_);
    if (engine_ == nullptr) return -1;
    return engine_->__DSendRuxBuff(reinterpret_cast<sockaddr *>(&to), reinterpret_cast<unsigned char *>(data),
                                   static_cast<int>(length));
}

template <int Gen>
int TransferRuxT<Gen>::Close(void *session)
{
    if (session == nullptr) {
        ZLOG_TRACE("%s Close ERR:Nil Session!", RuxGen<Gen>::kWord);
        return -1;
    }
    RuxTransferSession *s = static_cast<RuxTransferSession *>(session);
    ZLOG_TRACE("%sSession[%p] Close Tcp(%p)", RuxGen<Gen>::kWord, session, static_cast<void *>(s->stream));
    std::lock_guard<std::mutex> hold(lock_);
    // User data is cleared first so that a callback still queued for this stream finds no session.
    // Only a connected stream is closed.
    if (Tcp *stream = static_cast<Tcp *>(s->stream)) {
        stream->SetUserData(0);
        if (stream->IsConnected()) stream->Close();
    }
    // A zero mark makes sessionOf reject this pointer.
    s->mark = 0;
    delete s;
    return 0;
}

template <int Gen>
int TransferRuxT<Gen>::OpenTransferChannel(char *host, unsigned short port, char *, char *channelName)
{
    ZLOG_TRACE("%s[%p] open TurnChn:%s on Svr(%s:%u)", RuxGen<Gen>::kWord, static_cast<void *>(this),
               channelName ? channelName : "", host ? host : "", port);
    std::lock_guard<std::mutex> hold(lock_);
    if (engine_ == nullptr || host == nullptr || channelName == nullptr) return 0;
    // channels_ counts opens. The call returns 0 also when it does nothing.
    ++channels_;
    engine_->GetRuxTrans()->OpenChannel(host, port, channelName);
    return 0;
}

template <int Gen>
int TransferRuxT<Gen>::CloseTransferChannel(char *host, unsigned short port, char *, char *channelName)
{
    ZLOG_TRACE("%s[%p] close TurnChn:%s on Svr(%s:%u)", RuxGen<Gen>::kWord, static_cast<void *>(this),
               channelName ? channelName : "", host ? host : "", port);
    std::lock_guard<std::mutex> hold(lock_);
    if (engine_ == nullptr || host == nullptr || channelName == nullptr) return 0;
    --channels_;
    engine_->GetRuxTrans()->CloseChannel(host, port, channelName);
    // Once the count falls to 0 or below it is clamped to 0 and every channel is closed. With two
    // opens and three closes, CloseAllChannels runs on the second close and again on the third.
    if (channels_ <= 0) {
        channels_ = 0;
        engine_->GetRuxTrans()->CloseAllChannels();
    }
    return 0;
}

// Explicit instantiations: the member definitions live only in this file, for both generations.
template class TransferRuxT<1>;
template class TransferRuxT<2>;
