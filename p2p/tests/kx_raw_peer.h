#ifndef KX_RAW_PEER_H
#define KX_RAW_PEER_H

// One library and a raw UDP socket on loopback standing in for the peer of
// a session the test adopts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "kestrix.h"
#include "zolt_packet_header.h"
#include "zolt_recv.h"
#include "zolt_scramble.h"
#include "zolt_state.h"
#include "zolt_test_hooks.h"

namespace kxraw {

using Bytes = std::vector<uint8_t>;

// A connected session with a raw socket at the far end.
class SessionIO : public ::testing::Test {
protected:
    virtual void ResetEvents() {}
    void SetUp() override
    {
        ResetEvents();
        ASSERT_EQ(0, ZOLT_Initialize2(0));
        raw_ = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(raw_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(raw_, reinterpret_cast<sockaddr *>(&a), sizeof a));
        socklen_t len = sizeof raw_addr_;
        getsockname(raw_, reinterpret_cast<sockaddr *>(&raw_addr_), &len);
    }
    void TearDown() override
    {
        ZOLT_DeInitialize();
        if (raw_ >= 0) close(raw_);
    }
    // role 0: the library is the client, the raw socket the device.
    int adopt(int role = 0, uint32_t rid = 0x00015A5A, uint32_t mac = 0)
    {
        int sid = zolt_test_AdoptSession(&raw_addr_, role, rid, mac);
        lib_.sin_family = AF_INET;
        lib_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        lib_.sin_port = htons(zolt_ClassicLib().gLocalUdpPort.load());
        return sid;
    }
    // Next datagram at the raw socket, unscrambled; empty after timeout_ms.
    Bytes receive(int timeout_ms = 3000)
    {
        pollfd p{raw_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return {};
        Bytes b(2048);
        ssize_t n = recv(raw_, b.data(), b.size(), 0);
        if (n < 16) return {};
        b.resize((size_t)n);
        zolt_UnscrambleDatagram(b.data(), b.size());
        return b;
    }
    void send(Bytes m)
    {
        size_t count = (m[3] & ZOLT_FLAG_PARTIAL) ? 64 : m.size();
        TransCodePartial(m.data(), m.data(), m.size(), count);
        sendto(raw_, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&lib_), sizeof lib_);
    }
    // A message from the raw peer (the device unless stated).
    Bytes message(uint16_t type, uint16_t word, uint16_t number, uint8_t channel, const Bytes &payload,
                  uint8_t flags = ZOLT_FLAG_SENT)
    {
        Bytes m(16 + payload.size());
        ZoltPacketHeader h;
        h.type = type;
        h.direction = 0x12;
        h.session_word = word;
        h.number = number;
        h.channel = channel;
        h.flags = flags;
        h.length = (uint16_t)payload.size();
        zolt_EncodeHeader(m.data(), m.size(), h);
        std::copy(payload.begin(), payload.end(), m.begin() + 16);
        return m;
    }
    int raw_ = -1;
    sockaddr_in raw_addr_{};
    sockaddr_in lib_{};
};

inline uint16_t u16(const Bytes &b, size_t at) { return (uint16_t)(b[at] | (b[at + 1] << 8)); }

}  // namespace kxraw

#endif
