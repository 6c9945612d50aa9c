// The capability query against a raw stand-in for a device on this host
// (in a network namespace of the test's own), and the record fillers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "byte_io.h"
#include "kestrix.h"
#include "netns.h"
#include "zolt_capability.h"
#include "zolt_packet_header.h"
#include "zolt_recv.h"
#include "zolt_scramble.h"
#include "zolt_state.h"

namespace {

TEST(CapabilityRecord, FillersWriteOnlyInsideTheRecord)
{
    uint8_t buf[64];
    memset(buf, 0xEE, sizeof buf);
    setCapability(buf, 7);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(buf[i], i < 44 ? 0 : i < 48 ? 7 : 0xEE) << i;
    memset(buf, 0xEE, sizeof buf);
    setCapability2(buf, 9);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(buf[i], i < 32 ? 0 : i < 39 ? 9 : i < 48 ? 0 : 0xEE) << i;
}

TEST(CapabilityQuery, GuardOldDeviceAndTheOwnUidKept)
{
    CMS_REQUIRE_NETNS();
    // A network of this process's own, so the search port is ours alone.
    ASSERT_EQ(0, unshare(CLONE_NEWNET));
    ASSERT_EQ(0, system("ip link set lo up"));
    ZOLT_Setup_Device_Search_VirtualPort(2);
    int raw = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(32761 + 2);
    ASSERT_EQ(0, bind(raw, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    strcpy(zolt_ClassicLib().gMyUID, "KXOWN00000000000000A");  // as a device's login leaves it

    auto receive = [&](int ms, sockaddr_in *from) {
        std::vector<uint8_t> b(2048);
        pollfd p{raw, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return std::vector<uint8_t>();
        socklen_t len = sizeof *from;
        ssize_t n = recvfrom(raw, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(from), &len);
        b.resize(n > 0 ? (size_t)n : 0);
        if (b.size() >= 16) zolt_UnscrambleDatagram(b.data(), b.size());
        return b;
    };
    ZoltCapability rec;
    memset(&rec, 0xEE, sizeof rec);
    sockaddr_in from{};
    // Without the guard nothing is done and nothing is sent.
    EXPECT_EQ(-9999, ZOLT_Get_Capability("KXDEV00000000000000B", &rec, 0));
    EXPECT_TRUE(receive(300, &from).empty());

    // An old device (header version 5) answers: the result is -2, written
    // into the record's result alone.
    std::thread answer([&] {
        std::vector<uint8_t> q = receive(3000, &from);
        ASSERT_EQ(16u + 28, q.size());
        EXPECT_EQ(0x802, cms::load_le16(q.data() + 8));
        EXPECT_EQ(0, memcmp(q.data() + 16, "KXDEV00000000000000B\0\0\0\0\0\0\0\0", 28));
        std::vector<uint8_t> m(16 + 48, 0);
        ZoltPacketHeader h;
        h.version = 5;
        h.type = 0x803;
        h.direction = 0x12;
        h.length = 48;
        zolt_EncodeHeader(m.data(), m.size(), h);
        memcpy(m.data() + 16, "KXDEV00000000000000B", 20);
        cms::store_le32(m.data() + 16 + 28, 1);
        memset(m.data() + 16 + 32, 5, 7);
        TransCodePartial(m.data(), m.data(), m.size(), m.size());
        sendto(raw, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    });
    EXPECT_EQ(0, ZOLT_Get_Capability("KXDEV00000000000000B", &rec, ZOLT_CALL_GUARD));
    answer.join();
    EXPECT_EQ(-2, rec.result);
    EXPECT_EQ((uint8_t)0xEE, (uint8_t)rec.UID[0]);
    EXPECT_EQ(0xEE, rec.capability[0]);
    // The library's own UID is still the device's.
    EXPECT_STREQ(zolt_ClassicLib().gMyUID, "KXOWN00000000000000A");
    ZOLT_DeInitialize();
    close(raw);
}

}  // namespace
