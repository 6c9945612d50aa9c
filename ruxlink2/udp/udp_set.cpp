/*
 * Keeps the socket set of a CUdp as a list of CSubUdp objects it owns and deletes. Create and
 * Attach first close whatever the set held and start it with one socket, while AddBinding appends
 * further bound sockets. The first socket added becomes default_, which both send paths use when
 * the caller names no socket. closed_ records whether the set is open, and Close passes the
 * close-socket choice to the default socket before Clear closes and deletes every socket.
 */
#include "udp_set.h"

#include <arpa/inet.h>
#include <string.h>

#include "runtime/rux_library.h"

namespace RUX2 {

int CUdp::Create(const char *ip, unsigned short port)
{
    // Closing first makes Create replace the set rather than add to it; when Bind fails the set is
    // left empty and closed_ stays 1.
    Close();
    CSubUdp *s = new CSubUdp(this, lib_);
    if (s->Bind(ip, port) == 0) {
        delete s;
        return 0;
    }
    closed_ = 0;
    sockets_.push_back(s);
    if (default_ == nullptr) default_ = s;
    return 1;
}

int CUdp::Attach(int fd)
{
    // The descriptor is adopted without any check, so Attach always answers 1.
    Close();
    closed_ = 0;
    CSubUdp *s = new CSubUdp(this, lib_);
    s->BindSocket(fd);
    sockets_.push_back(s);
    if (default_ == nullptr) default_ = s;
    return 1;
}

int CUdp::AddBinding(const char *ip, unsigned short port)
{
    // The first binding goes through Create, so it becomes the default and marks the set open.
    if (sockets_.empty()) return Create(ip, port);
    CSubUdp *s = new CSubUdp(this, lib_);
    if (s->Bind(ip, port) == 0) {
        delete s;
        return 0;
    }
    sockets_.push_back(s);
    return 1;
}

void CUdp::Dettach()
{
    // Only the default socket is detached, before Close closes and deletes every socket.
    if (default_ != nullptr) default_->Dettach();
    Close();
}

void CUdp::Close()
{
    // An already closed set skips passing on the close choice but still empties the list.
    if (closed_ != 0) {
        Clear();
        return;
    }
    closed_ = 1;
    // Only the default socket gets the set's close choice; the others keep their own setting.
    if (default_ != nullptr) default_->EnableCloseSocket(closeSocket_ != 0 ? 1 : 0);
    Clear();
}

void CUdp::Clear()
{
    for (CSubUdp *s : sockets_) {
        s->Close();
        delete s;
    }
    sockets_.clear();
    default_ = nullptr;
}

CSubUdp *CUdp::GetIndexSubUdp(int i)
{
    // Any negative index or one past the end gives nullptr.
    if (i < 0 || i >= static_cast<int>(sockets_.size())) return nullptr;
    return sockets_[static_cast<size_t>(i)];
}

int CUdp::__DSendRuxBuff(CSubUdp *sock, sockaddr *to, unsigned char *data, int len)
{
    CSubUdp *s = sock != nullptr ? sock : default_;
    if (s == nullptr || to == nullptr || data == nullptr || len < 0) return 0;
    // Never to itself. Address and port are compared as they are: their XOR
    // key also matches neighbours of the same /16 whose port differs to suit.
    const sockaddr_in *dst = reinterpret_cast<const sockaddr_in *>(to);
    const sockaddr_in *self = reinterpret_cast<const sockaddr_in *>(s->GetLocalAddr());
    if (dst->sin_port == self->sin_port &&
        (dst->sin_addr.s_addr == self->sin_addr.s_addr || dst->sin_addr.s_addr == htonl(INADDR_LOOPBACK)))
        return 0;
    // The result of SendBuff is ignored; this overload always answers 0.
    s->SendBuff(to, data, len);
    return 0;
}

int CUdp::__DSendRuxBuff(CSubUdp *sock, CRuxBuff *b)
{
    CSubUdp *s = sock != nullptr ? sock : default_;
    if (s == nullptr) return 0;
    s->SendRuxBuff(b);
    return 0;
}

void CUdp::SetUnkownPackSink(IRuxUnkownPackSink *sink)
{
    for (CSubUdp *s : sockets_) s->SetUnkownPackSink(sink);
}

void CUdp::Enable_DONTFRAGMENT(int on)
{
    for (CSubUdp *s : sockets_) s->Enable_DONTFRAGMENT(on);
}

uint64_t CUdp::Malformed() const
{
    uint64_t n = 0;
    for (CSubUdp *s : sockets_) n += s->Malformed();
    return n;
}

}  // namespace RUX2
