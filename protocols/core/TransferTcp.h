#ifndef ZENTOA_TRANSFER_TCP_H
#define ZENTOA_TRANSFER_TCP_H

// One TCP connection carrying LTCP frames both ways, with a receive thread
// that hands each whole frame to the sink. The session is the connection's
// _Communication object. A TransferTcp carries at most one connection in its
// life: after Close (or the end of its connection) it connects no more.
//
// Sink calls: OnPack once per frame on the receive thread, without a lock of
// the transfer; OnDisconnect once when the receive thread ends, under the
// connection lock (so a sink must not call SetSink or Close of this transfer
// from inside it). Close waits for the receive thread, so it must not be
// called from inside OnPack or OnDisconnect either.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TransferDefaults.h"
#include "communication.h"

class TransferTcp : public TransferDefaults {
public:
    TransferTcp();
    ~TransferTcp() override;
    TransferTcp(const TransferTcp &) = delete;
    TransferTcp &operator=(const TransferTcp &) = delete;

    // host is dotted IPv4 text; the last two arguments are not used.
    void *Connect(const char *host, unsigned short port, const char *channel, const char *deviceId) override;
    // A connection that ended before its owner set a sink reports its
    // OnDisconnect to the first sink set afterwards.
    void SetSink(void *session, TransferSink *sink) override;
    // 0 when the whole frame went out. Lengths of 0 or above 1048576 are
    // refused without writing. A failed send ends the connection: part of a
    // frame may be out, and the peer could not find the next one.
    int SendData(void *session, char *data, unsigned long length) override;
    int SendMsg(void *session, char *data, unsigned long length) override;
    int Close(void *session) override;
    int GetTransferMethodType() override { return 4; }

private:
    void ReceiveThread(_Communication *c);
    void Teardown(_Communication *c);

    std::mutex connLock_;  // conn_, the close and teardown flags, sending_
    std::condition_variable connCv_;
    _Communication *conn_ = nullptr;
    bool closeRequested_ = false;  // never cleared
    bool used_ = false;            // a connection was made once
    bool tearingDown_ = false;
    bool disconnectUnheard_ = false;  // the end went to the default sink
    int sending_ = 0;                 // sends in flight; the socket stays open until they end

    std::atomic<TransferSink *> sink_;
    TransferNullSink defaultSink_;
    std::atomic<bool> running_{false};

    std::mutex joinLock_;
    std::thread thread_;

    std::mutex sendLock_;  // keeps the writes of one frame together
};

#endif
