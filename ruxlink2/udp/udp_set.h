#ifndef RUXLINK2_UDP_UDP_SET_H
#define RUXLINK2_UDP_UDP_SET_H

// The UDP socket set of an engine: one or more sockets, the first of which is
// the default. The set either binds its own socket (Create) or adopts one the
// application bound (Attach); Dettach gives an adopted socket back open.

#include <vector>

#include "datagram_port.h"
#include "sub_udp.h"

namespace RUX2 {

class CUdp : public IRowUdp {
public:
    explicit CUdp(RuxLibrary *lib) : lib_(lib) {}
    virtual ~CUdp() { Close(); }

    int Create(const char *ip, unsigned short port);
    int Attach(int fd);
    int AddBinding(const char *ip, unsigned short port);
    void Dettach();
    void EnableClose(int on) { closeSocket_ = on; }
    void Close();
    sockaddr *GetLocalAddr() { return default_ != nullptr ? default_->GetLocalAddr() : nullptr; }
    CSubUdp *GetIndexSubUdp(int i);
    int __DSendRuxBuff(CSubUdp *sock, sockaddr *to, unsigned char *data, int len) override;
    int __DSendRuxBuff(CSubUdp *sock, CRuxBuff *b) override;
    void SetSenderThreadCount(int n) override
    {
        if (n > 0) senders_ = n;
    }
    int SenderThreadCount() const { return senders_; }
    void SetSink(IRowUdpSink *s) { sink_ = s; }
    void SetUnkownPackSink(IRuxUnkownPackSink *s);
    void Enable_DONTFRAGMENT(int on);
    void _OnReadRuxBuff(CRuxBuff *b)
    {
        if (sink_ != nullptr) sink_->_OnRead(b);
    }
    void _OnSendRuxBuff(CRuxBuff *b)
    {
        if (sink_ != nullptr) sink_->_OnSend(b);
    }
    static int GetLocalAddress(char *out, int n) { return CSubUdp::GetLocalAddress(out, n); }
    int IsClosed() const { return closed_; }
    uint64_t Malformed() const;
    RuxLibrary *Library() const { return lib_; }

private:
    void Clear();

    RuxLibrary *lib_;
    IRowUdpSink *sink_ = nullptr;
    CSubUdp *default_ = nullptr;
    std::vector<CSubUdp *> sockets_;
    int closeSocket_ = 1;
    int closed_ = 1;
    int senders_ = 3;
};

}  // namespace RUX2

#endif
