// The read side of an engine socket over real loopback sockets: a run of
// datagrams sent at once (one segmented send, which the kernel may hand over
// as one read) and datagrams of several senders reach the engine one by one,
// intact, in order and from their sender. And the send side: what one piece
// of work sends leaves on its own thread.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "packet/rux2_packet.h"
#include "rux2_runtime.h"
#include "udp/udp_set.h"

using namespace RUX2;
using namespace rux2test;
using Bytes = std::vector<unsigned char>;

namespace {

struct Arrival {
    uint16_t port;
    Bytes bytes;  // host form for packets, as received for other datagrams
};

// Records what the socket set hands on: packets to the engine, the rest to
// the unknown-datagram receiver.
class Recorder : public IRowUdpSink, public IRuxUnkownPackSink {
public:
    void _OnRead(CRuxBuff *b) override { Add(packets, b->FromAddr(), b->GetHead(), b->GetLen()); }
    void OnUnkownData(sockaddr *from, unsigned char *d, long n) override
    {
        Add(others, *reinterpret_cast<sockaddr_in *>(from), d, static_cast<int>(n));
    }
    bool WaitCounts(size_t nPackets, size_t nOthers, int ms)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms),
                           [&] { return packets.size() >= nPackets && others.size() >= nOthers; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<Arrival> packets, others;

private:
    void Add(std::vector<Arrival> &to, const sockaddr_in &from, const unsigned char *d, int n)
    {
        std::lock_guard<std::mutex> g(m);
        to.push_back({ntohs(from.sin_port), Bytes(d, d + n)});
        cv.notify_all();
    }
};

// A data packet whose body tells it apart: its index and a filler byte.
Bytes HostData(uint16_t index, size_t bodyLen)
{
    Bytes body(bodyLen);
    for (size_t k = 0; k < bodyLen; ++k) body[k] = static_cast<unsigned char>(index * 7 + k);
    return HostPacket(0x0102, index, index, WithType(0, kTypeData, kRux2Layout), body);
}

Bytes ToWire(const Bytes &host)
{
    Bytes src = host;
    src.resize(host.size() + 9);
    Bytes out(host.size() + 4);
    int n = HostToWire(src.data(), host.size(), 9, kRux2Layout, out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
}

// The host form the read side makes of a wire packet (its checksum included).
Bytes AsReceived(const Bytes &wire)
{
    Bytes h = wire;
    size_t counted = 0;
    EXPECT_EQ(WireToHost(h.data(), h.size(), kRux2Layout, &counted), kWireOk);
    h.resize(counted);
    return h;
}

// One segmented send of datagrams of equal length (the last may be shorter):
// false when the kernel takes none.
// A message header over one buffer, with room for one control message.
struct OneBufferMsg {
    struct iovec v;
    struct msghdr h;
    union {  // last: the control header ends in a flexible array
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } ctl;
    OneBufferMsg(void *data, size_t n) : v{data, n}
    {
        memset(&h, 0, sizeof(h));
        h.msg_iov = &v;
        h.msg_iovlen = 1;
        h.msg_control = ctl.buf;
        h.msg_controllen = sizeof(ctl.buf);
    }
};

bool SendRun(int fd, uint16_t toPort, const std::vector<Bytes> &dgrams)
{
    Bytes all;
    for (const Bytes &d : dgrams) all.insert(all.end(), d.begin(), d.end());
    sockaddr_in to = Loopback(toPort);
    OneBufferMsg m(all.data(), all.size());
    m.h.msg_name = &to;
    m.h.msg_namelen = sizeof(to);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m.h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(dgrams[0].size());
    memcpy(CMSG_DATA(c), &seg, sizeof(seg));
    return sendmsg(fd, &m.h, 0) == static_cast<ssize_t>(all.size());
}

// Whether this kernel hands a segmented send over loopback to a UDP_GRO
// socket as one read: a kernel may take the option and still deliver the
// datagrams one by one.
bool KernelKeepsRuns()
{
    RawSocket from;
    int to = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof(a);
    bool kept = to >= 0 && setsockopt(to, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0 &&
                bind(to, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
                getsockname(to, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
                SendRun(from.Fd(), ntohs(a.sin_port), {Bytes(100, 1), Bytes(100, 2)});
    if (kept) {
        struct timeval wait = {10, 0};  // ends only a hang: the run is on its way
        setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        unsigned char data[512];
        OneBufferMsg m(data, sizeof(data));
        kept = recvmsg(to, &m.h, 0) == 200;
    }
    if (to >= 0) close(to);
    return kept;
}

struct UdpReads : ::testing::Test {
    CUdp udp{&Rux2Library()};
    CUdp out{&Rux2Library()};
    Recorder rec;
    uint16_t port = 0;
    void SetUp() override
    {
        udp.SetSink(&rec);
        ASSERT_EQ(udp.Create("127.0.0.1", 0), 1);
        udp.SetUnkownPackSink(&rec);
        port = ntohs(reinterpret_cast<sockaddr_in *>(udp.GetLocalAddr())->sin_port);
    }
    void TearDown() override { out.Close(); }
    // The sending socket of the send cases, on loopback; null when it failed.
    CSubUdp *Outgoing() { return out.Create("127.0.0.1", 0) == 1 ? out.GetIndexSubUdp(0) : nullptr; }
    // Sends the next data packet (its index the count so far) of len bytes
    // through sub, to the engine socket or to another loopback port.
    void SendNext(CSubUdp *sub, std::vector<Bytes> &wires, int len, uint16_t toPort = 0)
    {
        const sockaddr_in to = Loopback(toPort != 0 ? toPort : port);
        wires.push_back(ToWire(HostData(static_cast<uint16_t>(wires.size()), len)));
        CRuxBuff *b = Rux2Library().GetEmptyRuxBuff(0);
        ASSERT_EQ(b->Attach(wires.back().data(), static_cast<int>(wires.back().size())), 1);
        b->SetToAddr(reinterpret_cast<const sockaddr *>(&to));
        sub->SendRuxBuff(b);
        b->Release();
    }
    void ExpectArrivedInOrder(const std::vector<Bytes> &wires)
    {
        ASSERT_TRUE(rec.WaitCounts(wires.size(), 0, 10000));
        std::lock_guard<std::mutex> g(rec.m);
        ASSERT_EQ(rec.packets.size(), wires.size());
        for (size_t i = 0; i < wires.size(); ++i) EXPECT_EQ(rec.packets[i].bytes, AsReceived(wires[i])) << i;
    }
};

TEST_F(UdpReads, RunSentAtOnceArrivesAsItsDatagramsInOrder)
{
    struct Case {
        bool packets;  // RUX packets, else other datagrams
        size_t len;    // of each datagram of the run
        int count;     // datagrams of that length
        size_t tail;   // a shorter last one, or 0
    } cases[] = {
        {true, 1400, 5, 333},   // the second one straddles the end of the first buffer
        {true, 1400, 44, 10},   // close to the largest read
        {true, 64, 40, 0},      // many in one buffer's room
        {false, 3000, 5, 100},  // each longer than a packet buffer
        {false, 2048, 3, 2047},
    };
    RawSocket sender;
    uint64_t before = udp.GetIndexSubUdp(0)->Coalesced();
    uint16_t index = 1;
    size_t wantPackets = 0, wantOthers = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " x " << c.count << " + " << c.tail);
        std::vector<Bytes> host, wire;
        for (int k = 0; k <= c.count; ++k) {
            size_t len = k < c.count ? c.len : c.tail;
            if (len == 0) break;
            if (c.packets) {
                wire.push_back(ToWire(HostData(index++, len - 10)));
                ASSERT_EQ(wire.back().size(), len);
                host.push_back(AsReceived(wire.back()));
            } else {
                Bytes d(len);
                for (size_t j = 0; j < len; ++j) d[j] = static_cast<unsigned char>('a' + (index + j) % 26);
                d[0] = '<';  // not a RUX header
                ++index;
                host.push_back(d);
                wire.push_back(d);
            }
        }
        if (!SendRun(sender.Fd(), port, wire)) GTEST_SKIP() << "no segmented sends here";
        (c.packets ? wantPackets : wantOthers) += host.size();
        ASSERT_TRUE(rec.WaitCounts(wantPackets, wantOthers, 10000));
        std::lock_guard<std::mutex> g(rec.m);
        std::vector<Arrival> &got = c.packets ? rec.packets : rec.others;
        size_t start = (c.packets ? wantPackets : wantOthers) - host.size();
        ASSERT_EQ(got.size(), start + host.size());
        for (size_t k = 0; k < host.size(); ++k) {
            EXPECT_EQ(got[start + k].port, sender.Port()) << k;
            EXPECT_EQ(got[start + k].bytes, host[k]) << k;
        }
    }
    EXPECT_EQ(udp.Malformed(), 0u);
    // Each case was one send; where the kernel keeps runs whole, each came as
    // one read and was cut here.
    if (KernelKeepsRuns()) {
        EXPECT_EQ(udp.GetIndexSubUdp(0)->Coalesced() - before, std::size(cases));
    }
}

TEST_F(UdpReads, DatagramsOfTwoSendersInterleavedArriveAsThemselves)
{
    RawSocket a, b;
    const int kEach = 40;
    std::vector<Bytes> fromA, fromB;
    for (int k = 0; k < kEach; ++k) {
        Bytes wa = ToWire(HostData(static_cast<uint16_t>(k), 1000));
        Bytes wb = ToWire(HostData(static_cast<uint16_t>(1000 + k), 1000));
        fromA.push_back(AsReceived(wa));
        fromB.push_back(AsReceived(wb));
        a.SendTo(port, wa.data(), wa.size());
        b.SendTo(port, wb.data(), wb.size());
    }
    ASSERT_TRUE(rec.WaitCounts(2 * kEach, 0, 10000));
    std::lock_guard<std::mutex> g(rec.m);
    ASSERT_EQ(rec.packets.size(), 2u * kEach);
    size_t na = 0, nb = 0;
    for (const Arrival &x : rec.packets) {
        if (x.port == a.Port()) {
            ASSERT_LT(na, fromA.size());
            EXPECT_EQ(x.bytes, fromA[na++]);
        } else {
            ASSERT_EQ(x.port, b.Port());
            ASSERT_LT(nb, fromB.size());
            EXPECT_EQ(x.bytes, fromB[nb++]);
        }
    }
    EXPECT_EQ(na, static_cast<size_t>(kEach));
    EXPECT_EQ(nb, static_cast<size_t>(kEach));
    EXPECT_TRUE(rec.others.empty());
}

}  // namespace

// A piece of work's batch on an idle socket goes out from the thread that made
// it, in runs, without a sender thread's wake-up; it arrives whole and in order.
TEST_F(UdpReads, ABatchLeavesOnItsOwnThread)
{
    CSubUdp *sub = Outgoing();
    ASSERT_NE(sub, nullptr);
    std::vector<Bytes> wires;
    {
        CSendBatch batch;
        for (int i = 0; i < 40; ++i) SendNext(sub, wires, 900);
    }
    EXPECT_EQ(sub->HandedToSenders(), 0u);
    ExpectArrivedInOrder(wires);
}

// A read thread waits awake for the next datagram only after a round trip's
// read: one datagram after a send or two is, one after a burst of sends (a
// bulk sender's acknowledgement) is not, and the thread sleeps until the next.
TEST_F(UdpReads, ALoneDatagramAfterABurstOfSendsIsNoRoundTrip)
{
    CSubUdp *sub = udp.GetIndexSubUdp(0);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->ReadThreadCount(), 1);  // its reads come in order, one thread's
    RawSocket peer;
    const int kReads = 20;
    struct Case {
        int sendsBefore;  // packets the socket sends before each datagram comes
        uint64_t roundTrips;
    } cases[] = {{1, kReads}, {kRoundTripSends, kReads}, {kRoundTripSends + 1, 0}, {64, 0}};
    size_t arrived = 0;
    std::vector<Bytes> sent;
    // n packets from the socket, then one datagram to it, read alone.
    auto sendsThenRead = [&](int n) {
        {
            CSendBatch batch;  // leaves on this thread, before the datagram below is sent
            for (int i = 0; i < n; ++i) SendNext(sub, sent, 100, peer.Port());
        }
        Bytes w = ToWire(HostData(static_cast<uint16_t>(n), 100));
        peer.SendTo(port, w.data(), w.size());
        ASSERT_TRUE(rec.WaitCounts(++arrived, 0, 10000));
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sendsBefore << " sends before each read");
        const uint64_t before = sub->RoundTripReads();
        for (int r = 0; r < kReads; ++r) sendsThenRead(c.sendsBefore);
        // The thread tells the read's kind after handing its datagram on: one
        // more read, no round trip's, shows every one before it told.
        sendsThenRead(64);
        EXPECT_EQ(sub->HandedToSenders(), 0u);
        EXPECT_EQ(sub->RoundTripReads() - before, c.roundTrips);
    }
}

// A worker keeps one batch open over the jobs of a stream: what each job's
// own batch collected leaves with the others, in one system call, in order.
TEST_F(UdpReads, BatchesInsideABatchLeaveWithIt)
{
    CSubUdp *sub = Outgoing();
    ASSERT_NE(sub, nullptr);
    std::vector<Bytes> wires;
    {
        CSendBatch held;
        for (int job = 0; job < 3; ++job) {
            CSendBatch own;
            for (int i = 0; i < 2; ++i) SendNext(sub, wires, 100 + 300 * job);
        }
        EXPECT_EQ(sub->SendCalls(), 0u);
    }
    EXPECT_EQ(sub->SendCalls(), 1u);
    ExpectArrivedInOrder(wires);
}

// A socket the application lends goes back as it came: with runs kept whole
// its own reader would take a whole run for one datagram.
TEST(UdpLentSocket, GoesBackWithoutRunsKeptWhole)
{
    if (!KernelKeepsRuns()) GTEST_SKIP() << "this kernel delivers runs datagram by datagram";
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    {
        CUdp lent{&Rux2Library()};
        ASSERT_NE(0, lent.Attach(fd));
        lent.Dettach();
    }
    int gro = -1;
    socklen_t len = sizeof(gro);
    ASSERT_EQ(0, getsockopt(fd, SOL_UDP, UDP_GRO, &gro, &len));
    EXPECT_EQ(0, gro);
    close(fd);
}
