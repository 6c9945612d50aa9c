// One library and a raw UDP socket on loopback standing in for the peer:
// what a session puts on the wire, what it makes of what arrives, its error
// codes, its end by close or silence, and its path choice.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "zolt_connect.h"
#include "zolt_dispatch.h"
#include "zolt_locks.h"
#include "zolt_packet_header.h"
#include "zolt_punch_msg.h"
#include "zolt_recv.h"
#include "zolt_scramble.h"
#include "zolt_servers.h"
#include "zolt_session_io.h"
#include "zolt_state.h"
#include "kx_raw_peer.h"
#include "thread_watch.h"
#include "wait.h"
#include "zolt_test_hooks.h"

namespace {

using kxraw::Bytes;

using cms::test::NowMs;

// Polls cond until it holds or ms milliseconds pass, 20000 by default; tests that expect an exact
// list of events wait for the first ones here, then sleep longer so a late extra event would still
// show in the comparison.
template <class F>
bool waitFor(F cond, int ms = 20000)
{
    return cms::test::WaitFor(cond, ms, 5);
}

// Events the callbacks saw, in order ("S-22", "R0-22", "C3/2", "D1:5").
std::mutex gEventsLock;
// Shared log of callback events, in the order they arrived; it is filled from whatever thread runs
// the callbacks and read by the test thread, so record and events take gEventsLock.
std::vector<std::string> gEvents;
// Appends under the lock, so callbacks running while the test reads never race on the vector.
void record(const std::string &e)
{
    std::lock_guard<std::mutex> l(gEventsLock);
    gEvents.push_back(e);
}
// Returns a copy made under the lock, so a comparison sees one consistent list even while
// callbacks keep appending.
std::vector<std::string> events()
{
    std::lock_guard<std::mutex> l(gEventsLock);
    return gEvents;
}
// The code keeps its sign, so a status of -22 is logged as "S-22".
void onStatus(int, int code) { record("S" + std::to_string(code)); }
// With data the entry is "D<channel>:<length>"; a null pointer marks a status report, logged as
// "R<channel><code>" with no separator because the code's minus sign parts them, e.g. channel 0
// and -22 give "R0-22".
void onRecv(int, unsigned char ch, char *data, int len, int code)
{
    if (data)
        record("D" + std::to_string(ch) + ":" + std::to_string(len));
    else
        record("R" + std::to_string(ch) + std::to_string(code));
}
// Logged as "C<channel>/<reason>", e.g. channel 9 with reason 2 gives "C9/2".
void onClose(int, unsigned char ch, int reason) { record("C" + std::to_string(ch) + "/" + std::to_string(reason)); }

// The fixture only supplies the reset of the shared event log; the tests' adopt, send, receive,
// message, raw_, raw_addr_ and lib_ are not defined in this file.
class SessionIO : public kxraw::SessionIO {
protected:
    void ResetEvents() override { gEvents.clear(); }
};

using kxraw::u16;

// A socket of the type bound to a free loopback port, which goes into a.
int loopbackSocket(int type, sockaddr_in &a)
{
    // A failed socket() gives -1, which then makes bind fail, so callers see -1 in both cases.
    int fd = socket(AF_INET, type, 0);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so parallel tests do not collide.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    // Reads back the port the kernel chose, so a can serve as the address to connect or send to.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return fd;
}

TEST_F(SessionIO, WritesCarryTypeIdentityNumberAndChannel)
{
    // The first argument picks the library's side: 0 gives client-to-device packets as checked
    // below, 1 makes the library the device (see the relayed test); the header carries only the
    // low 16 bits of 0x0001ABCD, i.e. 0xABCD.
    int sid = adopt(0, 0x0001ABCD);
    ASSERT_GE(sid, 0);
    // Writes need their channel on; an off channel gives ZOLT_ER_CHANNEL_NOT_ON, as ErrorCodes
    // checks.
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 3));
    Bytes payload(ZOLT_MAX_WRITE);
    // i * 7 truncated to a byte gives a varying pattern, so a shifted or misplaced payload fails
    // the equal check.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 7);
    for (int k = 0; k < 3; ++k) {
        // ZOLT_MAX_WRITE is the largest accepted length; ErrorCodes shows one byte more is
        // refused.
        ASSERT_EQ(ZOLT_MAX_WRITE, ZOLT_Session_Write(sid, (const char *)payload.data(), ZOLT_MAX_WRITE, 3));
        Bytes got = receive();
        // A short-id session adds no extension: 16 header bytes, then the payload.
        ASSERT_EQ(16u + ZOLT_MAX_WRITE, got.size());
        EXPECT_EQ(MSG_P2P_PACKET_C2D, u16(got, 8));
        EXPECT_EQ(0x21, got[10]);
        EXPECT_EQ(0xABCD, u16(got, 12));
        // The number at offset 6 counts this session's writes from 0, so the k-th write carries k.
        EXPECT_EQ(k, u16(got, 6));
        EXPECT_EQ(3, got[14]);
        // Offset 4 holds the payload length, here the full ZOLT_MAX_WRITE.
        EXPECT_EQ(ZOLT_MAX_WRITE, u16(got, 4));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + 16));
    }
    // Size selects the layout the caller has; 96 is accepted here and in ReportsBySize, while
    // ErrorCodes shows 80 refused.
    ZoltSessionInfoEx ex{};
    ex.Size = 96;
    ASSERT_EQ(0, ZOLT_Session_Check_Ex(sid, &ex));
    // All three writes count toward the transmitted packets.
    EXPECT_EQ(3u, ex.TX_Packetcnt);
    EXPECT_EQ(ZOLT_MODE_LAN, ex.Mode);
    EXPECT_STREQ("127.0.0.1", ex.RemoteIP);
    EXPECT_EQ(ntohs(raw_addr_.sin_port), ex.RemotePort);
}

TEST_F(SessionIO, FullIdentityWritesCarryTheExtension)
{
    // With a third argument the session is of the full identity kind, and with side 1 its packets
    // go device-to-client.
    int sid = adopt(1, 0x11223344, 0x55667788);
    ASSERT_GE(sid, 0);
    ASSERT_EQ(2, ZOLT_Session_Write(sid, "ok", 2, 0));
    Bytes got = receive();
    ASSERT_EQ(16u + 12 + 2, got.size());
    EXPECT_EQ(MSG_P2P_PACKET_D2C, u16(got, 8));
    // The length word counts extension and payload together: 12 + 2 = 14.
    EXPECT_EQ(14, u16(got, 4));
    EXPECT_TRUE(got[3] & ZOLT_FLAG_IDENTITY);
    // The extension is three little-endian words: its own length 12, the id 0x11223344 as 44 33 22
    // 11, then 0x55667788; the payload follows it.
    EXPECT_EQ(Bytes({12, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 'o', 'k'}),
              Bytes(got.begin() + 16, got.end()));
}

TEST_F(SessionIO, ReadsReportLossTruncateAndTimeOut)
{
    int sid = adopt(0, 0x0001ABCD);
    ASSERT_GE(sid, 0);
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 2));
    // Every byte of a packet equals its number n, so buf[9] shows which packet a read returned.
    for (uint16_t n : {4, 5, 6, 8}) send(message(MSG_P2P_PACKET_D2C, 0xABCD, n, 2, Bytes(10, (uint8_t)n)));
    char buf[64];
    unsigned short number = 0;
    // Starting at -1 makes a read that never sets lost fail the comparison.
    char lost = -1;
    const struct {
        uint16_t number;
        char lost;
    } want[] = {{4, 1}, {5, 0}, {6, 0}, {8, 1}};
    for (auto w : want) {
        ASSERT_EQ(10, ZOLT_Session_Read_Check_Lost(sid, buf, sizeof buf, 3000, &number, &lost, 2));
        EXPECT_EQ(w.number, number);
        EXPECT_EQ(w.lost, lost) << "packet " << w.number;
        EXPECT_EQ((char)w.number, buf[9]);
    }
    // A short buffer takes what fits; the rest of the packet is gone.
    send(message(MSG_P2P_PACKET_D2C, 0xABCD, 9, 2, Bytes(100, 0x33)));
    // The 100-byte packet fills the 7-byte buffer; the next read with time-out 0 returns 0, so the
    // other 93 bytes were discarded rather than kept for later.
    ASSERT_EQ(7, ZOLT_Session_Read(sid, buf, 7, 3000, 2));
    // Time-out 0 on an empty queue returns 0, not ZOLT_ER_TIMEOUT.
    EXPECT_EQ(0, ZOLT_Session_Read(sid, buf, sizeof buf, 0, 2));
    uint64_t t0 = NowMs();
    // A positive time-out on an empty queue waits at least that long before ZOLT_ER_TIMEOUT.
    EXPECT_EQ(ZOLT_ER_TIMEOUT, ZOLT_Session_Read(sid, buf, sizeof buf, 25, 2));
    EXPECT_GE(NowMs() - t0, 25u);

    ZoltSessionInfo info{};
    ASSERT_EQ(0, ZOLT_Session_Check(sid, &info));
    // The four numbered packets plus the truncated one make 5.
    EXPECT_EQ(5u, info.RX_Packetcnt);
}

TEST_F(SessionIO, DataIsMatchedByShortIdFullIdentityOrAddress)
{
    int sid = adopt(0, 0x0001ABCD);
    ASSERT_GE(sid, 0);
    // No Channel_ON is needed for a callback; CallbackDataArmsTheIdleCallbackAndOffChannelsDrop
    // relies on the same.
    ZOLT_Session_Set_Channel_RcvCb(sid, 1, onRecv, ZOLT_CALL_GUARD);
    send(message(MSG_P2P_PACKET_D2C, 0xABCD, 0, 1, Bytes(3)));  // by the 16-bit id
    send(message(MSG_P2P_PACKET_D2C, 0, 1, 1, Bytes(4)));       // by the sender's address
    send(message(MSG_P2P_PACKET_D2C, 0x1111, 2, 1, Bytes(5)));  // someone else's id
    send(message(MSG_P2P_PACKET_C2D, 0xABCD, 3, 1, Bytes(6)));  // meant for a device
    ASSERT_TRUE(waitFor([] { return events().size() >= 2; }));
    usleep(200 * 1000);
    // Only the matching id and the address match get through; the other id and the
    // client-to-device type, meant for the other side, are dropped.
    EXPECT_EQ((std::vector<std::string>{"D1:3", "D1:4"}), events());

    // A second session of the full identity kind, which must be matched by the extension rather
    // than by the 16-bit id.
    int full = adopt(0, 0x01020304, 0x0A0B0C0D);
    ASSERT_GE(full, 0);
    ZOLT_Session_Set_Channel_RcvCb(full, 0, onRecv, ZOLT_CALL_GUARD);
    // Drops the first session's events so only this session's deliveries are compared.
    gEvents.clear();
    // Length word 12, id 0x01020304 and MAC 0x0A0B0C0D little-endian, then two payload bytes;
    // "D0:2" below shows the extension was stripped before delivery.
    Bytes ext = {12, 0, 0, 0, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 'x', 'y'};
    // The header id is 0, so only the identity extension can match this packet to the session.
    send(message(MSG_P2P_PACKET_D2C, 0, 0, 0, ext, ZOLT_FLAG_SENT | ZOLT_FLAG_IDENTITY));
    Bytes bad_skip = ext;
    bad_skip[0] = 200;  // beyond the payload
    send(message(MSG_P2P_PACKET_D2C, 0, 1, 0, bad_skip, ZOLT_FLAG_SENT | ZOLT_FLAG_IDENTITY));
    Bytes wrong_mac = ext;
    // Byte 8 is the low byte of the MAC, so this copy carries the wrong MAC.
    wrong_mac[8] = 0;
    send(message(MSG_P2P_PACKET_D2C, 0, 2, 0, wrong_mac, ZOLT_FLAG_SENT | ZOLT_FLAG_IDENTITY));
    ASSERT_TRUE(waitFor([] { return !events().empty(); }));
    usleep(200 * 1000);
    EXPECT_EQ((std::vector<std::string>{"D0:2"}), events());
}

TEST_F(SessionIO, ErrorCodes)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    char buf[16] = {};
    // Before initialisation.
    ZOLT_DeInitialize();
    const struct {
        const char *call;
        int got;
    } before[] = {
        {"Write", ZOLT_Session_Write(0, buf, 1, 0)},
        {"Read", ZOLT_Session_Read(0, buf, 1, 0, 0)},
        {"Channel_ON", ZOLT_Session_Channel_ON(0, 1)},
        {"Channel_OFF", ZOLT_Session_Channel_OFF(0, 1)},
        {"Get_Free_Channel", ZOLT_Session_Get_Free_Channel(0)},
        {"Check_ByCallBackFn", ZOLT_Session_Check_ByCallBackFn(0, onStatus)},
        {"Set_Partial_Encryption", ZOLT_Set_Partial_Encryption(0, 1)},
    };
    // The array initialisers ran in order when before was built; each result must be
    // ZOLT_ER_NOT_INITIALIZED.
    for (auto &c : before) EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, c.got) << c.call;
    ZoltSessionInfoEx ex{};
    ex.Size = 96;
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Session_Check_Ex(0, &ex));
    // Later cases need a live library, so it is initialised again.
    ASSERT_EQ(0, ZOLT_Initialize2(0));

    int sid = adopt();
    ASSERT_GE(sid, 0);
    char big[ZOLT_MAX_WRITE + 1] = {};
    sockaddr_in nowhere = raw_addr_;
    nowhere.sin_port = 0;  // the kernel refuses to send there
    // The test hook adopts a session whose peer address has port 0, so its sends fail in the
    // kernel.
    int unsendable = zolt_test_AdoptSession(&nowhere, 0, 0x0002BBBB, 0);
    ASSERT_GE(unsendable, 0);
    // A slot taken and marked connected by hand but given no send path, so a write has nowhere to
    // go.
    int pathless = __Get_Free_Session();
    {
        // Session records are read by library threads, so they are changed under the session lock.
        ZoltLockGuard g(lib.gSessionLock);
        zolt_SessionAt(pathless)->state = ZOLT_SESSION_CONNECTED;
    }
    // A second slot taken and left unconnected; writes and checks on it give
    // ZOLT_ER_SESSION_ID_INVALID like an invalid id.
    int reserved = __Get_Free_Session();
    // The calls run in initialiser order, so the comma expression in "check size 80" sets ex.Size
    // only just before its own call.
    const struct {
        const char *call;
        int got, want;
    } cases[] = {
        {"write 1389 bytes", ZOLT_Session_Write(sid, big, ZOLT_MAX_WRITE + 1, 0), ZOLT_ER_INVALID_ARGUMENT},
        {"write negative length", ZOLT_Session_Write(sid, big, -1, 0), ZOLT_ER_INVALID_ARGUMENT},
        {"write on channel 32", ZOLT_Session_Write(sid, buf, 1, 32), ZOLT_ER_CHANNEL_NOT_ON},
        {"write on an off channel", ZOLT_Session_Write(sid, buf, 1, 5), ZOLT_ER_CHANNEL_NOT_ON},
        {"read on an off channel", ZOLT_Session_Read(sid, buf, 1, 0, 5), ZOLT_ER_CHANNEL_NOT_ON},
        {"read on channel 255", ZOLT_Session_Read(sid, buf, 1, 0, 255), ZOLT_ER_CHANNEL_NOT_ON},
        {"read time-out", ZOLT_Session_Read(sid, buf, 1, 30, 0), ZOLT_ER_TIMEOUT},
        {"read without a buffer", ZOLT_Session_Read(sid, nullptr, 1, 0, 0), ZOLT_ER_INVALID_ARGUMENT},
        {"write to sid -1", ZOLT_Session_Write(-1, buf, 1, 0), ZOLT_ER_SESSION_ID_INVALID},
        {"write to sid = slots", ZOLT_Session_Write(lib.gSessionNum, buf, 1, 0), ZOLT_ER_SESSION_ID_INVALID},
        {"write to a reserved slot", ZOLT_Session_Write(reserved, buf, 1, 0), ZOLT_ER_SESSION_ID_INVALID},
        {"read a free slot", ZOLT_Session_Read(lib.gSessionNum - 1, buf, 1, 0, 0), ZOLT_ER_SESSION_ID_INVALID},
        {"write without a path", ZOLT_Session_Write(pathless, buf, 1, 0), ZOLT_ER_SEND_FAILED},
        {"write whose send fails", ZOLT_Session_Write(unsendable, buf, 1, 0), ZOLT_ER_SEND_FAILED},
        {"write of 0 bytes", ZOLT_Session_Write(sid, buf, 0, 0), 0},
        {"channel 32 on", ZOLT_Session_Channel_ON(sid, 32), ZOLT_ER_CHANNEL_NOT_ON},
        {"channel 32 off", ZOLT_Session_Channel_OFF(sid, 32), ZOLT_ER_CHANNEL_NOT_ON},
        {"channel 0 off is ignored", ZOLT_Session_Channel_OFF(sid, 0), 0},
        {"channel 0 stays on", ZOLT_Session_Channel_Check_ON_OFF(sid, 0), ZOLT_ER_CHANNEL_NOT_ON},
        {"channel 7 is off", ZOLT_Session_Channel_Check_ON_OFF(sid, 7), 0},
        {"check size 80", (ex.Size = 80, ZOLT_Session_Check_Ex(sid, &ex)), ZOLT_ER_INVALID_ARGUMENT},
        {"check a reserved slot", ZOLT_Session_Check_ByCallBackFn(reserved, onStatus), ZOLT_ER_SESSION_ID_INVALID},
    };
    // Valid ids are 0..gSessionNum-1 and valid channels 0..31, which is why -1, gSessionNum, 32
    // and 255 are refused.
    for (auto &c : cases) EXPECT_EQ(c.want, c.got) << c.call;
    // The refused check with Size 80 leaves the caller's Size as set.
    EXPECT_EQ(80u, ex.Size);

    {
        ZoltLockGuard g(lib.gSessionLock);
        // With partial scrambling not allowed, turning it on is refused while turning it off still
        // succeeds.
        zolt_SessionAt(sid)->partial_allowed = 0;
    }
    EXPECT_EQ(ZOLT_ER_PARTIAL_NOT_ALLOWED, ZOLT_Set_Partial_Encryption(sid, 1));
    EXPECT_EQ(0, ZOLT_Set_Partial_Encryption(sid, 0));

    // Channel 0 is on from the start, so 1 is the first free one; the loop turns on only 2..31, so
    // ZOLT_ER_NO_FREE_CHANNEL afterwards requires Get_Free_Channel to have taken channel 1 itself.
    EXPECT_EQ(1, ZOLT_Session_Get_Free_Channel(sid));
    for (int c = 2; c < 32; ++c) ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, (unsigned char)c));
    EXPECT_EQ(ZOLT_ER_NO_FREE_CHANNEL, ZOLT_Session_Get_Free_Channel(sid));
}

TEST_F(SessionIO, ChannelOffDropsQueueAndCallbacks)
{
    int sid = adopt(0, 0x0001ABCD);
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 4));
    send(message(MSG_P2P_PACKET_D2C, 0xABCD, 0, 4, Bytes(8)));
    // Polls under the session lock until the packet is queued, so Channel_OFF surely has something
    // to drop.
    ASSERT_TRUE(waitFor([&] {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        return zolt_SessionAt(sid)->recv_queue[4].first != nullptr;
    }));
    ZOLT_Session_Set_Channel_RcvCb(sid, 4, onRecv, ZOLT_CALL_GUARD);
    ASSERT_EQ(0, ZOLT_Session_Channel_OFF(sid, 4));
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 4));
    char buf[16];
    // With the queue emptied by Channel_OFF, a read with time-out 0 returns 0.
    EXPECT_EQ(0, ZOLT_Session_Read(sid, buf, sizeof buf, 0, 4));
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // Channel_OFF also clears the receive callback that was set before it.
    EXPECT_EQ(nullptr, zolt_SessionAt(sid)->recv_cb[4]);
}

TEST_F(SessionIO, PeerCloseReportsStatusThenEachChannel)
{
    int sid = adopt(0, 0x0001ABCD);
    ASSERT_EQ(0, ZOLT_Session_Check_ByCallBackFn(sid, onStatus));
    // Callbacks are set in the order 5, 0, 2, yet the reports come in channel order 0, 2, 5.
    for (unsigned char c : {5, 0, 2}) ZOLT_Session_Set_Channel_RcvCb(sid, c, onRecv, ZOLT_CALL_GUARD);
    // Channel 7 is on only for the blocking read; it has no callback, so no "R7" entry appears.
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 7));
    int read_result = 1;
    // Written by the reader thread and read here, so it is atomic.
    std::atomic<pid_t> readerTid{0};
    std::thread reader([&] {
        char buf[8];
        readerTid = gettid();
        // read_result is read only after join, which orders it after this write.
        read_result = ZOLT_Session_Read(sid, buf, sizeof buf, 20000, 7);
    });
    // The close comes while the read waits.
    EXPECT_TRUE(cms::test::WaitFor([&] { return readerTid != 0; }, 20000));
    // Waiting until the reader is blocked makes the close arrive during the read, not before it
    // starts.
    EXPECT_TRUE(cms::test::WaitUntilBlocked(readerTid));
    send(message(MSG_P2P_CLOSE_D2C, 0xABCD, 0, 0, {}));
    reader.join();
    EXPECT_EQ(ZOLT_ER_SESSION_CLOSE_BY_REMOTE, read_result);
    EXPECT_EQ((std::vector<std::string>{"S-22", "R0-22", "R2-22", "R5-22"}), events());
    send(message(MSG_P2P_CLOSE_D2C, 0xABCD, 0, 0, {}));  // a second close changes nothing
    usleep(200 * 1000);
    EXPECT_EQ(4u, events().size());
    char buf[4];
    EXPECT_EQ(ZOLT_ER_SESSION_CLOSE_BY_REMOTE, ZOLT_Session_Write(sid, buf, 1, 0));
    ZoltSessionInfo info;
    // The 0x5A fill shows the check clears the info even when it reports the remote close.
    memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(ZOLT_ER_SESSION_CLOSE_BY_REMOTE, ZOLT_Session_Check(sid, &info));
    EXPECT_EQ(0, info.Mode);
    EXPECT_EQ(0u, info.TX_Packetcnt);
    // The slot stays taken until the application closes it, then sends nothing.
    EXPECT_EQ(ZOLT_ER_SESSION_CLOSE_BY_REMOTE, __Check_Session_Status(sid));
    ZOLT_Session_Close(sid);
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, __Check_Session_Status(sid));
    // Closing a session the peer already closed sends no close messages.
    EXPECT_TRUE(receive(300).empty());
}

TEST_F(SessionIO, CloseSendsThreeClosesCallsCloseCallbacksAndFreesTheSlot)
{
    int sid = adopt(0, 0x0001ABCD);
    // Close callbacks on channels 0 and 9 are called in that order with reason 2.
    for (unsigned char c : {0, 9}) ZOLT_Session_Set_CloseCb(sid, c, onClose, ZOLT_CALL_GUARD);
    ZOLT_Session_Close(sid);
    // Exactly three client-to-device closes carrying the short id; receive(300) below shows no
    // fourth.
    for (int i = 0; i < 3; ++i) {
        Bytes got = receive();
        ASSERT_EQ(16u, got.size()) << i;
        EXPECT_EQ(MSG_P2P_CLOSE_C2D, u16(got, 8));
        EXPECT_EQ(0xABCD, u16(got, 12));
    }
    EXPECT_TRUE(receive(300).empty());
    EXPECT_EQ((std::vector<std::string>{"C0/2", "C9/2"}), events());
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Session_Write(sid, "x", 1, 0));
    // Closing a free slot, -1 or gSessionNum, one past the last slot, sends nothing, as the final
    // receive checks.
    ZOLT_Session_Close(sid);  // a free slot: nothing
    ZOLT_Session_Close(-1);
    ZOLT_Session_Close(zolt_ClassicLib().gSessionNum);
    EXPECT_TRUE(receive(100).empty());
}

TEST_F(SessionIO, SilentPeerTimesOutAfterAliveMessages)
{
    // Time-out of 2 for the session adopted next.
    ZOLT_Setup_Session_Alive_Timeout(2);
    int sid = adopt(0, 0x0001ABCD);
    ASSERT_EQ(0, ZOLT_Session_Check_ByCallBackFn(sid, onStatus));
    ZOLT_Session_Set_Channel_RcvCb(sid, 3, onRecv, ZOLT_CALL_GUARD);
    // A peer that answers keeps the session: alive every 2 s while heard.
    uint64_t end = NowMs() + 4500;
    int alives = 0;
    while (NowMs() < end) {
        Bytes got = receive(300);
        if (!got.empty() && u16(got, 8) == MSG_P2P_ALIVE_C2D) ++alives;
        // Replies on every pass, even when nothing came in, so the session always hears its peer
        // within 300 ms.
        send(message(MSG_P2P_ALIVE_D2C, 0, 0, 0, {}));
    }
    EXPECT_TRUE(events().empty());
    EXPECT_GE(alives, 1);
    // Over 4.5 s with one alive every 2 s while heard, 1 to 4 leaves room for timing.
    EXPECT_LE(alives, 4);
    // Silence: time-out on the first tick past 2 silent seconds, never
    // before: the session counted more silent ticks than the time-out when it
    // gave up (the limit only ends a session that never times out).
    ASSERT_TRUE(waitFor([] { return events().size() >= 2; }, 30000));
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        // The counter stopped at 3 with time-out 2: the session gave up on the first silent tick
        // past the time-out.
        EXPECT_EQ(3, zolt_ClassicLib().gSessionInfo[sid].silence);
    }
    EXPECT_EQ((std::vector<std::string>{"S-23", "R3-23"}), events());
    char buf[4];
    // After the time-out, reads and writes report ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT instead of a
    // timeout or an invalid id.
    EXPECT_EQ(ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT, ZOLT_Session_Read(sid, buf, 4, 0, 0));
    EXPECT_EQ(ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT, ZOLT_Session_Write(sid, buf, 1, 0));
}

TEST_F(SessionIO, StatusCallbackMayCloseTheSession)
{
    int sid = adopt(0, 0x0001ABCD);
    static int closing_sid;
    closing_sid = sid;
    // The lambda captures nothing, so it converts to a plain function pointer; it closes the
    // session from inside the status callback.
    ZOLT_Session_Check_ByCallBackFn(sid, [](int s, int code) {
        record("S" + std::to_string(code));
        ZOLT_Session_Close(s);
    });
    ZOLT_Session_Set_Channel_RcvCb(sid, 1, onRecv, ZOLT_CALL_GUARD);
    send(message(MSG_P2P_CLOSE_D2C, 0xABCD, 0, 0, {}));
    ASSERT_TRUE(waitFor([] { return events().size() >= 2; }));
    // The channel report still follows after the status callback closed the session.
    EXPECT_EQ((std::vector<std::string>{"S-22", "R1-22"}), events());
    // The close inside the callback freed the slot.
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, __Check_Session_Status(closing_sid));
}

// Paths reported by the mode-change callback, in order.
std::vector<int> gModes;
void onMode(int, int path) { gModes.push_back(path); }

TEST_F(SessionIO, PathsOnlyImprove)
{
    ZOLT_ConnModeChange_CallBack(onMode);
    int sid = __Get_Free_Session();
    ASSERT_GE(sid, 0);
    sockaddr_in a = raw_addr_;
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord &s = *zolt_SessionAt(sid);
    // Each step sets a path with its own socket and port 1000 + sock; the session switches only to
    // a better path, and the reported modes 3, 2, 1, 0 give lower numbers to better paths.
    const struct {
        int path, sock, want_path;
    } steps[] = {
        {ZOLT_PATH_TCP_RELAY, 31, ZOLT_PATH_TCP_RELAY},
        {ZOLT_PATH_UDP_RELAY, 32, ZOLT_PATH_UDP_RELAY},
        {ZOLT_PATH_TCP_RELAY, 33, ZOLT_PATH_UDP_RELAY},  // worse: recorded only
        {ZOLT_PATH_P2P, 34, ZOLT_PATH_P2P},
        {ZOLT_PATH_LAN, 35, ZOLT_PATH_LAN},
        {ZOLT_PATH_P2P, 36, ZOLT_PATH_LAN},
        {ZOLT_PATH_UDP_RELAY, 37, ZOLT_PATH_LAN},
    };
    for (auto &st : steps) {
        a.sin_port = htons((uint16_t)(1000 + st.sock));
        _SetSendPath(st.path, sid, st.sock, &a);
        EXPECT_EQ(st.want_path, s.path_kind) << "after path " << st.path;
        // A worse path is not used but its socket is still stored in its own entry.
        EXPECT_EQ(st.sock, s.path_socket[st.path]);
    }
    EXPECT_EQ(35, s.current_socket);
    EXPECT_EQ(htons(1035), s.addr.sin_port);
    // The worse TCP relay set third still overwrote that path's address with port 1033.
    EXPECT_EQ(htons(1033), s.path_addr[ZOLT_PATH_TCP_RELAY].sin_port);
    EXPECT_EQ((std::vector<int>{3, 2, 1, 0}), gModes);
    // A P2P session follows its peer to a new address; a LAN one keeps its own.
    a.sin_port = htons(2000);
    // With LAN current, the session's address stays at LAN's 1035 while the stored P2P entry moves
    // to 2000.
    zolt_UpdateSendPathAddress(sid, &a);
    EXPECT_EQ(htons(1035), s.addr.sin_port);
    EXPECT_EQ(htons(2000), s.path_addr[ZOLT_PATH_P2P].sin_port);
}

// A punch for a session already connected over a punched path is answered
// with a knock from that path's own socket (a try-port socket it kept): from
// another socket a symmetric NAT shows the peer another port, which the
// peer's NAT drops, and a peer that lost the confirmation never hears it.
TEST_F(SessionIO, PunchForAConnectedPathKnocksFromThePathSocket)
{
    const uint32_t rid = 0x12345678, mac = 0x0BADCAFE;
    const int sid = adopt(0, rid, mac);
    ASSERT_GE(sid, 0);
    // A socket standing for one a try-port search kept; its port must be the knock's source.
    const int kept = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(kept, 0);
    sockaddr_in k{};
    k.sin_family = AF_INET;
    k.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof k;
    ASSERT_EQ(0, bind(kept, reinterpret_cast<sockaddr *>(&k), sizeof k));
    ASSERT_EQ(0, getsockname(kept, reinterpret_cast<sockaddr *>(&k), &len));
    // Makes kept the P2P path socket; P2P_CONNECTED below marks that path as already connected.
    _SetSendPath(ZOLT_PATH_P2P, sid, kept, &raw_addr_);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        zolt_SessionAt(sid)->connect.UDPP2PConnectState = P2P_CONNECTED;
    }
    // Punch messages come from servers: the raw peer is one as well.
    const uint16_t ids[3] = {1, 2, 3};
    // Registers raw_addr_ as the single known server, so the punch sent from it is taken as a
    // server's.
    __Update_VPGServerList(ids, 1, &raw_addr_);
    ZoltPunchMsg p;
    p.form = 2;
    memcpy(p.uid, "KXPUNCHDEV0000000001", 20);
    p.target = raw_addr_;
    // The punch names this session's own id and MAC.
    p.random_id = rid;
    p.partial_mac = mac;
    p.device_nat = 3;
    uint8_t buf[512];
    const int n = zolt_EncodePunch(buf, sizeof buf, p);
    ASSERT_GT(n, 0);
    send(Bytes(buf, buf + n));
    // The knock (alives of the adopted session may come between).
    uint16_t from = 0;
    for (int i = 0; i < 20 && from == 0; ++i) {
        pollfd pf{raw_, POLLIN, 0};
        if (poll(&pf, 1, 3000) != 1) break;
        Bytes b(2048);
        sockaddr_in src{};
        socklen_t slen = sizeof src;
        const ssize_t got = recvfrom(raw_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&src), &slen);
        // Anything shorter than the 16-byte header cannot be a message.
        if (got < 16) continue;
        b.resize((size_t)got);
        zolt_UnscrambleDatagram(b.data(), b.size());
        if (u16(b, 8) == MSG_P2P_KNOCK) from = ntohs(src.sin_port);
    }
    // The library's main socket port is printed to show when the knock came from the wrong socket.
    EXPECT_EQ(ntohs(k.sin_port), from) << "main socket port " << ntohs(lib_.sin_port);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        // Clears the path's socket before closing it, so the session no longer refers to a
        // descriptor this test closes.
        zolt_SessionAt(sid)->path_socket[ZOLT_PATH_P2P] = -1;
    }
    close(kept);
}

}  // namespace

namespace {

TEST_F(SessionIO, RelayedSessionUsesRelayTypesAndItsRelaySessionId)
{
    int sid = adopt(1, 0x0001ABCD);  // the library is the device
    ASSERT_GE(sid, 0);
    ZOLT_Session_Set_Channel_RcvCb(sid, 0, onRecv, ZOLT_CALL_GUARD);
    ZOLT_Session_Set_CloseCb(sid, 0, onClose, ZOLT_CALL_GUARD);
    {
        // The raw socket now plays the relay server; the LAN path is gone.
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord &s = *zolt_SessionAt(sid);
        // Paths only improve, so the LAN path is cleared first; otherwise the UDP relay path would
        // be recorded but not used.
        s.path_kind = ZOLT_PATH_NONE;
        // Relayed packets carry this relay session id in the header in place of the session's
        // 16-bit id.
        s.relay_session_id = 0x0102;
        _SetSendPath(ZOLT_PATH_UDP_RELAY, sid, zolt_ClassicLib().gP2PSocket.load(), &raw_addr_);
    }
    ASSERT_EQ(3, ZOLT_Session_Write(sid, "abc", 3, 0));
    Bytes got = receive();
    // 16 header bytes plus "abc"; the type is device-to-server.
    ASSERT_EQ(19u, got.size());
    EXPECT_EQ(MSG_RLY_PACKET_D2S, u16(got, 8));
    EXPECT_EQ(0x14, got[10]);
    EXPECT_EQ(0x0102, u16(got, 12));

    send(message(MSG_RLY_PACKET_S2D, 0x0102, 0, 0, Bytes(5)));
    send(message(MSG_RLY_PACKET_S2D, 0x0103, 1, 0, Bytes(6)));  // another relay session
    send(message(MSG_RLY_PACKET_S2C, 0x0102, 2, 0, Bytes(7)));  // meant for a client
    ASSERT_TRUE(waitFor([] { return !events().empty(); }));
    usleep(200 * 1000);
    // Only the server-to-device packet with this relay session id is delivered.
    EXPECT_EQ((std::vector<std::string>{"D0:5"}), events());

    // Closing a relayed session: five close messages, 20 ms apart.
    uint64_t t0 = NowMs();
    ZOLT_Session_Close(sid);
    // Five closes 20 ms apart leave four gaps, so Close takes at least 80 ms.
    EXPECT_GE(NowMs() - t0, 80u);
    for (int i = 0; i < 5; ++i) {
        got = receive();
        ASSERT_EQ(16u, got.size()) << i;
        EXPECT_EQ(MSG_RLY_CLOSE_D2S, u16(got, 8));
        EXPECT_EQ(0x0102, u16(got, 12));
    }
    EXPECT_TRUE(receive(200).empty());
}

TEST_F(SessionIO, FullIdentityCloseAndAliveAreMatchedByTheIdentity)
{
    int sid = adopt(0, 0x01020304, 0x0A0B0C0D);
    ASSERT_EQ(0, ZOLT_Session_Check_ByCallBackFn(sid, onStatus));
    // An alive of ours carries the identity.
    ZOLT_Setup_Session_Alive_Timeout(60);
    Bytes got;
    // Up to four receives of 1.5 s each, skipping anything that is not an alive.
    for (int i = 0; i < 4 && (got.empty() || u16(got, 8) != MSG_P2P_ALIVE_C2D); ++i) got = receive(1500);
    ASSERT_EQ(24u, got.size());
    // An alive carries only the id and the MAC, little-endian, with no length word: 16 + 8 = 24
    // bytes.
    EXPECT_EQ(Bytes({4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A}), Bytes(got.begin() + 16, got.end()));
    EXPECT_TRUE(got[3] & ZOLT_FLAG_IDENTITY);

    const uint8_t ident = ZOLT_FLAG_SENT | ZOLT_FLAG_IDENTITY;
    send(message(MSG_P2P_CLOSE_D2C, 0, 0, 0, {4, 3, 2, 1, 0, 0, 0, 0}, ident));        // wrong MAC
    // Seven bytes are one short of id and MAC, so this close is ignored too.
    send(message(MSG_P2P_CLOSE_D2C, 0, 0, 0, {4, 3, 2, 1, 0x0D, 0x0C, 0x0B}, ident));  // short identity
    usleep(300 * 1000);
    EXPECT_TRUE(events().empty());
    send(message(MSG_P2P_CLOSE_D2C, 0, 0, 0, {4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A}, ident));
    ASSERT_TRUE(waitFor([] { return !events().empty(); }));
    // No channel callbacks are set, so only the status report appears.
    EXPECT_EQ((std::vector<std::string>{"S-22"}), events());
}

TEST_F(SessionIO, ReportsBySize)
{
    int sid = adopt(0, 0x0001ABCD);
    // The local NAT type that only the 96-byte layout reports.
    zolt_ClassicLib().gNat.type = 2;
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord &s = *zolt_SessionAt(sid);
        memcpy(s.uid, "ABCDEFGHIJKLMNOPQRST", 20);
        s.peer_version = 0x01020304;
        s.peer_nat_type = 3;
        s.addr2.sin_addr.s_addr = htonl(0x0A000001);
        s.addr2.sin_port = htons(5555);
        s.recv_count[0] = 4;
        s.recv_count[9] = 100;  // channel off: not counted
    }
    ZoltSessionInfoEx ex;
    for (uint32_t size : {64u, 96u}) {
        // The 0x5A fill makes any field the call leaves unwritten fail its check.
        memset(&ex, 0x5A, sizeof ex);
        ex.Size = size;
        ASSERT_EQ(0, ZOLT_Session_Check_Ex(sid, &ex));
        EXPECT_EQ(size, ex.Size);
        EXPECT_EQ(ZOLT_MODE_LAN, ex.Mode);
        EXPECT_EQ(0, ex.RelayType);
        EXPECT_STREQ("ABCDEFGHIJKLMNOPQRST", ex.RemoteUID);
        // RemoteWANIP and RemoteWANPort come from addr2, not from the LAN address.
        EXPECT_STREQ("10.0.0.1", ex.RemoteWANIP);
        EXPECT_EQ(5555, ex.RemoteWANPort);
        EXPECT_EQ(4u, ex.RX_Packetcnt);
        EXPECT_EQ(0x01020304u, ex.RemoteVersion);
        EXPECT_EQ(3, ex.RemoteNatType);
        // With Size 64 these two read 0 despite the fill; only 96 reports NAT type 2 and net state
        // 1.
        EXPECT_EQ(size == 96 ? 2 : 0, ex.LocalNatType);
        EXPECT_EQ(size == 96 ? 1u : 0u, ex.NetState);
    }
    ZoltSessionInfo info;
    ASSERT_EQ(0, ZOLT_Session_Check(sid, &info));
    EXPECT_STREQ("ABCDEFGHIJKLMNOPQRST", info.RemoteUID);
    EXPECT_STREQ("127.0.0.1", info.RemoteIP);
    EXPECT_EQ(3, info.NatType);
    EXPECT_EQ(ZOLT_MODE_LAN, info.Mode);
    EXPECT_EQ(0, info.isSecure);
}

TEST_F(SessionIO, DeinitEndsAWaitingRead)
{
    int sid = adopt();
    // Shared with the reader, which outlives a failed test's wait.
    struct Reader {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        int result = 1;
    };
    // Held by shared_ptr so a detached reader still has its state after the test returns.
    auto r = std::make_shared<Reader>();
    // The read's own limit is far beyond the wait below: only the
    // deinitialisation can end it in time.
    std::thread reader([r, sid] {
        char buf[8];
        r->tid = gettid();
        r->result = ZOLT_Session_Read(sid, buf, sizeof buf, 3600 * 1000, 0);
        r->done = true;
    });
    EXPECT_TRUE(cms::test::WaitFor([&] { return r->tid != 0; }, 20000));
    EXPECT_TRUE(cms::test::WaitUntilBlocked(r->tid));
    ASSERT_EQ(0, ZOLT_DeInitialize());
    // If the read never ends, the thread is detached, so the failed test does not hang the run on
    // join.
    if (!cms::test::WaitFor([&] { return r->done.load(); }, 120000)) {
        reader.detach();
        FAIL() << "the deinitialisation left the read waiting";
    }
    reader.join();
    // A read ended by deinitialisation returns ZOLT_ER_TIMEOUT.
    EXPECT_EQ(ZOLT_ER_TIMEOUT, r->result);
}

TEST_F(SessionIO, CallbackDataArmsTheIdleCallbackAndOffChannelsDrop)
{
    int sid = adopt(0, 0x0001ABCD);
    ZOLT_Session_Set_Channel_RcvCb(sid, 6, onRecv, ZOLT_CALL_GUARD);  // callbacks need no channel on
    ZOLT_Session_Set_Channel_RcvIdleCb(
        sid, 6, [](int, unsigned char ch, char *, int, int) { record("I" + std::to_string(ch)); }, ZOLT_CALL_GUARD);
    send(message(MSG_P2P_PACKET_D2C, 0xABCD, 0, 6, Bytes(2)));
    send(message(MSG_P2P_PACKET_D2C, 0xABCD, 0, 8, Bytes(2)));  // channel 8 is off, no callback
    ASSERT_TRUE(waitFor([] { return events().size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"D6:2", "I6"}), events());
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // The packet for off channel 8 was neither passed to a callback nor queued.
    EXPECT_EQ(nullptr, zolt_SessionAt(sid)->recv_queue[8].first);
}

}  // namespace

namespace {

// Silent from the start, time-out 5: alive messages on ticks 2 and 4 (every
// other second), then on ticks 5 and 6 (every second, the count being 5 or
// more); the time-out falls on tick 7. The count does not depend on timing.
TEST_F(SessionIO, SilentPeerGetsAlivesEveryOtherSecondThenEverySecond)
{
    ZOLT_Setup_Session_Alive_Timeout(5);
    int sid = adopt(0, 0x0001ABCD);
    ASSERT_EQ(0, ZOLT_Session_Check_ByCallBackFn(sid, onStatus));
    int alives = 0;
    // Stops at the first event, the time-out, or after 15 s.
    for (uint64_t end = NowMs() + 15000; NowMs() < end && events().empty();) {
        Bytes got = receive(100);
        if (!got.empty() && u16(got, 8) == MSG_P2P_ALIVE_C2D) ++alives;
    }
    while (!receive(100).empty()) ++alives;  // sent before the time-out, read after
    EXPECT_EQ((std::vector<std::string>{"S-23"}), events());
    EXPECT_EQ(4, alives);
}

}  // namespace

namespace {

// A reliable packet's own extension (long form: flag bit 3) is not an
// identity extension: it goes to the reliable code, not to the drop count
// and not to the read queue.
TEST_F(SessionIO, ReliablePacketsAreNotReadAsIdentityExtensions)
{
    int sid = adopt(0, 0x0001ABCD);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        // Set under the lock because the library reads it when parsing packets.
        zolt_ClassicLib().gSessionInfo[sid].peer_protocol_version = 16;  // the long extension
    }
    Bytes ext = {5, 0, 0, 0, 0xCD, 0xAB, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'p'};  // packet id 5
    // A snapshot of the drop counter, so the check below shows neither packet was dropped.
    uint64_t drops = zolt_GetDropCount();
    send(message(MSG_P2P_PACKET_D2C, 0xABCD, 0, 0, ext, ZOLT_FLAG_SENT | ZOLT_FLAG_RELIABLE | ZOLT_FLAG_IDENTITY));
    send(message(MSG_P2P_PACKET_D2C, 0xABCD, 1, 0, {'d'}));  // an ordinary packet behind it
    char buf[32];
    // The reliable packet's payload behind its 16-byte extension, then the other.
    ASSERT_EQ(1, ZOLT_Session_Read(sid, buf, sizeof buf, 3000, 0));
    // One byte returned means the 16-byte extension was stripped and only 'p' was queued.
    EXPECT_EQ('p', buf[0]);
    ASSERT_EQ(1, ZOLT_Session_Read(sid, buf, sizeof buf, 3000, 0));
    EXPECT_EQ('d', buf[0]);
    EXPECT_EQ(drops, zolt_GetDropCount());
}

}  // namespace

namespace {

// On the TCP relay path writes, alives and closes go out as a stream on
// the relay connection.
TEST_F(SessionIO, TcpRelayPathSendsOnTheStream)
{
    sockaddr_in a;
    int lst = loopbackSocket(SOCK_STREAM, a);
    ASSERT_GE(lst, 0);
    ASSERT_EQ(0, listen(lst, 1));
    int out = socket(AF_INET, SOCK_STREAM, 0);
    // The listener's backlog lets connect complete before accept runs on this thread.
    ASSERT_EQ(0, connect(out, reinterpret_cast<sockaddr *>(&a), sizeof a));
    int server = accept(lst, nullptr, nullptr);
    ASSERT_GE(server, 0);

    int sid = adopt(0, 0x0001ABCD);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord &s = *zolt_SessionAt(sid);
        s.path_kind = ZOLT_PATH_NONE;
        s.relay_session_id = 0x0506;
        _SetSendPath(ZOLT_PATH_TCP_RELAY, sid, out, &a);
    }
    // TCP may split or merge messages, so this reads exactly n bytes, waiting up to 3 s per chunk,
    // and stops short on silence or close.
    auto readMessage = [&](size_t n) {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{server, POLLIN, 0};
            if (poll(&p, 1, 3000) != 1) break;
            ssize_t r = recv(server, b.data() + got, n - got, 0);
            if (r <= 0) break;
            got += (size_t)r;
        }
        b.resize(got);
        // Reads shorter than a header stay scrambled, and the size check fails first.
        if (got >= 16) zolt_UnscrambleDatagram(b.data(), b.size());
        return b;
    };
    ASSERT_EQ(4, ZOLT_Session_Write(sid, "tcp!", 4, 0));
    Bytes got = readMessage(20);
    // 16 header bytes plus four payload bytes, of a client-to-server type carrying relay session
    // id 0x0506.
    ASSERT_EQ(20u, got.size());
    EXPECT_EQ(MSG_RLY_PACKET_C2S, u16(got, 8));
    EXPECT_EQ(0x24, got[10]);
    EXPECT_EQ(0x0506, u16(got, 12));
    EXPECT_EQ(Bytes({'t', 'c', 'p', '!'}), Bytes(got.begin() + 16, got.end()));
    ZOLT_Session_Close(sid);
    // Five client-to-server closes arrive on the same stream.
    for (int i = 0; i < 5; ++i) {
        got = readMessage(16);
        ASSERT_EQ(16u, got.size()) << i;
        EXPECT_EQ(MSG_RLY_CLOSE_C2S, u16(got, 8));
    }
    close(server);
    close(out);
    close(lst);
}

}  // namespace

namespace {

TEST_F(SessionIO, PartialScramblingLeavesAllButTheFirst64BytesPlain)
{
    int sid = adopt(0, 0x0001ABCD);
    ASSERT_EQ(0, ZOLT_Set_Partial_Encryption(sid, 1));
    Bytes payload(500);
    // i * 13 + 1 varies byte by byte, so the scrambled head cannot pass for the plain payload.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 13 + 1);
    ASSERT_EQ(500, ZOLT_Session_Write(sid, (const char *)payload.data(), 500, 0));
    pollfd p{raw_, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 3000));
    Bytes wire(2048);
    // Read straight from the raw socket, so the bytes are as they travelled.
    ssize_t n = recv(raw_, wire.data(), wire.size(), 0);
    ASSERT_EQ(16 + 500, n);
    wire.resize((size_t)n);
    // Only the first 64 bytes of the datagram are scrambled: 16 header bytes plus payload bytes
    // 0..47, so payload byte 48 onward sits plain at wire offset 64.
    EXPECT_TRUE(std::equal(payload.begin() + 48, payload.end(), wire.begin() + 64));  // plain on the wire
    EXPECT_FALSE(std::equal(payload.begin(), payload.begin() + 48, wire.begin() + 16));
    zolt_UnscrambleDatagram(wire.data(), wire.size());
    // After unscrambling, byte 3 carries the partial flag together with the sent flag.
    EXPECT_EQ(ZOLT_FLAG_PARTIAL | ZOLT_FLAG_SENT, wire[3]);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire.begin() + 16));
}

// A session of the full identity kind takes data only with its identity, and
// follows its peer to a new address only on such a message: the 16-bit word
// alone can be tried by anyone who sees the ports.
TEST_F(SessionIO, APeerMovesOnlyWithItsIdentity)
{
    const uint32_t rid = 0x0001ABCD, mac = 0x5566AABB;
    int sid = adopt(0, rid, mac);
    ASSERT_GE(sid, 0);
    ZOLT_Session_Set_Channel_RcvCb(sid, 0, onRecv, ZOLT_CALL_GUARD);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord &s = *zolt_SessionAt(sid);
        // Clearing the path first lets the P2P path, pointed at the raw peer, become the one used.
        s.path_kind = ZOLT_PATH_NONE;
        _SetSendPath(ZOLT_PATH_P2P, sid, zolt_ClassicLib().gP2PSocket.load(), &raw_addr_);
    }
    sockaddr_in a;
    // A second socket on another loopback port plays the peer after it moved.
    int other = loopbackSocket(SOCK_DGRAM, a);
    ASSERT_GE(other, 0);
    auto sendFrom = [&](Bytes m) {
        // The message goes through TransCodePartial in place before it is sent to the library's
        // socket.
        TransCodePartial(m.data(), m.data(), m.size(), m.size());
        sendto(other, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&lib_), sizeof lib_);
    };
    auto peerPort = [&] {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        return zolt_SessionAt(sid)->addr.sin_port;
    };

    // The right 16-bit id from a new port, with no identity.
    sendFrom(message(MSG_P2P_PACKET_D2C, (uint16_t)rid, 1, 0, Bytes(5)));
    usleep(200 * 1000);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(raw_addr_.sin_port, peerPort()) << "moved without the identity";

    // Extension of three little-endian words, 12, rid and mac, then five zero payload bytes, which
    // arrive as "D0:5".
    Bytes withId(12 + 5);
    const uint32_t words[3] = {12, rid, mac};
    for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 4; ++i) withId[w * 4 + i] = (uint8_t)(words[w] >> (8 * i));
    sendFrom(message(MSG_P2P_PACKET_D2C, (uint16_t)rid, 2, 0, withId, ZOLT_FLAG_SENT | ZOLT_FLAG_IDENTITY));
    ASSERT_TRUE(waitFor([] { return !events().empty(); }));
    EXPECT_EQ((std::vector<std::string>{"D0:5"}), events());
    // The session now sends to the other socket's port.
    EXPECT_EQ(a.sin_port, peerPort()) << "a peer with its identity is followed";
    close(other);
}

}  // namespace
