// The connect side of the test server's second-generation mode: the bytes
// of its answers, and a running kx_server --gen 2 on loopback answering a
// client and a device made of bare sockets, over UDP and over TCP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen2_server.h"
#include "raw_peer.h"
#include "wire_bytes.h"
#include "byte_io.h"
#include "zolt_connect_codec.h"
#include "zolt_login_codec.h"
#include "zolt_message_codec.h"
#include "zentoa_p2p.h"
#include "zentoa_p2p_device.h"
#include "zolt_scramble.h"

using zt2test::Gen2Server;
using zt2test::Hex;
using zt2test::kUid;
using zt2test::RawPeer;
using zt2test::RxMessage;
using zt2test::ToHex;

namespace {

// The two words of the random ID. In the expected bytes they appear little-endian, as 44 33 22 11
// 88 77 66 55.
const uint32_t kId[2] = {0x11223344, 0x55667788};

// A zero or negative length from an encoder prints "(none)", so a failed encode shows up as a
// mismatch instead of reading the buffer.
std::string hexOf(const uint8_t *p, int n) { return n > 0 ? ToHex(p, (size_t)n) : "(none)"; }

// The port is given in host order and stored in network order.
sockaddr_in loop(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// The port (network order) of an address record.
uint16_t portIn(const ZoltNetAddr &r)
{
    uint16_t port;
    // Reads bytes 2-3 of the record unchanged. The records built here hold the port high byte
    // first at 2-3 and the IPv4 address at 4-7.
    memcpy(&port, reinterpret_cast<const uint8_t *>(&r) + 2, 2);
    return port;
}

// The long session request for kUid and kId.
int sessionRequest(uint8_t *buf, size_t size, uint32_t nat = 0)
{
    zolt2::RlySessionInfoRequest q;
    memcpy(q.uid, kUid, 20);
    q.w0 = kId[0];
    q.w1 = kId[1];
    q.nat = nat;
    return zolt2::EncodeRlySessionInfoRequest(buf, size, q);
}

// Parses the digits after the first ':'. With no ':', find returns npos, npos+1 wraps to 0, and
// the whole string is parsed.
uint16_t portOf(const std::string &addr) { return (uint16_t)atoi(addr.c_str() + addr.find(':') + 1); }

}  // namespace

// ---- the answers' bytes ----

TEST(VpgServerWire, AnswerLayouts)
{
    // In each expected header, byte 2 carries the encoder's third argument, bytes 4-5 the payload
    // length and bytes 8-9 the type. For example, 0x206 long has 20 UID bytes + 4 result bytes + 8
    // ID bytes = 32 = 0x20.
    const std::string uid = zt2test::kUidHex;
    uint8_t buf[256];
    struct Case {
        const char *name;
        std::function<int(uint8_t *, size_t)> encode;
        std::string want;
    } cases[] = {
        // Pre-check answer: NAT type at message offset 52, library version at 56.
        {"0x212", [](uint8_t *b, size_t n) { return zolt2::EncodePrecheckR(b, n, 12, kUid, 3, 0x03010200); },
         "04 02 0c 00 2c 00 00 00 12 02 00 00 00 00 00 00 " + uid + " z16 03 z3 00 02 01 03"},
        {"0x206 long", [](uint8_t *b, size_t n) { return zolt2::EncodeRlyRequestR(b, n, 11, kUid, -7, kId); },
         "04 02 0b 00 20 00 00 00 06 02 00 00 00 00 00 00 " + uid + " f9 ff ff ff 44 33 22 11 88 77 66 55"},
        {"0x206 short", [](uint8_t *b, size_t n) { return zolt2::EncodeRlyRequestR(b, n, 10, kUid, -5, nullptr); },
         "04 02 0a 00 18 00 00 00 06 02 00 00 00 00 00 00 " + uid + " fb ff ff ff"},
        {"0x103 long", [](uint8_t *b, size_t n) { return zolt2::EncodeRlyKnock(b, n, 12, kUid, kId); },
         "04 02 0c 00 1c 00 00 00 03 01 00 00 00 00 00 00 " + uid + " 44 33 22 11 88 77 66 55"},
        {"0x103 short", [](uint8_t *b, size_t n) { return zolt2::EncodeRlyKnock(b, n, 12, kUid, nullptr); },
         "04 02 0c 00 14 00 00 00 03 01 00 00 00 00 00 00 " + uid},
        {"0x213",
         [](uint8_t *b, size_t n) { return zolt2::EncodeUidResult(b, n, MSG_P2P_PRECHECK_RESULT, 12, kUid, -6); },
         "04 02 0c 00 18 00 00 00 13 02 00 00 00 00 00 00 " + uid + " fa ff ff ff"},
    };
    for (const Case &c : cases) {
        // Filling with 0xEE makes any byte the encoder skips show up as a mismatch rather than as
        // a lucky zero.
        memset(buf, 0xEE, sizeof buf);
        const int n = c.encode(buf, sizeof buf);
        const std::vector<uint8_t> want = Hex(c.want);
        EXPECT_EQ(ToHex(want.data(), want.size()), hexOf(buf, n)) << c.name;
        // Too small a buffer: nothing.
        EXPECT_EQ(-1, c.encode(buf, want.size() - 1)) << c.name;
    }
}

// EncodeRlySessionInfo's fourth argument selects the layout for the device or for the client. Both
// layouts share the head up to the random ID, and decoding with the same flag must recover every
// field.
TEST(VpgServerWire, SessionInformationIsReadBackByEachEnd)
{
    zolt2::RlySessionInfo m;
    memcpy(m.uid, kUid, 20);
    m.relay_sid = 0x0123;
    m.long_form = true;
    m.w0 = kId[0];
    m.w1 = kId[1];
    uint8_t *rec = reinterpret_cast<uint8_t *>(&m.at24);
    // The port 0x1234 = 4660 is stored high byte first at 2-3, followed by the four address bytes.
    const uint8_t other[8] = {0, 0, 0x12, 0x34, 10, 0, 0, 2};  // 10.0.0.2:4660
    memcpy(rec, other, sizeof other);
    m.at40 = m.at24;
    m.addr_word = 0x03010200;
    m.version = 0x11;
    m.nat = 2;
    // The payload length is 0x58 = 88, and relay_sid 0x0123 sits little-endian at payload offset
    // 20.
    const std::string head = "04 02 0c 00 58 00 00 00 03 03 00 00 00 00 00 00 " + std::string(zt2test::kUidHex) +
                             " 23 01 00 00 00 00 12 34 0a 00 00 02 z8 00 00 12 34 0a 00 00 02 z8 "
                             "44 33 22 11 88 77 66 55 ";
    struct Case {
        bool device;
        std::string tail;  // from payload offset 64
    } cases[] = {
        {true, "00 02 01 03 z4 11 z7 02 z7"},      // 64 word, 72 version, 80 NAT
        {false, "z4 00 02 01 03 z4 11 z7 02 z3"},  // 68, 76, 84
    };
    for (const Case &c : cases) {
        uint8_t buf[256];
        const int n = zolt2::EncodeRlySessionInfo(buf, sizeof buf, 12, c.device, m);
        const std::vector<uint8_t> want = Hex(head + c.tail);
        EXPECT_EQ(ToHex(want.data(), want.size()), hexOf(buf, n)) << c.device;
        // The library's own reader finds what the server put there.
        zolt2::RlySessionInfo got;
        // The decoder gets only the payload: it skips the 16-byte header and passes n - 16 as the
        // length.
        ASSERT_EQ(0, zolt2::DecodeRlySessionInfo(buf + 16, (size_t)n - 16, c.device, got));
        EXPECT_TRUE(got.long_form && got.has_nat && got.has40);
        EXPECT_EQ(0x0123, got.relay_sid);
        EXPECT_EQ(kId[0], got.w0);
        EXPECT_EQ(kId[1], got.w1);
        EXPECT_EQ(0x11, got.version);
        EXPECT_EQ(2, got.nat);
        EXPECT_EQ(m.addr_word, got.addr_word);
        EXPECT_EQ(0, memcmp(&got.at24, other, 8));
        EXPECT_EQ(0, memcmp(&got.at40, other, 8));
    }
    // The short form: the other end at 24 alone.
    m.long_form = false;
    uint8_t buf[256];
    // With long_form cleared, the payload length drops to 0x2c = 44, and the IDs, the second
    // record and the tail are not written.
    const int n = zolt2::EncodeRlySessionInfo(buf, sizeof buf, 10, false, m);
    const std::vector<uint8_t> want = Hex("04 02 0a 00 2c 00 00 00 03 03 00 00 00 00 00 00 " +
                                          std::string(zt2test::kUidHex) + " 23 01 00 00 00 00 12 34 0a 00 00 02 z12");
    EXPECT_EQ(ToHex(want.data(), want.size()), hexOf(buf, n));
}

TEST(VpgServerWire, RequestsAreReadWithinTheirBytes)
{
    uint8_t buf[600];
    // Relay request: 20 bytes without the random ID, 32 with it.
    const int n = zolt2::EncodeRlyRequest(buf, sizeof buf, kUid, true, kId[0], kId[1]);
    zolt2::RlyRequest q;
    // The same q is decoded again at 31 bytes. The short read sets w0 back to 0 instead of leaving
    // the value from the long read.
    ASSERT_EQ(0, zolt2::DecodeRlyRequest(buf + 16, (size_t)n - 16, q));
    EXPECT_TRUE(q.long_form);
    EXPECT_EQ(kId[1], q.w1);
    ASSERT_EQ(0, zolt2::DecodeRlyRequest(buf + 16, 31, q));
    EXPECT_FALSE(q.long_form);
    EXPECT_EQ(0u, q.w0);
    EXPECT_EQ(-1, zolt2::DecodeRlyRequest(buf + 16, 19, q));

    // Session request: 20 or 44.
    zolt2::RlySessionInfoRequest s;
    memcpy(s.uid, kUid, 20);
    s.w0 = kId[0];
    s.w1 = kId[1];
    s.flag = 1;
    s.nat = 3;
    const int m = zolt2::EncodeRlySessionInfoRequest(buf, sizeof buf, s);
    zolt2::RlySessionInfoRequest got;
    // The session request follows the same rule: 44 bytes read as the long form, 43 as the short
    // form, and below 20 fails.
    ASSERT_EQ(0, zolt2::DecodeRlySessionInfoRequest(buf + 16, (size_t)m - 16, got));
    EXPECT_TRUE(got.long_form);
    EXPECT_EQ(3u, got.nat);
    EXPECT_EQ(kId[0], got.w0);
    ASSERT_EQ(0, zolt2::DecodeRlySessionInfoRequest(buf + 16, 43, got));
    EXPECT_FALSE(got.long_form);
    EXPECT_EQ(-1, zolt2::DecodeRlySessionInfoRequest(buf + 16, 19, got));

    // Connect outcomes: a report needs its 528 bytes, a success message 40.
    uint8_t p[528] = {};
    memcpy(p, kUid, 20);
    p[38] = 1;
    cms::store_le32(p + 40, (uint32_t)-42);
    cms::store_le32(p + 524, 1234);
    zolt2::ConnectOutcome c;
    ASSERT_EQ(0, zolt2::DecodeConnectOutcome(MSG_CONNECT_REPORT, p, 528, c));
    EXPECT_EQ(-42, c.result);
    EXPECT_EQ(1, c.mode);
    EXPECT_EQ(1234u, c.ms);
    EXPECT_EQ(-1, zolt2::DecodeConnectOutcome(MSG_CONNECT_REPORT, p, 527, c));
    p[38] = 0xFF;
    ASSERT_EQ(0, zolt2::DecodeConnectOutcome(MSG_CONNECT_SUCCESS, p, 40, c));
    EXPECT_EQ(-1, c.mode);
    EXPECT_EQ(-1, zolt2::DecodeConnectOutcome(MSG_CONNECT_SUCCESS, p, 39, c));
    EXPECT_EQ(-1, zolt2::DecodeConnectOutcome(MSG_P2P_REQUEST, p, 528, c));
}

// ---- a running server ----

namespace {

// A client over one of the server's TCP ports: scrambled frames both ways.
class TcpPeer {
public:
    // The connect result is kept for ok(). The destructor closes fd_ whether or not the connect
    // worked.
    explicit TcpPeer(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loop(port);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~TcpPeer() { close(fd_); }
    bool ok() const { return ok_; }
    void Send(uint8_t *msg, size_t len)
    {
        // Sets the sent flag in header byte 3 of the caller's buffer before scrambling. Callers
        // keep len within the 2048-byte wire buffer.
        msg[3] |= ZOLT_HF_SENT;
        uint8_t wire[2048];
        zolt_ScrambleForSend(msg, wire, len);
        // The ASSERT ends only Send, not the test, on a short send.
        ASSERT_EQ((ssize_t)len, send(fd_, wire, len, MSG_NOSIGNAL));
    }
    // The next framed message within ms.
    bool Receive(RxMessage *m, int ms = 5000)
    {
        uint8_t buf[2048];
        // Only the first 16 bytes are unscrambled, into head, to learn the payload length at
        // offset 4. buf keeps the bytes as received, and zolt_ReceiveMessage takes the whole
        // frame.
        if (!readAll(buf, 16, ms)) return false;
        uint8_t head[16];
        ReverseTransCodePartial(buf, head, 16, 16);
        const size_t len = cms::load_le16(head + 4);
        // A length that would overrun buf is refused before the rest is read.
        if (len > sizeof buf - 16 || !readAll(buf + 16, len, ms)) return false;
        if (zolt_ReceiveMessage(buf, 16 + len, m->h) != ZOLT_RX_OK) return false;
        m->bytes.assign(buf, buf + 16 + len);
        return true;
    }

private:
    // Loops over partial TCP reads. Each poll gets the full ms again, so the total wait can exceed
    // ms. Zero from recv (peer closed) or an error returns false.
    bool readAll(uint8_t *p, size_t n, int ms)
    {
        for (size_t got = 0; got < n;) {
            pollfd pf = {fd_, POLLIN, 0};
            if (poll(&pf, 1, ms) <= 0) return false;
            const ssize_t r = recv(fd_, p + got, n - got, 0);
            if (r <= 0) return false;
            got += (size_t)r;
        }
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
};

// A server, a device that logged in to it, a client and a stranger, each a
// bare UDP socket on loopback.
class VpgServer : public ::testing::Test {
protected:
    // Restarts the server with the given script and extra arguments, then aims the three UDP peers
    // at the port parsed from its address. The ASSERT inside means callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void Start(const std::string &script, const std::vector<std::string> &more = {})
    {
        server_.reset(new Gen2Server(script, more));
        ASSERT_TRUE(server_->ok()) << server_->Out();
        for (RawPeer *p : {&device_, &client_, &stranger_}) p->target(portOf(server_->addr()));
    }
    // The device logs in with a LAN address and one WAN address of its own.
    void Login(const char *uid = kUid)
    {
        zolt2::DeviceLogin1 l;
        memcpy(l.uid, uid, 20);
        inet_pton(AF_INET, "10.0.0.2", &l.local_ip);
        l.local_port = htons(0x1234);
        l.nat = 2;
        l.version = 0x03010203;
        // The first WAN entry holds the port 0x9c40 = 40000 high byte first at 2-3 and the address
        // at 4-7. PunchTo mode 3 later hands that 40000 to the client.
        l.wan[0][1] = 2;
        l.wan[0][2] = 0x9c;
        l.wan[0][3] = 0x40;
        inet_pton(AF_INET, "203.0.113.5", &l.wan[0][4]);
        uint8_t buf[512];
        const int n = zolt2::EncodeDeviceLogin1(buf, sizeof buf, l);
        device_.Send(buf, (size_t)n);
        RxMessage m;
        // Waits up to five seconds for the login answer before any test step relies on the device
        // being known.
        ASSERT_TRUE(device_.ReceiveType(&m, {MSG_DEVICE_LOGIN1_R}, 5000)) << server_->Out();
    }
    // The first message the peer gets must be of this type.
    static RxMessage Expect(RawPeer &p, uint16_t type)
    {
        RxMessage m;
        EXPECT_TRUE(p.Receive(&m, 5000)) << "no 0x" << std::hex << type;
        EXPECT_EQ(type, m.h.type);
        return m;
    }
    static void SendUid(RawPeer &p, uint16_t type, const char *uid = kUid)
    {
        uint8_t buf[64];
        p.Send(buf, (size_t)zolt2::EncodeUidRequest(buf, sizeof buf, type, ZOLT_ROUTE_CLIENT, uid));
    }
    // A relay session between client and device, granted and opened; its id.
    uint16_t OpenRelay()
    {
        uint8_t buf[128];
        client_.Send(buf, (size_t)zolt2::EncodeRlyRequest(buf, sizeof buf, kUid, true, kId[0], kId[1]));
        RxMessage k = Expect(device_, MSG_RLY_KNOCK);
        EXPECT_EQ(28, k.h.length);
        EXPECT_EQ(kId[1], cms::load_le32(k.payload() + 24));
        device_.Send(buf, (size_t)zolt2::EncodeRlyKnockR(buf, sizeof buf, kUid, 0, kId));
        RxMessage g = Expect(client_, MSG_RLY_REQUEST_R);
        EXPECT_EQ(0, (int32_t)cms::load_le32(g.payload() + 20));
        client_.Send(buf, (size_t)sessionRequest(buf, sizeof buf, 3));
        RxMessage toDevice = Expect(device_, MSG_RLY_SESSION_INFO);
        RxMessage toClient = Expect(client_, MSG_RLY_SESSION_INFO);
        zolt2::RlySessionInfo d, c;
        EXPECT_EQ(0, zolt2::DecodeRlySessionInfo(toDevice.payload(), toDevice.h.length, true, d));
        EXPECT_EQ(0, zolt2::DecodeRlySessionInfo(toClient.payload(), toClient.h.length, false, c));
        EXPECT_EQ(d.relay_sid, c.relay_sid);
        EXPECT_TRUE(d.long_form && c.long_form);
        EXPECT_EQ(kId[1], d.w1);
        // Each end is told the other's address, NAT type and version.
        EXPECT_EQ(htons(client_.port()), portIn(d.at24));
        EXPECT_EQ(htons(device_.port()), portIn(c.at40));
        EXPECT_EQ(3, d.nat);
        EXPECT_EQ(2, c.nat);
        EXPECT_EQ(0x11, c.version);
        EXPECT_EQ(0x03010203u, c.addr_word);  // the device's library version
        EXPECT_EQ(0x03010200u, d.addr_word);  // the client's
        return c.relay_sid;
    }
    // Builds a message with route 0x24 and the text as payload, puts the session id in header
    // bytes 12-13, and sends header plus text.
    static void SendData(RawPeer &p, uint16_t type, uint16_t sid, const char *text)
    {
        uint8_t buf[256];
        uint8_t *q = zolt_BeginMessageV2(buf, sizeof buf, type, 0x24, strlen(text));
        memcpy(q, text, strlen(text));
        cms::store_le16(buf + 12, sid);
        p.Send(buf, 16 + strlen(text));
    }
    // The payload is taken as exactly h.length bytes, with no terminator needed.
    static std::string DataOf(const RxMessage &m)
    {
        return std::string(reinterpret_cast<const char *>(m.payload()), m.h.length);
    }

    std::unique_ptr<Gen2Server> server_;
    RawPeer device_, client_, stranger_;
};

}  // namespace

TEST_F(VpgServer, PrecheckAndPunchToBothEnds)
{
    ASSERT_NO_FATAL_FAILURE(Start(""));
    // Not logged in yet.
    SendUid(client_, MSG_P2P_PRECHECK1);
    // Before the device logs in, a pre-check gets the not-logged-in answer. Afterwards the answer
    // carries the NAT and version from Login and has 12 in header byte 2.
    Expect(client_, MSG_DEVICE_NOT_LOGIN);
    ASSERT_NO_FATAL_FAILURE(Login());
    SendUid(client_, MSG_P2P_PRECHECK1);
    RxMessage pre = Expect(client_, MSG_P2P_PRECHECK1_R);
    zolt2::PrecheckR pr;
    ASSERT_EQ(0, zolt2::DecodePrecheckR(pre.payload(), pre.h.length, pr));
    EXPECT_EQ(2, pr.nat);
    EXPECT_EQ(0x03010203u, pr.version);
    EXPECT_EQ(12, pre.bytes[2]);

    // Each request form gets its punch-to form, at both ends, naming the other.
    struct Case {
        int request, punch;
    } cases[] = {{36, 36}, {96, 116}, {272, 276}};
    for (const Case &c : cases) {
        zolt2::P2PRequest q;
        memcpy(q.uid, kUid, 20);
        q.length = c.request;
        q.w0 = kId[0];
        q.w1 = kId[1];
        q.nat = 3;
        inet_pton(AF_INET, "192.168.1.9", &q.local_ip[0]);
        q.local_port[0] = htons(5000);
        inet_pton(AF_INET, "198.51.100.7", &q.wan_ip[0]);
        q.wan_port[0] = htons(6000);
        uint8_t buf[512];
        client_.Send(buf, (size_t)zolt2::EncodeP2PRequest(buf, sizeof buf, q));
        RxMessage toClient = Expect(client_, MSG_P2P_PUNCH_TO);
        RxMessage toDevice = Expect(device_, MSG_P2P_PUNCH_TO);
        ASSERT_EQ(c.punch, toClient.h.length) << c.request;
        ASSERT_EQ(c.punch, toDevice.h.length) << c.request;
        if (c.punch == 36) {
            zolt2::PunchTo a, b;
            ASSERT_EQ(0, zolt2::DecodePunchTo(toClient.payload(), 36, a));
            ASSERT_EQ(0, zolt2::DecodePunchTo(toDevice.payload(), 36, b));
            EXPECT_EQ(htons(device_.port()), a.port_n);
            EXPECT_EQ(htons(client_.port()), b.port_n);
            continue;
        }
        const int mode = zolt2::PunchToMode(c.punch);
        zolt2::PunchToLong a, b;
        ASSERT_EQ(0, zolt2::DecodePunchToLong(toClient.payload(), toClient.h.length, mode, a));
        ASSERT_EQ(0, zolt2::DecodePunchToLong(toDevice.payload(), toDevice.h.length, mode, b));
        EXPECT_EQ(htons(device_.port()), a.wan_port);
        EXPECT_EQ(htons(client_.port()), b.wan_port);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), b.wan_ip);
        EXPECT_EQ(htons(0x1234), a.lan_port[0]);  // the device's LAN address from its login
        EXPECT_EQ(htons(5000), b.lan_port[0]);    // the client's from its request
        for (const zolt2::PunchToLong *p : {&a, &b}) {
            EXPECT_EQ(kId[0], p->w0);
            EXPECT_EQ(kId[1], p->w1);
        }
        EXPECT_EQ(2u, a.nat);
        EXPECT_EQ(3u, b.nat);
        // Only mode 3 carries the extra ports: the device's 40000 from its login WAN entry, and
        // the client's 6000 from its request.
        if (mode == 3) {
            EXPECT_EQ(htons(40000), a.more_port[0]);
            EXPECT_EQ(htons(6000), b.more_port[0]);
        }
    }
}

TEST_F(VpgServer, RelayForwardsOnlyBetweenItsTwoEnds)
{
    ASSERT_NO_FATAL_FAILURE(Start(""));
    ASSERT_NO_FATAL_FAILURE(Login());
    uint8_t buf[128];
    client_.Send(buf, (size_t)zolt2::EncodeRlyRequest(buf, sizeof buf, kUid, true, kId[0], kId[1]));
    Expect(device_, MSG_RLY_KNOCK);
    // A stranger cannot answer for the device, nor ask for the session.
    stranger_.Send(buf, (size_t)zolt2::EncodeRlyKnockR(buf, sizeof buf, kUid, -1, kId));
    ASSERT_TRUE(server_->WaitCount("REFUSED 0x0103", 1)) << server_->Out();
    const uint16_t sid = OpenRelay();
    ASSERT_FALSE(HasFatalFailure());
    // The server logs one OPEN line per relay session.
    ASSERT_EQ(1u, server_->Lines("RELAY " + std::to_string(sid) + " OPEN").size()) << server_->Out();
    stranger_.Send(buf, (size_t)sessionRequest(buf, sizeof buf));
    ASSERT_TRUE(server_->WaitCount("REFUSED 0x0209", 1)) << server_->Out();

    // Data, alive and close go across and change type on the way.
    SendData(client_, MSG_RLY_PACKET_C2S, sid, "to the device");
    RxMessage m = Expect(device_, MSG_RLY_PACKET_S2D);
    EXPECT_EQ("to the device", DataOf(m));
    EXPECT_EQ(sid, m.h.session_word);
    SendData(device_, MSG_RLY_PACKET_D2S, sid, "to the client");
    EXPECT_EQ("to the client", DataOf(Expect(client_, MSG_RLY_PACKET_S2C)));
    uint8_t ctl[64];
    // The alive message carries the 8-byte ID, and the device receives exactly those 8 payload
    // bytes.
    client_.Send(ctl, (size_t)zolt2::EncodeSessionControl(ctl, sizeof ctl, MSG_RLY_ALIVE_C2S, 0x24, sid, kId));
    RxMessage alive = Expect(device_, MSG_RLY_ALIVE_S2D);
    EXPECT_EQ(8, alive.h.length);

    // Messages from anyone but the session's own end for them are refused:
    // the next message each end gets is the marker after them.
    SendData(stranger_, MSG_RLY_PACKET_C2S, sid, "forged");
    SendData(client_, MSG_RLY_PACKET_D2S, sid, "wrong way");
    SendData(device_, MSG_RLY_PACKET_D2S, (uint16_t)(sid + 1), "no such session");
    ASSERT_TRUE(server_->WaitCount("REFUSED 0x050", 3)) << server_->Out();
    // Expect takes the first message, so a marker arriving first shows that none of the refused
    // messages reached either end.
    SendData(client_, MSG_RLY_PACKET_C2S, sid, "marker");
    EXPECT_EQ("marker", DataOf(Expect(device_, MSG_RLY_PACKET_S2D)));
    SendData(device_, MSG_RLY_PACKET_D2S, sid, "marker");
    EXPECT_EQ("marker", DataOf(Expect(client_, MSG_RLY_PACKET_S2C)));

    // The close goes from the device with route 0x14 and no ID; the client gets the S2C form.
    device_.Send(ctl, (size_t)zolt2::EncodeSessionControl(ctl, sizeof ctl, MSG_RLY_CLOSE_D2S, 0x14, sid, nullptr));
    Expect(client_, MSG_RLY_CLOSE_S2C);
    // The close ended the session and its grant: the next request asks the
    // device again.
    ASSERT_TRUE(server_->WaitCount("RELAY " + std::to_string(sid) + " CLOSE", 1)) << server_->Out();
    SendData(client_, MSG_RLY_PACKET_C2S, sid, "late");
    // After the close, data on the old sid is refused (the count reaches 4), and a new request
    // knocks at the device again.
    ASSERT_TRUE(server_->WaitCount("REFUSED 0x050", 4)) << server_->Out();
    client_.Send(buf, (size_t)zolt2::EncodeRlyRequest(buf, sizeof buf, kUid, true, kId[0], kId[1]));
    Expect(device_, MSG_RLY_KNOCK);
}

TEST_F(VpgServer, ScriptedRefusals)
{
    // One UID per rule.
    const char *uids[] = {"NOTLOGIN000000000001", "SLEEPING000000000002", "MULTILOGIN0000000003",
                          "NORELAY0000000000004", "RETRYRELAY0000000005"};
    // Each script line has the form "type/UID action" and applies only to that request type and
    // UID.
    ASSERT_NO_FATAL_FAILURE(Start(std::string("0x0211/") + uids[0] + " notlogin\n0x0211/" + uids[1] +
                                  " sleep\n0x0211/" + uids[2] + " multilogin\n0x0205/" + uids[3] +
                                  " result -5\n0x0205/" + uids[4] + " received+result 0\n"));
    // uids[0] really logs in, yet its scripted rule still answers not logged in.
    ASSERT_NO_FATAL_FAILURE(Login(uids[0]));  // logged in, and still "not logged in"
    struct Case {
        const char *uid;
        uint16_t request;
        std::vector<std::pair<uint16_t, int>> answers;  // type, result (-99: none)
    } cases[] = {
        {uids[0], MSG_P2P_PRECHECK1, {{MSG_DEVICE_NOT_LOGIN, -99}}},
        {uids[1], MSG_P2P_PRECHECK1, {{MSG_DEVICE_SLEEP, -99}}},
        {uids[2], MSG_P2P_PRECHECK1, {{MSG_P2P_PRECHECK_RESULT, -6}}},
        {uids[3], MSG_RLY_REQUEST, {{MSG_RLY_REQUEST_R, -5}}},
        {uids[4], MSG_RLY_REQUEST, {{MSG_RLY_REQUEST_R, -7}, {MSG_RLY_REQUEST_R, 0}}},
        {"UNKNOWN0000000000006", MSG_RLY_REQUEST, {{MSG_RLY_REQUEST_R, -1}}},
    };
    for (const Case &c : cases) {
        uint8_t buf[128];
        if (c.request == MSG_RLY_REQUEST)
            client_.Send(buf, (size_t)zolt2::EncodeRlyRequest(buf, sizeof buf, c.uid, true, kId[0], kId[1]));
        else
            SendUid(client_, c.request, c.uid);
        // Every answer echoes the UID at payload offset 0. A result, when checked, is the le32 at
        // offset 20. RETRYRELAY gets two answers, -7 then 0, and an unknown UID gets -1.
        for (const auto &a : c.answers) {
            RxMessage m = Expect(client_, a.first);
            EXPECT_EQ(0, memcmp(m.payload(), c.uid, 20)) << c.uid;
            if (a.second != -99) {
                EXPECT_EQ(a.second, (int32_t)cms::load_le32(m.payload() + 20)) << c.uid;
            }
        }
    }
}

TEST_F(VpgServer, TcpClientRelaysToUdpDevice)
{
    // With --tcp-port 0 the server picks its own TCP port and reports it through tcp().
    ASSERT_NO_FATAL_FAILURE(Start("", {"--tcp-port", "0"}));
    ASSERT_FALSE(server_->tcp().empty()) << server_->Out();
    ASSERT_NO_FATAL_FAILURE(Login());
    TcpPeer tcp(portOf(server_->tcp()));
    ASSERT_TRUE(tcp.ok());
    uint8_t buf[128];
    RxMessage m;
    tcp.Send(buf, (size_t)zolt2::EncodeUidRequest(buf, sizeof buf, MSG_P2P_PRECHECK1, ZOLT_ROUTE_CLIENT, kUid));
    ASSERT_TRUE(tcp.Receive(&m));
    EXPECT_EQ(MSG_P2P_PRECHECK1_R, m.h.type);
    tcp.Send(buf, (size_t)zolt2::EncodeRlyRequest(buf, sizeof buf, kUid, true, kId[0], kId[1]));
    Expect(device_, MSG_RLY_KNOCK);
    device_.Send(buf, (size_t)zolt2::EncodeRlyKnockR(buf, sizeof buf, kUid, 0, kId));
    ASSERT_TRUE(tcp.Receive(&m));
    ASSERT_EQ(MSG_RLY_REQUEST_R, m.h.type);
    EXPECT_EQ(0, (int32_t)cms::load_le32(m.payload() + 20));
    tcp.Send(buf, (size_t)sessionRequest(buf, sizeof buf));
    RxMessage toDevice = Expect(device_, MSG_RLY_SESSION_INFO);
    ASSERT_TRUE(tcp.Receive(&m));
    ASSERT_EQ(MSG_RLY_SESSION_INFO, m.h.type);
    // The relay id sits at payload offset 20, and both ends must get the same one even though they
    // use different transports.
    const uint16_t sid = cms::load_le16(m.payload() + 20);
    EXPECT_EQ(sid, cms::load_le16(toDevice.payload() + 20));

    // A partly scrambled message longer than 64 bytes crosses intact.
    const std::string big(300, 'x');
    uint8_t data[400];
    uint8_t *p = zolt_BeginMessageV2(data, sizeof data, MSG_RLY_PACKET_C2S, 0x24, big.size());
    memcpy(p, big.data(), big.size());
    // The partial flag is set after zolt_BeginMessageV2 and survives the sent flag Send adds.
    data[3] |= ZOLT_HF_PARTIAL;
    cms::store_le16(data + 12, sid);
    tcp.Send(data, 16 + big.size());
    RxMessage got = Expect(device_, MSG_RLY_PACKET_S2D);
    EXPECT_EQ(big, DataOf(got));
    SendData(device_, MSG_RLY_PACKET_D2S, sid, "back over TCP");
    ASSERT_TRUE(tcp.Receive(&m));
    EXPECT_EQ(MSG_RLY_PACKET_S2C, m.h.type);
    EXPECT_EQ("back over TCP", DataOf(m));
}

TEST_F(VpgServer, ConnectOutcomesByServerVersion)
{
    struct Case {
        const char *version;
        const char *report, *success;  // what the RECV lines add
    } cases[] = {
        {"12", " result=-42 mode=-1 ms=900", " ignored=1"},
        {"11", " ignored=1", " mode=1"},
    };
    for (const Case &c : cases) {
        // Start replaces server_, so each version runs against a fresh server and log.
        ASSERT_NO_FATAL_FAILURE(Start("", {"--server-version", c.version}));
        // Sized for the 528-byte report. The success message reuses the buffer and sends only its
        // 40-byte payload.
        uint8_t buf[16 + 528];
        uint8_t *p = zolt_BeginMessageV2(buf, sizeof buf, MSG_CONNECT_REPORT, ZOLT_ROUTE_CLIENT, 528);
        memcpy(p, kUid, 20);
        // The report carries mode 0xFF, result -42 and 900 ms, and the success message carries
        // mode 1. Version 12 decodes the report and ignores the success message; version 11 does
        // the reverse.
        p[38] = 0xFF;
        cms::store_le32(p + 40, (uint32_t)-42);
        cms::store_le32(p + 524, 900);
        client_.Send(buf, sizeof buf);
        p = zolt_BeginMessageV2(buf, sizeof buf, MSG_CONNECT_SUCCESS, ZOLT_ROUTE_CLIENT, 40);
        memcpy(p, kUid, 20);
        p[38] = 1;
        client_.Send(buf, 16 + 40);
        // Both logs are read only after the success message, sent second, is logged.
        ASSERT_TRUE(server_->WaitCount(" 0x0801 ", 1)) << server_->Out();
        const std::vector<std::string> report = server_->Lines("RECV udp 0x0804"),
                                       success = server_->Lines("RECV udp 0x0801");
        ASSERT_EQ(1u, report.size());
        ASSERT_EQ(1u, success.size());
        EXPECT_NE(std::string::npos, report[0].find(std::string(kUid) + c.report)) << report[0];
        EXPECT_NE(std::string::npos, success[0].find(std::string(kUid) + c.success)) << success[0];
    }
}

// The library's own device behind the server: it knocks where the punch-to
// sends it, takes the relay knock and the session information, and data
// crosses the relay both ways.
TEST(VpgServerDevice, LibraryDeviceTakesARelayedSession)
{
    Gen2Server server("");
    ASSERT_TRUE(server.ok()) << server.Out();
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    // The destructor runs ZOLT_DeInitialize on every exit, including a failed ASSERT.
    struct Exit {
        ~Exit() { ZOLT_DeInitialize(); }
    } exit;
    ASSERT_EQ(0, ZOLT_Device_Login(kUid, "name", "secret"));
    // The client acts only after the server log shows its 0x0106 send to the library device.
    ASSERT_TRUE(server.WaitCount("SEND udp 0x0106", 1)) << server.Out();
    RawPeer client;
    client.target(portOf(server.addr()));
    uint8_t buf[512];
    RxMessage m;
    // A punch-to sends the device knocking at the client's address.
    zolt2::P2PRequest pq;
    memcpy(pq.uid, kUid, 20);
    pq.length = zolt2::P2P_REQUEST_LONG;
    pq.w0 = 7;
    pq.w1 = 8;
    pq.nat = 2;
    client.Send(buf, (size_t)zolt2::EncodeP2PRequest(buf, sizeof buf, pq));
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_P2P_KNOCK}, 10000)) << server.Out();
    EXPECT_EQ(0, memcmp(m.payload(), kUid, 20));
    // The knock carries the UID and, at offset 24, the second ID word (8) from the client's
    // request.
    EXPECT_EQ(8u, cms::load_le32(m.payload() + 24));

    client.Send(buf, (size_t)zolt2::EncodeRlyRequest(buf, sizeof buf, kUid, true, kId[0], kId[1]));
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_RLY_REQUEST_R}, 10000)) << server.Out();
    EXPECT_EQ(0, (int32_t)cms::load_le32(m.payload() + 20));
    client.Send(buf, (size_t)sessionRequest(buf, sizeof buf));
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_RLY_SESSION_INFO}, 10000)) << server.Out();
    const uint16_t relay = cms::load_le16(m.payload() + 20);
    // ZOLT_Listen returns a session id of 0 or more once the relayed session is set up.
    const int sid = ZOLT_Listen(10000);
    ASSERT_GE(sid, 0) << server.Out();
    // The device confirmed the session to the server.
    ASSERT_TRUE(server.WaitCount("RECV udp 0x030C", 1)) << server.Out();

    uint8_t *p = zolt_BeginMessageV2(buf, sizeof buf, MSG_RLY_PACKET_C2S, ZOLT_ROUTE_CLIENT, 5);
    memcpy(p, "hello", 5);
    // The relay id from the session information goes in header bytes 12-13.
    cms::store_le16(buf + 12, relay);
    client.Send(buf, 16 + 5);
    char got[64] = {};
    // got is zero-filled, so the five bytes read without a terminator still compare as a string.
    ASSERT_EQ(5, ZOLT_Session_Read(sid, got, sizeof got, 10000, 0));
    EXPECT_STREQ("hello", got);
    ASSERT_EQ(6, ZOLT_Session_Write(sid, "answer", 6, 0));
    ASSERT_TRUE(client.ReceiveType(&m, {MSG_RLY_PACKET_S2C}, 10000)) << server.Out();
    EXPECT_EQ(relay, m.h.session_word);
    ASSERT_GE(m.h.length, 6);
    // The answer is compared at the end of the payload, which may hold other bytes before it.
    EXPECT_EQ("answer", std::string(reinterpret_cast<const char *>(m.payload()) + m.h.length - 6, 6));
}
