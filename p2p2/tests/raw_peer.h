#ifndef ZT2_RAW_PEER_H
#define ZT2_RAW_PEER_H

// The other end of a session as a bare UDP socket on loopback: it sees
// exactly the datagrams the library sends (unscrambled and checked) and
// sends hand-built messages back.

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "zolt_message_codec.h"
#include "zt2_test_hooks.h"

namespace zt2test {

struct RxMessage {
    ZoltPacketHeader h;
    std::vector<uint8_t> bytes;  // the whole message, unscrambled
    uint16_t from_port = 0;      // the sender's port (host order)
    const uint8_t *payload() const { return bytes.data() + 16; }
};

class RawPeer {
public:
    // Bound to `ip`: any address of the loopback net (127.0.0.1 by default).
    explicit RawPeer(const char *ip = "127.0.0.1")
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawPeer() { close(fd_); }
    uint16_t port() const { return port_; }
    void target(uint16_t lib_port) { lib_port_ = lib_port; }

    // The next datagram within ms; false when none came. A datagram the
    // reception checks refuse fails the test through `ok`.
    bool Receive(RxMessage *m, int ms = 3000, size_t *raw_len = nullptr)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) return false;
        m->from_port = ntohs(from.sin_port);
        if (raw_len) *raw_len = (size_t)n;
        if (zolt_ReceiveMessage(buf, (size_t)n, m->h) != ZOLT_RX_OK) return false;
        m->bytes.assign(buf, buf + 16 + m->h.length);
        return true;
    }
    // The next message of one of the given types, skipping others (alive
    // messages of the library's timer, say).
    bool ReceiveType(RxMessage *m, std::vector<uint16_t> types, int ms = 3000, size_t *raw_len = nullptr)
    {
        for (int i = 0; i < 200; ++i) {
            if (!Receive(m, ms, raw_len)) return false;
            for (uint16_t t : types)
                if (m->h.type == t) return true;
        }
        return false;
    }
    // Scrambles and sends a built message (flags bit 1 set as a sender does).
    void Send(uint8_t *msg, size_t len)
    {
        msg[3] |= ZOLT_HF_SENT;
        uint8_t wire[2048];
        zolt_ScrambleForSend(msg, wire, len);
        SendRaw(wire, len);
    }
    void SendRaw(const uint8_t *bytes, size_t len)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(lib_port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, bytes, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // Drops whatever is queued.
    void Drain()
    {
        RxMessage m;
        while (Receive(&m, 0)) {}
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint16_t lib_port_ = 0;
};

// A connected session of this library towards the peer (relay session id
// 0x0abc on relay paths); its id or a negative code.
inline int AdoptTowards(const RawPeer &peer, bool two_words, int path, int role)
{
    ZoltTestSession t;
    t.peer_port = peer.port();
    t.two_words = two_words;
    t.path = path;
    t.role = role;
    t.relay_sid = 0x0abc;
    return zt2_test_AdoptSession(t);
}

}  // namespace zt2test

#endif
