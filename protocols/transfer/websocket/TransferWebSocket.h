#ifndef ZENTOA_TRANSFER_WEBSOCKET_H
#define ZENTOA_TRANSFER_WEBSOCKET_H

// One client WebSocket to the relay (tcpt) server or its proxy, for SOUP
// over WebSocket. The resource names the device by its cloud identifier
// and the application by its bundle identifier. Every message sent is one
// binary frame; every data frame received (text or binary) goes to the
// sink's OnPack on the receive thread. An alive thread pings at once and
// then every ping period (26 s).
//
// Connects to the relay proxy's port (81; the setting ZENTOA_TCPT_PROXY_PORT
// names another) share one handshake per device: the first caller performs
// it, the others wait for its outcome and follow the same redirect.
//
// Sink calls: OnPack without a lock of the transfer; OnDisconnect once when
// the connection ends for a reason other than Close. Close waits for both
// threads, so no sink call comes after it returns.

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TransferDefaults.h"
#include "websocket.h"

class TransferWebSocket : public TransferDefaults {
public:
    TransferWebSocket();
    ~TransferWebSocket() override;
    TransferWebSocket(const TransferWebSocket &) = delete;
    TransferWebSocket &operator=(const TransferWebSocket &) = delete;

    // The session is the WebSocket, or null. channel is not used.
    void *Connect(const char *host, unsigned short port, const char *channel, const char *ovixid) override;
    void SetSink(void *session, TransferSink *sink) override;
    int SendData(void *session, char *data, unsigned long length) override;
    // Always 0; a null session still closes this transfer's WebSocket.
    int Close(void *session) override;
    int GetTransferMethodType() override { return 6; }

    // The shared connect for key: 0 connected, -2 redirected to a TCP relay
    // (ws names it), -3 redirected to RUX, -1 failed.
    static int GetTcptInfo(WebSocket_s *ws, const char *key, int seconds);
    // Callers inside the shared connect for key (0 when none).
    static int SharedConnectCallers(const char *key);
    // The ping period; tests shorten it.
    static void SetPingPeriodMs(int ms);
    // The relay proxy's port: the setting, else 81.
    static unsigned short ProxyPort();

private:
    void RecvThread();
    void AliveThread();
    // Under lock_: takes the WebSocket out, wakes and waits for its users,
    // and closes it.
    void dropLocked(std::unique_lock<std::mutex> &hold);
    // Borrows the WebSocket for a call made outside lock_; null when gone.
    WebSocket_s *borrow();
    void giveBack();
    void joinThreads();

    std::mutex lock_;  // ws_, the flags, users_ and the sink
    std::condition_variable cv_;
    WebSocket_s *ws_ = nullptr;
    int users_ = 0;  // receives, sends and pings in flight on ws_
    bool running_ = false;
    bool closeRequested_ = false;
    bool connecting_ = false;
    std::atomic<TransferSink *> sink_;
    TransferNullSink defaultSink_;
    std::thread recv_;
    std::thread alive_;
    std::mutex sendLock_;  // one frame at a time, pings included
};

#endif
