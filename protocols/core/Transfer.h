#ifndef ZENTOA_TRANSFER_H
#define ZENTOA_TRANSFER_H

// The transport boundary: a protocol speaks to its device through a Transfer
// and hears back through a TransferSink. Sessions are opaque handles that only
// the issuing transfer interprets. Data handed to a sink is valid only during
// the call.

#include <sys/socket.h>

class TransferSink {
public:
    // One whole application message.
    virtual void OnPack(void *data, unsigned length) { (void)data, (void)length; }
    // The connect of that session finished: 0 connected, anything else failed.
    virtual void OnConnect(void *session, int error) { (void)session, (void)error; }
    virtual void OnDisconnect() {}

protected:
    ~TransferSink() = default;  // never deleted through this interface
};

// Receiver of datagrams that arrive on a transfer's socket and belong to no
// session. The data is followed by one zero byte (readers take it as text);
// length does not count it.
class TransferUnknowPackSink {
public:
    virtual int OnUnknowPack(struct sockaddr *from, void *data, unsigned length)
    {
        (void)from, (void)data, (void)length;
        return 0;
    }
    virtual ~TransferUnknowPackSink() = default;
};

class Transfer {
public:
    enum _enTransferType {
        TRANSFER_RUDP = 0,
        TRANSFER_RUX = 1,
        TRANSFER_RUX2 = 2,
        TRANSFER_UDP = 3,
        TRANSFER_TCP = 4,
        TRANSFER_RDT = 5,
        TRANSFER_WEBSOCKET = 6,
    };

    virtual ~Transfer() = default;
    // A new session, or null. A transfer that reports the outcome also calls OnConnect.
    virtual void *Connect(const char *host, unsigned short port, const char *channel, const char *deviceId) = 0;
    // Adopt an existing UDP socket instead of opening one.
    virtual int Attach(int socket, int value) = 0;
    // A null sink detaches: nothing more is reported for that session.
    virtual void SetSink(void *session, TransferSink *sink) = 0;
    virtual void SetUnknowPackSink(TransferUnknowPackSink *sink) = 0;
    // One application message, delivered whole to the peer's OnPack; 0 or -1.
    virtual int SendData(void *session, char *data, unsigned long length) = 0;
    virtual int SendMsg(void *session, char *data, unsigned long length) = 0;
    // One raw datagram outside any session; bytes sent or -1.
    virtual int DSendData(char *data, unsigned long length, const char *host, unsigned short port) = 0;
    virtual int Close(void *session) = 0;
    virtual int OpenTransferChannel(char *host, unsigned short port, char *deviceId, char *channelName) = 0;
    virtual int CloseTransferChannel(char *host, unsigned short port, char *deviceId, char *channelName) = 0;
    virtual int GetSockFd() = 0;
    virtual int GetTransferMethodType() = 0;
};

#endif
