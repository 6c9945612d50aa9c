#ifndef RUXLINK2_UDP_DATAGRAM_PORT_H
#define RUXLINK2_UDP_DATAGRAM_PORT_H

// The sending and receiving interfaces between a socket set and its engine.
// A stream core sends through IRowUdp only, so a test can put an in-process
// link in place of the sockets.

struct sockaddr;

namespace RUX2 {

class CSubUdp;
class CRuxBuff;

class IRowUdp {
public:
    // Sends raw bytes at once.
    virtual int __DSendRuxBuff(CSubUdp *sock, sockaddr *to, unsigned char *data, int len) = 0;
    // Queues a packet for the sender threads (the queue takes its own reference).
    virtual int __DSendRuxBuff(CSubUdp *sock, CRuxBuff *b) = 0;
    virtual void SetSenderThreadCount(int n) = 0;

protected:
    ~IRowUdp() {}
};

class IRowUdpSink {
public:
    virtual void _OnRowRead(CRuxBuff *) {}
    virtual void _OnRowSend(CRuxBuff *) {}
    virtual void _OnRead(CRuxBuff *) {}
    virtual void _OnSend(CRuxBuff *) {}
    virtual void SendBuffs() {}
    virtual void PickData() {}

protected:
    ~IRowUdpSink() {}
};

}  // namespace RUX2

#endif
