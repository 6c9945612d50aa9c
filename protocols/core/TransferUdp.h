#ifndef ZENTOA_TRANSFER_UDP_H
#define ZENTOA_TRANSFER_UDP_H

// One unconnected IPv4 UDP socket with a receive thread and no sessions:
// single datagrams out to any address (DSendData), every datagram in to the
// unknown-packet sink, followed in its buffer by one zero byte (also after a
// full 2048-byte one). Hole punching uses it for a fresh socket and then
// hands the socket to the reliable-UDP transfer (GetSockFd). Its method
// number is 0.

#include <atomic>
#include <mutex>
#include <thread>

#include "TransferDefaults.h"

class TransferUdp : public TransferDefaults {
public:
    static const unsigned kMaxDatagram = 2048;

    TransferUdp();
    // Closes the socket unless it was taken with GetSockFd.
    ~TransferUdp() override;
    TransferUdp(const TransferUdp &) = delete;
    TransferUdp &operator=(const TransferUdp &) = delete;

    void *Connect(const char *, unsigned short, const char *, const char *) override { return nullptr; }
    void SetSink(void *, TransferSink *) override {}
    int SendData(void *, char *, unsigned long) override { return 0; }
    int Close(void *) override { return 0; }
    // A non-null sink replaces the current one; null keeps it.
    void SetUnknowPackSink(TransferUnknowPackSink *sink) override;
    // Bytes sent to dotted IPv4 host:port, or -1.
    int DSendData(char *data, unsigned long length, const char *host, unsigned short port) override;
    // Stops reception and gives the socket away: once it returns, no more
    // datagrams reach the sink (unless called from inside the sink, which
    // then sees its current call end the reception). -1 when there is none.
    int GetSockFd() override;
    int GetTransferMethodType() override { return 0; }
    unsigned short LocalPort() const;

private:
    void receive();
    void stopReceive();

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> taken_{false};
    std::mutex sinkLock_;
    TransferUnknowPackSink defaultSink_;
    TransferUnknowPackSink *sink_ = &defaultSink_;
    std::thread thread_;
};

#endif
