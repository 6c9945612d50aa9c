#ifndef ZENTOA_TRANSFER_RUDP_H
#define ZENTOA_TRANSFER_RUDP_H

// One session of the SDK's reliable UDP to a peer: directly (often on a
// socket that hole punching opened and handed over with Attach), or through
// the SDK's relay server after OpenTransferChannel. The relay route asks the
// server for a channel (request 0x3001 with the enciphered id, answer 0x4001
// with two tokens) and puts the 32-byte relay head (0x3002) in front of
// every datagram of the session; see nrut_head.h. Method number 0.
//
// Sink calls run on the session's threads: OnConnect from Connect's thread,
// OnPack per packet, OnDisconnect when the session ends.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "TransferDefaults.h"
#include "rudp_session.h"

class TransferRudp : public TransferDefaults {
public:
    TransferRudp();
    ~TransferRudp() override;
    TransferRudp(const TransferRudp &) = delete;
    TransferRudp &operator=(const TransferRudp &) = delete;

    // The session is the transfer itself; null when the session failed (its
    // socket is then closed).
    void *Connect(const char *host, unsigned short port, const char *channel, const char *deviceId) override;
    int Attach(int socket, int nonce) override;
    void SetSink(void *session, TransferSink *sink) override;
    int SendData(void *session, char *data, unsigned long length) override;
    int Close(void *session) override;
    // Relay mode for the next Connect: the relay server host:port and the id
    // (at most 15 characters used).
    int OpenTransferChannel(char *host, unsigned short port, char *deviceId, char *channelName) override;
    int GetTransferMethodType() override { return 0; }

private:
    static int onEvent(int event, void *data, int length, void *user);
    int event(int event, void *data);
    int getTurnInfo();

    CRudpSession session_;
    TransferNullSink defaultSink_;
    std::atomic<TransferSink *> sink_{&defaultSink_};
    std::mutex lock_;
    std::condition_variable changed_;
    // Guarded by lock_.
    bool relayMode_ = false;
    char relayHost_[32] = {};
    unsigned short relayPort_ = 0;
    char id_[16] = {};
    sockaddr_in relay_ = {};
    bool answered_ = false;
    uint32_t nonce_ = 0;
    bool closed_ = false;
    uint32_t token1_ = 0, token2_ = 0;
};

#endif
