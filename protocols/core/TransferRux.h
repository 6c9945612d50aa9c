#ifndef ZENTOA_TRANSFER_RUX_H
#define ZENTOA_TRANSFER_RUX_H

// The RUX transfers: one process-wide instance per generation (kind 2 RUX2,
// kind 1 first-generation RUX) owning one engine on a UDP socket of its own,
// rebuilt on the same local port when that socket dies. A session is one RUX
// stream, direct to a peer (after hole punching) or through a RUX relay
// server by channel name. Datagrams that are not RUX go to the unknown-packet
// sink, followed in their buffer by one zero byte.
//
// Sink calls (OnConnect, OnPack, OnDisconnect) run on the engine's threads
// under the instance lock, one at a time: a sink must not call Connect,
// SetSink, Close, DSendData or the channel calls of the transfer from inside
// them. After SetSink(session, null) no call reaches the previous sink.
//
// These engines do not relay for others nor answer rendezvous: a client is
// nobody's relay.

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "Transfer.h"
#include "ruxlink/ruxlink.h"
#include "ruxlink2/ruxlink2.h"

struct RuxTransferSession;

// The engine interfaces of each generation (the same operations in the same
// slots, distinct types).
template <int Gen>
struct RuxTypes;
template <>
struct RuxTypes<1> {
    typedef ::IRuxlink Link;
    typedef ::IRuxTcp Tcp;
    typedef ::IRuxTcpSink TcpSink;
    typedef ::IRuxUnkownPackSink UnknownSink;
};
template <>
struct RuxTypes<2> {
    typedef RUX2::IRuxlink Link;
    typedef RUX2::IRuxTcp Tcp;
    typedef RUX2::IRuxTcpSink TcpSink;
    typedef RUX2::IRuxUnkownPackSink UnknownSink;
};

template <int Gen>
class TransferRuxT : public Transfer, public RuxTypes<Gen>::TcpSink, public RuxTypes<Gen>::UnknownSink {
public:
    typedef typename RuxTypes<Gen>::Link Link;
    typedef typename RuxTypes<Gen>::Tcp Tcp;

    static TransferRuxT *getInstance();

    // The session at once, or null; the outcome comes through OnConnect.
    // With a channel, host:port is the relay server serving it.
    void *Connect(const char *host, unsigned short port, const char *channel, const char *deviceId) override;
    int Attach(int, int) override { return 0; }
    void SetSink(void *session, TransferSink *sink) override;
    void SetUnknowPackSink(TransferUnknowPackSink *sink) override;
    // 0 once taken, or when the stream is gone; waits at most 10 s for room.
    int SendData(void *session, char *data, unsigned long length) override;
    int SendMsg(void *session, char *data, unsigned long length) override;
    int DSendData(char *data, unsigned long length, const char *host, unsigned short port) override;
    int Close(void *session) override;
    int OpenTransferChannel(char *host, unsigned short port, char *deviceId, char *channelName) override;
    int CloseTransferChannel(char *host, unsigned short port, char *deviceId, char *channelName) override;
    int GetSockFd() override { return -1; }
    int GetTransferMethodType() override { return Gen; }
    // The engine's local port (host order), kept across rebuilds.
    unsigned short LocalPort();

    // the stream sink
    void OnStreamPreConnect(sockaddr *addr, Tcp *stream, int error) override;
    void OnStreamConnect(Tcp *stream, int error) override;
    void OnStreamBroken(Tcp *stream) override;
    void OnStreamRead(Tcp *stream, unsigned char *data, int length) override;
    void OnStreamMsgRead(Tcp *stream, unsigned char *data, int length) override;
    // the sink of datagrams that are not RUX
    void OnUnkownData(sockaddr *from, unsigned char *data, long length) override;

    ~TransferRuxT() override;

private:
    TransferRuxT() = default;
    void initInstance();
    void initRuxlink();
    bool sockGood();
    bool connectBase(RuxTransferSession *s);
    int send(void *session, char *data, unsigned long length, bool msg);
    void deliver(Tcp *stream, unsigned char *data, int length);

    std::mutex lock_;
    bool inited_ = false;
    Link *engine_ = nullptr;
    TransferUnknowPackSink defaultUnknown_;
    std::atomic<TransferUnknowPackSink *> unknownSink_{&defaultUnknown_};
    int channels_ = 0;
    int fd_ = -1;
    unsigned short localPort_ = 0;
};

typedef TransferRuxT<1> TransferRux;
typedef TransferRuxT<2> TransferRux2;

#endif
