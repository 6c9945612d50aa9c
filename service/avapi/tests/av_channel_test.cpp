// Channel start, login, the channel table, IO-control messages and the ends
// of a session, both ends driven in one process.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "byte_io.h"
#include "av_packet.h"
#include "av_pair_fixture.h"
#include "thread_watch.h"

using Login = AvPair;

// Each case sets the client's and device's resend offers, and resend is negotiated as 1 only when
// both offer it. A side's result is checked only when that side made the offer.
TEST_F(Login, ResendIsNegotiatedOnlyWhenBothOfferIt)
{
    struct Case {
        bool client, server;
        int expect;
    } cases[] = {{true, true, 1}, {true, false, 0}, {false, true, 0}};
    for (const Case &c : cases) {
        Started s = start_pair(0, c.client, c.server);
        ASSERT_GE(s.client, 0);
        ASSERT_GE(s.server, 0);
        EXPECT_EQ(s.serv_type, 77u);
        if (c.client) {
            EXPECT_EQ(s.client_resend, c.expect);
        }
        if (c.server) {
            EXPECT_EQ(s.server_resend, c.expect);
        }
        // Both ends are stopped in each case, so channel 0 is free for the next case's start.
        avClientStop(s.client);
        avServStop(s.server);
    }
}

TEST_F(Login, WrongPasswordIsRefusedAndTheChannelGoesOff)
{
    Started s = start_pair(0, true, true, "wrong");
    EXPECT_EQ(s.client, AV_ER_LOGIN_REFUSED);
    // After the refusal the client's channel 0 on session 0 is off in the fake session, so
    // datagrams for it are no longer handed to a callback.
    EXPECT_FALSE(avfake::channel_on(0, 0));
}

TEST_F(Login, OverLongCredentialsForAnOldPeerAreRefusedBeforeSending)
{
    // Protocol 8 marks an old peer. The filter counts every datagram written and passes it on, so
    // written staying 0 proves that both refusals came before anything was sent.
    avfake::set_remote_protocol(8);
    std::atomic<int> written{0};
    avfake::set_filter([&](int, uint8_t, std::vector<uint8_t> &) {
        ++written;
        return false;
    });
    unsigned st = 0;
    int resend = 0;
    // The password is 16 characters, one over what the old peer's 16-byte field holds here; the
    // second call fails on the account instead.
    EXPECT_EQ(avClientStart2(0, "admin", "sixteen-chars-pw", 1, &st, 0, &resend), AV_ER_CREDENTIAL_TOO_LONG);
    EXPECT_EQ(avClientStart2(0, "an-account-too-long", "pw", 1, &st, 0, &resend), AV_ER_CREDENTIAL_TOO_LONG);
    EXPECT_EQ(written.load(), 0);
    bool reported = false;
    // The refusal must also reach the report hook, naming the function that refused.
    for (const auto &r : avfake::reports())
        reported |= r.code == AV_ER_CREDENTIAL_TOO_LONG && r.function == "avClientStart2";
    EXPECT_TRUE(reported);
}

TEST_F(Login, OldPeerGetsSixteenByteFieldsAndANewOne257)
{
    std::atomic<int> login_len{0};
    avfake::set_filter([&](int from, uint8_t, std::vector<uint8_t> &d) {
        // Only login datagrams written by session 0, the client end, are measured.
        if (from == 0 && d.size() >= 2 && d[0] == 0 && d[1] == AV_LOGIN) login_len = (int)d.size();
        return false;
    });
    for (int proto : {8, 9}) {
        avfake::set_remote_protocol(proto);
        Started s = start_pair(0, true, true);
        // Between 24 bytes before and 24 after, the two credential fields take 2 x 16 = 32 bytes
        // for protocol 8 and 2 x 257 = 514 for protocol 9.
        EXPECT_EQ(login_len.load(), proto == 8 ? 24 + 32 + 24 : 24 + 514 + 24);
        if (proto == 8) {
            // Our device reads a version-4 login with 257-byte fields: the short
            // login does not hold them and is refused, never read past its end.
            EXPECT_EQ(s.client, AV_ER_LOGIN_REFUSED);
            continue;
        }
        ASSERT_GE(s.client, 0);
        avClientStop(s.client);
        avServStop(s.server);
    }
}

TEST_F(Login, StoredCredentialsAcceptOnlyTheirOwnPair)
{
    struct Case {
        const char *account, *password;
        // The device end (session 1) holds admin/s3cret, and only that exact pair logs in.
        int expect;  // client start: index (>= 0) or code
    } cases[] = {
        {"admin", "s3cret", 0}, {"admin", "other", AV_ER_LOGIN_REFUSED}, {"guest", "s3cret", AV_ER_LOGIN_REFUSED}};
    unsigned char ch = 0;
    for (const Case &c : cases) {
        // ch is captured by value, so the device thread uses this case's channel even after ++ch.
        // Each case takes a fresh channel so a refused case leaves nothing behind on the next
        // one's.
        auto server = std::async(std::launch::async, [ch] { return avServStart(1, "admin", "s3cret", 2, 5, ch); });
        unsigned st = 0;
        int idx = avClientStart(0, c.account, c.password, 2, &st, ch);
        if (c.expect >= 0) {
            EXPECT_GE(idx, 0) << c.account << "/" << c.password;
            EXPECT_GE(server.get(), 0);
            // The client receives the 5 that the device passed to avServStart.
            EXPECT_EQ(st, 5u);
        } else {
            EXPECT_EQ(idx, c.expect) << c.account << "/" << c.password;
            // After a refused client the device start gets no login it accepts and waits out its
            // timeout.
            EXPECT_EQ(server.get(), AV_ER_TIMEOUT);
        }
        ++ch;
    }
}

TEST_F(Login, SecondStartOnOneChannelIsRefusedAndReported)
{
    Started s = start_pair(3);
    ASSERT_GE(s.client, 0);
    unsigned st = 0;
    int resend = 0;
    // Channel 3 already holds the client started by start_pair, so a second client start on
    // session 0 fails. The report is filed under session 0.
    EXPECT_EQ(avClientStart2(0, "admin", "s3cret", 1, &st, 3, &resend), AV_ER_CHANNEL_TAKEN);
    bool reported = false;
    for (const auto &r : avfake::reports()) reported |= r.code == AV_ER_CHANNEL_TAKEN && r.sid == 0;
    EXPECT_TRUE(reported);
}

TEST_F(Login, TableFullAtThe65thRecord)
{
    // Each channel takes two records here (client and device end share the table).
    for (unsigned char ch = 0; ch < 32; ++ch) {
        Started s = start_pair(ch);
        ASSERT_GE(s.client, 0) << int(ch);
        ASSERT_GE(s.server, 0) << int(ch);
    }
    unsigned st = 0;
    // 32 channels at two records each fill 64 records, so both a client start and a device start
    // on further sessions are refused.
    EXPECT_EQ(avClientStart(2, "admin", "s3cret", 1, &st, 0), AV_ER_NO_FREE_CHANNEL);
    EXPECT_EQ(avServStart2(3, av_test_check_login, 1, 1, 0), AV_ER_NO_FREE_CHANNEL);
}

TEST_F(Login, NoAnswerTimesOutAndAnExitEndsTheWait)
{
    unsigned st = 0;
    // Nobody listens on session 2's peer: timeout 0 sends once and gives up.
    EXPECT_EQ(avClientStart(2, "admin", "s3cret", 0, &st, 0), AV_ER_TIMEOUT);
    // The device start is left waiting on session 3, channel 5. avServExit with the same session
    // and channel ends it.
    auto waiting = cms::test::AsyncBlocked([] { return avServStart2(3, av_test_check_login, 0, 1, 5); });
    avServExit(3, 5);
    EXPECT_EQ(waiting.get(), AV_ER_SERVER_EXITED);
}

TEST_F(Login, PasswordNeverReachesStandardOutput)
{
    testing::internal::CaptureStdout();
    // One refused and one accepted login run while stdout is captured; neither password may appear
    // in it.
    Started s = start_pair(0, true, true, "wrong-pass-XYZ");
    start_pair(1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.client, AV_ER_LOGIN_REFUSED);
    EXPECT_EQ(out.find("wrong-pass-XYZ"), std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST_F(Login, InitialiseTwiceKeepsTheTableAndCallsFailWhenReleased)
{
    // avInitialize answers 64, not its argument. After one avDeInitialize, a second release and
    // any AV call answer AV_ER_NOT_INITIALIZED until avInitialize is called again.
    EXPECT_EQ(avInitialize(8), 64);
    ASSERT_EQ(avDeInitialize(), 0);
    EXPECT_EQ(avDeInitialize(), AV_ER_NOT_INITIALIZED);
    unsigned st = 0;
    EXPECT_EQ(avClientStart(0, "a", "b", 1, &st, 0), AV_ER_NOT_INITIALIZED);
    EXPECT_EQ(avSendIOCtrl(0, 0x300, "x", 1), AV_ER_NOT_INITIALIZED);
    EXPECT_EQ(avInitialize(0), 1);
}

using IoCtrl = AvPair;

TEST_F(IoCtrl, SizeLimitBusyAndExit)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    std::vector<char> big(1021, 'x');
    // 1020 bytes is accepted and arrives whole with its type, while 1021 is refused before
    // sending.
    EXPECT_EQ(avSendIOCtrl(s.client, 0x1FF, big.data(), 1020), 0);
    EXPECT_EQ(avSendIOCtrl(s.client, 0x1FF, big.data(), 1021), AV_ER_TOO_LARGE);
    unsigned type = 0;
    std::vector<char> buf(2048);
    EXPECT_EQ(avRecvIOCtrl(s.server, &type, buf.data(), (int)buf.size(), 2000), 1020);
    EXPECT_EQ(type, 0x1FFu);

    // No acknowledgement comes back: the first send waits, a second is busy,
    // and the exit ends the wait.
    std::atomic<int> repeats{0};
    // The filter counts the client's IO-control writes and drops every acknowledgement from
    // session 1, so the first send keeps repeating without end.
    avfake::set_filter([&](int from, uint8_t, std::vector<uint8_t> &d) {
        if (from == 0 && d[1] == AV_IOCTRL) ++repeats;
        return from == 1 && d[1] == AV_IOCTRL_ACK;
    });
    auto first = std::async(std::launch::async, [&] { return avSendIOCtrl(s.client, 0x300, "a", 1); });
    // Seeing three writes shows that the first send is repeating. Only then does the second send
    // meet a send still in progress.
    ASSERT_TRUE(wait_for([&] { return repeats.load() >= 3; }));
    EXPECT_EQ(avSendIOCtrl(s.client, 0x300, "b", 1), AV_ER_IOCTRL_BUSY);
    EXPECT_EQ(avSendIOCtrlExit(s.client), 0);
    EXPECT_EQ(first.get(), AV_ER_IOCTRL_EXITED);
    avfake::set_filter(nullptr);
    // With acknowledgements flowing again, the exit does not keep the channel from sending.
    EXPECT_EQ(avSendIOCtrl(s.client, 0x301, "c", 1), 0);
}

TEST_F(IoCtrl, RepeatsDeliveredOnceAndInOrderUnderLoss)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    // Every message travels twice, and a fifth of all datagrams are lost.
    avfake::set_loss(0.2, 7);
    std::atomic<bool> dup_on{true};
    avfake::set_filter([&](int from, uint8_t ch, std::vector<uint8_t> &d) {
        // inject skips loss and filter, so each IO-control datagram's copy always arrives and is
        // not copied again.
        if (dup_on && d[1] == AV_IOCTRL) avfake::inject(from, ch, d);
        return false;
    });
    const int kCount = 60;
    auto sender = std::async(std::launch::async, [&] {
        for (int i = 0; i < kCount; ++i) {
            uint32_t v = (uint32_t)i;
            // Each payload is i as raw 4 bytes; both ends share one process and one byte order.
            int rc = avSendIOCtrl(s.client, 0x1000 + i, reinterpret_cast<char *>(&v), 4);
            if (rc != 0) return rc;
        }
        return 0;
    });
    for (int i = 0; i < kCount; ++i) {
        unsigned type = 0;
        uint32_t v = 0;
        int rc = avRecvIOCtrl(s.server, &type, reinterpret_cast<char *>(&v), 4, 10000);
        ASSERT_EQ(rc, 4) << i;
        ASSERT_EQ(type, 0x1000u + i);
        // The reader must see all 60 messages, each exactly once and in order, despite repeats and
        // loss.
        ASSERT_EQ(v, (uint32_t)i);
    }
    EXPECT_EQ(sender.get(), 0);
    // Loss and copying stop before the final check, so AV_ER_DATA_NOT_READY shows that no extra
    // copy was left queued.
    avfake::set_loss(0, 1);
    dup_on = false;
    unsigned type = 0;
    char b[8];
    EXPECT_EQ(avRecvIOCtrl(s.server, &type, b, sizeof b, 0), AV_ER_DATA_NOT_READY);
}

TEST_F(IoCtrl, LateRepeatAfterAnAbandonedSendIsNotDeliveredTwice)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    ASSERT_EQ(avSendIOCtrl(s.client, 0x301, "1", 1), 0);
    // Message 2 never arrives and its send is abandoned.
    avfake::set_filter([](int from, uint8_t, std::vector<uint8_t> &d) { return from == 0 && d[1] == AV_IOCTRL; });
    auto lost = cms::test::AsyncBlocked([&] { return avSendIOCtrl(s.client, 0x302, "2", 1); });
    avSendIOCtrlExit(s.client);
    EXPECT_EQ(lost.get(), AV_ER_IOCTRL_EXITED);
    // Message 3 arrives; a copy of it is kept to come late.
    std::vector<uint8_t> copy;
    // The filter runs on whatever thread writes the datagram, so copy is guarded against the test
    // thread's read.
    std::mutex mu;
    avfake::set_filter([&](int from, uint8_t, std::vector<uint8_t> &d) {
        std::lock_guard<std::mutex> lk(mu);
        if (from == 0 && d[1] == AV_IOCTRL) copy = d;
        return false;
    });
    ASSERT_EQ(avSendIOCtrl(s.client, 0x303, "3", 1), 0);
    avfake::set_filter(nullptr);
    unsigned type = 0;
    char b[8];
    // The first read returns message 1, sent before the loss began; the second returns message 3.
    ASSERT_EQ(avRecvIOCtrl(s.server, &type, b, sizeof b, 2000), 1);
    ASSERT_EQ(avRecvIOCtrl(s.server, &type, b, sizeof b, 2000), 1);
    EXPECT_EQ(type, 0x303u);
    {
        std::lock_guard<std::mutex> lk(mu);
        ASSERT_FALSE(copy.empty());
        avfake::inject(0, 0, copy);
    }
    // drain waits until the late copy has been handed to the device end. The read that follows
    // shows it was not queued a second time.
    avfake::drain();
    EXPECT_EQ(avRecvIOCtrl(s.server, &type, b, sizeof b, 0), AV_ER_DATA_NOT_READY);
}

TEST_F(IoCtrl, SmallReaderBufferLosesThatMessageOnly)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    std::vector<char> hundred(100, 'h');
    ASSERT_EQ(avSendIOCtrl(s.server, 0x500, hundred.data(), 100), 0);
    ASSERT_EQ(avSendIOCtrl(s.server, 0x501, "ok", 2), 0);
    unsigned type = 0;
    char small[64];
    // The 100-byte message does not fit 64 bytes and is dropped; the 2-byte message after it is
    // still delivered.
    EXPECT_EQ(avRecvIOCtrl(s.client, &type, small, sizeof small, 2000), AV_ER_BUFFER_TOO_SMALL);
    EXPECT_EQ(avRecvIOCtrl(s.client, &type, small, sizeof small, 2000), 2);
    EXPECT_EQ(type, 0x501u);
    // The 80 ms timeout shows the oversized message was not put back.
    EXPECT_EQ(avRecvIOCtrl(s.client, &type, small, sizeof small, 80), AV_ER_TIMEOUT);
}

using SessionEnd = AvPair;

TEST_F(SessionEnd, ClosedByPeerReachesEveryReader)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    // The reader waits up to 20 s, much longer than the test, so only the session end can wake it.
    auto waiting = cms::test::AsyncBlocked([&] {
        unsigned t;
        char b[16];
        return avRecvIOCtrl(s.client, &t, b, sizeof b, 20000);
    });
    // Both ends of pair 0 take the code as their status, and session 0's receive callbacks hear
    // it.
    avfake::end_session(0, ZOLT_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(waiting.get(), AV_ER_SESSION_CLOSE_BY_REMOTE);
    std::vector<char> buf(4096);
    int actual = 0, fsize = 0, isize = 0;
    unsigned fno = 0;
    char info[16];
    int rc = avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, info, 16, &isize, &fno);
    // The frame read may return either the AV code or the session's own code.
    EXPECT_TRUE(rc == AV_ER_SESSION_CLOSE_BY_REMOTE || rc == ZOLT_ER_SESSION_CLOSE_BY_REMOTE) << rc;
    EXPECT_EQ(avRecvAudioData(s.client, buf.data(), 100, info, 16, &fno), AV_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(avCheckAudioBuf(s.client), AV_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(avSendIOCtrl(s.client, 0x300, "x", 1), AV_ER_SESSION_CLOSE_BY_REMOTE);
}

TEST_F(SessionEnd, ClosedLocallyBlocksTheRecord)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    // Close callbacks run with reason 2, then session 0 is marked invalid and its channels
    // cleared.
    avfake::close_session(0);
    std::vector<char> buf(4096);
    int actual = 0, fsize = 0, isize = 0;
    unsigned fno = 0;
    EXPECT_EQ(avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, nullptr, 0, &isize, &fno),
              AV_ER_CLOSED_BY_CALL);
    EXPECT_EQ(avSendIOCtrl(s.client, 0x300, "x", 1), AV_ER_CLOSED_BY_CALL);
    EXPECT_EQ(AvCheckChannelLastStatus(s.client), AV_ER_CLOSED_BY_CALL);
    // The blocked record is not handed out again.
    Started again = start_pair(4, true, true, "s3cret", 2);
    ASSERT_GE(again.client, 0);
    EXPECT_NE(again.client, s.client);
    EXPECT_NE(again.server, s.client);
}

TEST_F(SessionEnd, StopWhileAReaderWaitsEndsTheRead)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    std::atomic<bool> run{true};
    // Messages keep arriving while the reader takes them and the stop comes.
    auto sender = std::async(std::launch::async, [&] {
        // The device keeps sending until run is cleared, a send fails, or 500 messages have gone.
        for (int i = 0; run && i < 500; ++i)
            if (avSendIOCtrl(s.server, 0x400, "m", 1) != 0) break;
    });
    auto reader = std::async(std::launch::async, [&] {
        for (;;) {
            unsigned t;
            char b[8];
            int rc = avRecvIOCtrl(s.client, &t, b, sizeof b, 5000);
            if (rc < 0) return rc;
        }
    });
    // The 200 ms pause lets the reader take messages before the stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    avClientStop(s.client);
    // A reader waiting while the client record is stopped returns AV_ER_INVALID_SESSION rather
    // than waiting out its 5 s.
    EXPECT_EQ(reader.get(), AV_ER_INVALID_SESSION);
    run = false;
    // After the client has stopped, acknowledgements no longer come, so the exit ends any send
    // still waiting and lets sender finish.
    avSendIOCtrlExit(s.server);
    sender.get();
}
