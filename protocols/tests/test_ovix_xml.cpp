// Cloud XML messages and the two negotiations that run over them (hole
// punching and relay), against a scripted transfer whose "cloud" answers the
// requests it sends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OvixXml.h"
#include "TransferDefaults.h"
#include "cross_util.h"
#include "ovix_message.h"
#include "test_bytes.h"

namespace {

using namespace zentoa;

// Decodes exactly the bytes of text, from a buffer of that size alone.
int Decode(const std::string &text, OvixMessage &m)
{
    // The vector has exactly the text's bytes and no trailing NUL, so the decoder can only stop at
    // the length it is given.
    std::vector<char> exact(text.begin(), text.end());
    return OvixDecode(exact.data(), exact.size(), m);
}

// Each golden entry pairs an encoder call with the exact bytes it must produce. The buffer is
// refilled with 0x55 each time, so the comparison relies on the returned length and not on a
// terminator.
TEST(OvixMessage, RequestsAreTheExactTemplates)
{
    char b[512];
    struct Golden {
        std::function<int(char *, size_t)> encode;
        const char *text;
    } golden[] = {
        {[](char *o, size_t n) { return OvixEncodeHoleReq(o, n, "77", "DEV1"); },
         "<ovix ver=\"1.0\"><head><cmd>20101</cmd><tick>77</tick></head><id>DEV1</id><random>77</random></ovix>"},
        {[](char *o, size_t n) { return OvixEncodePunch(o, n, "77"); },
         "<ovix ver=\"1.0\"><head><cmd>31101</cmd><tick>77</tick></head><random>77</random></ovix>"},
        {[](char *o, size_t n) { return OvixEncodeTurnReq(o, n, "5", "DEV1", "ch1"); },
         "<ovix ver=\"1.0\"><head><cmd>20011</cmd><tick>5</tick></head><id>DEV1</id>"
         "<channelname>ch1</channelname></ovix>"},
        {[](char *o, size_t n) { return OvixEncodeGwQuery(o, n, 1234, "DEV1"); },
         "<ovix ver=\"1.0\"><head><cmd>80001</cmd><tick>1234</tick></head><id>DEV1</id></ovix>"},
        {[](char *o, size_t n) { return OvixEncodeWhoServes(o, n, 9, "DEV1"); },
         "<ovix ver=\"1.0\"><head><cmd>20003</cmd><tick>9</tick></head><id>DEV1</id></ovix>"},
        {[](char *o, size_t n) { return OvixEncodeGwReport(o, n, 3, "DEV1", "10.1.2.3"); },
         "<ovix ver=\"1.0\"><head><cmd>80002</cmd><tick>3</tick></head><id>DEV1</id><ip>10.1.2.3</ip></ovix>"},
        {[](char *o, size_t n) { return OvixEncodeReport(o, n, 0, "42", "DEV1", "ABC", "x"); },
         "<ovix ver=\"1.0\"><head><cmd>20004</cmd><tick>42</tick></head><id>DEV1</id><session>ABC</session></ovix>"},
        {[](char *o, size_t n) { return OvixEncodeReport(o, n, 2, "42", "DEV1", "ABC", "r"); },
         "<ovix ver=\"1.0\"><head><cmd>20006</cmd><tick>42</tick></head><id>DEV1</id><session>ABC</session>"
         "<result>r</result></ovix>"},
    };
    for (const Golden &g : golden) {
        memset(b, 0x55, sizeof b);
        int n = g.encode(b, sizeof b);
        // A -1 return turns into an empty string, so a failure shows up as a plain mismatch rather
        // than a bad length.
        EXPECT_EQ(std::string(g.text), std::string(b, n > 0 ? n : 0));
        // A buffer one byte short of text and zero is refused.
        std::vector<char> tight(strlen(g.text));
        EXPECT_EQ(-1, g.encode(tight.data(), tight.size())) << g.text;
    }
    // Report kinds 0 and 2 map to cmd 20004 (no result) and 20006 (with result); kind 3 is
    // refused.
    EXPECT_EQ(-1, OvixEncodeReport(b, sizeof b, 3, "1", "D", "S", "R"));
}

TEST(OvixMessage, AnswersDecode)
{
    OvixMessage m;
    // The tick 4000000000 is above INT32_MAX, so it only survives in an unsigned 32-bit field.
    ASSERT_EQ(0, Decode("<ovix ver=\"1.0\"><head><cmd>21101</cmd><tick>4000000000</tick></head><clientid>7</clientid>"
                        "<dvrip>10.0.0.12</dvrip><dvrport>30101</dvrport><transfer>1</transfer></ovix>",
                        m));
    EXPECT_EQ(21101, m.cmd);
    EXPECT_TRUE(m.hasTick);
    EXPECT_EQ(4000000000u, m.tick);
    EXPECT_EQ(7, m.clientId);
    EXPECT_EQ(zt::Ipv4("10.0.0.12"), m.dvrIPv4);
    EXPECT_EQ(30101, m.dvrPort);
    EXPECT_EQ(1, m.transfer);

    // Defaults of absent elements; cmd only from head.
    ASSERT_EQ(0, Decode("<ovix><cmd>21011</cmd><head/></ovix>", m));
    EXPECT_EQ(0, m.cmd);
    EXPECT_FALSE(m.hasTick);
    EXPECT_EQ(123, m.clientId);
    EXPECT_EQ(0, m.transfer);

    ASSERT_EQ(0, Decode("<ovix ver=\"1.0\"><head><cmd>21011</cmd><tick>5</tick></head>"
                        "<turnserver>198.51.100.7:50001</turnserver><transfer>2</transfer></ovix>",
                        m));
    EXPECT_EQ(zt::Ipv4("198.51.100.7"), m.turnIPv4);
    EXPECT_EQ(50001, m.turnPort);

    // The error answer 21100 names the request it refuses (errcmd) and a code (ecode).
    ASSERT_EQ(
        0, Decode("<ovix><head><cmd>21100</cmd><tick>5</tick></head><errcmd>20101</errcmd><ecode>9</ecode></ovix>", m));
    EXPECT_EQ(20101, m.errCmd);
    EXPECT_EQ(9, m.errCode);

    ASSERT_EQ(0, Decode("<ovix><head><cmd>81001</cmd></head><errinfo>get list</errinfo></ovix>", m));
    EXPECT_TRUE(m.hasErrInfo);
    EXPECT_STREQ("get list", m.errInfo);
    ASSERT_EQ(0, Decode("<ovix><head><cmd>21003</cmd></head><time>9</time></ovix>", m));
    EXPECT_TRUE(m.hasTime);
    EXPECT_EQ(9, m.time);

    // Only dotted quads give addresses; a relay text without a colon gives none.
    const char *notQuads[] = {"10.0.0", "host.example", "10.0.0.1.5", "0x0a000001", "10.0.0.256", ""};
    // Each bad text goes into all three address elements at once, and every one of them must come
    // out as 0.
    for (const char *q : notQuads) {
        ASSERT_EQ(0, Decode(std::string("<ovix><head><cmd>21101</cmd></head><dvrip>") + q + "</dvrip><ip>" + q +
                                "</ip><turnserver>" + q + ":5</turnserver></ovix>",
                            m));
        EXPECT_EQ(0u, m.dvrIPv4) << q;
        EXPECT_EQ(0u, m.ipIPv4) << q;
        EXPECT_EQ(0u, m.turnIPv4) << q;
    }
    // A document without head is accepted, but the relay address still needs its colon and port.
    ASSERT_EQ(0, Decode("<ovix><turnserver>10.0.0.1</turnserver></ovix>", m));
    EXPECT_EQ(0u, m.turnIPv4);

    // Not cloud messages.
    const char *rejected[] = {"", "<ovi", "<OVIX><head/></OVIX>", " <ovix/>", "<ovix><head>", "<ovixx", "hello"};
    // Refused: empty or cut-short text, upper case, a leading space, a longer tag name, plain
    // text, and an unclosed document.
    for (const char *r : rejected) EXPECT_EQ(-1, Decode(r, m)) << r;
}

// Every prefix and many byte changes of real answers: no read outside the
// datagram (each lives in a buffer of its exact size), no crash.
TEST(OvixMessage, MutatedAnswersAreReadSafely)
{
    // Three real answers serve as seeds: one each for hole punching, relay, and errinfo with ip
    // and time.
    const std::string answers[] = {
        "<ovix ver=\"1.0\"><head><cmd>21101</cmd><tick>12</tick></head><clientid>7</clientid>"
        "<dvrip>10.0.0.12</dvrip><dvrport>30101</dvrport><transfer>1</transfer></ovix>",
        "<ovix ver=\"1.0\"><head><cmd>21011</cmd><tick>5</tick></head><turnserver>1.2.3.4:50001</turnserver></ovix>",
        "<ovix><head><cmd>81001</cmd></head><errinfo>get list</errinfo><ip>1.2.3.4</ip><time>5</time></ovix>",
    };
    COvixXml *x = COvixXml::getInstance();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    size_t decoded = 0;
    for (const std::string &a : answers) {
        // Every prefix, from zero bytes up to the full length, is decoded from a buffer of exactly
        // that size.
        for (size_t n = 0; n <= a.size(); ++n) {
            OvixMessage m;
            std::vector<char> exact(a.begin(), a.begin() + n);
            decoded += OvixDecode(exact.data(), exact.size(), m) == 0;
        }
        // Each seed gives four bytes from zt::PacketOf. They pick two positions and the bytes to
        // write there, plus, on every seventh seed, a shorter length.
        for (uint32_t seed = 0; seed < 3000; ++seed) {
            std::vector<uint8_t> noise = zt::PacketOf(4, seed);
            std::vector<char> v(a.begin(), a.end());
            // The first change skips the leading "<ovix", so most mutants still pass the opening
            // check and reach the element parser; every answer is longer than five bytes, so the
            // modulus is never zero.
            v[5 + noise[0] % (v.size() - 5)] = static_cast<char>(noise[1]);
            // The second change can land anywhere, including the opening, and writes a 7-bit byte.
            v[noise[2] % v.size()] = static_cast<char>(noise[3] & 0x7f);
            // The cut length is below the full size and can be zero.
            if (seed % 7 == 0) v.resize(noise[2] % v.size());
            OvixMessage m;
            decoded += OvixDecode(v.data(), v.size(), m) == 0;
            // The same bytes also go through the singleton's own receive path, from an AF_INET
            // sender with zero address and port.
            x->DataProc(reinterpret_cast<sockaddr *>(&from), v.data(), v.size());
            char log[64];
            // The log rendering reads at most 40 input bytes and must leave a terminated string
            // inside 64 bytes.
            OvixLogText(v.data(), v.size(), log, sizeof log, 40);
            EXPECT_LT(strlen(log), sizeof log);
        }
    }
    // The three full-length prefixes account for three successes, so at least one more prefix or
    // mutant must also decode.
    EXPECT_GT(decoded, 3u);  // the unchanged and lightly changed ones still parse
}

TEST(OvixMessage, LogTextIsCutAndEscaped)
{
    char out[64];
    const char raw[] = "ab\n\x01\\\xff";
    OvixLogText(raw, sizeof raw - 1, out, sizeof out);
    // Printable bytes are kept; newline, control bytes, the backslash and bytes above 0x7f become
    // lower-case \xNN escapes.
    EXPECT_STREQ("ab\\x0a\\x01\\x5c\\xff", out);
    std::string big(500, 'z');
    OvixLogText(big.data(), big.size(), out, sizeof out, 10);
    // The last argument caps the input at 10 bytes, even though 64 bytes of output are available.
    EXPECT_EQ(std::string(10, 'z'), out);
    OvixLogText(big.data(), big.size(), out, 8, 100);
    // With 8 bytes of output, at most 7 characters are written plus the NUL, whatever the input
    // cap.
    EXPECT_EQ(std::string(7, 'z'), out);
}

// A transfer whose datagrams go to a script in place of the network. The
// script runs on the sending thread and may answer through the sink.
class ScriptedTransfer : public TransferDefaults {
public:
    // A record of one outgoing datagram: its bytes, destination, monotonic send time and decoded
    // form. The decode result is ignored, so text that is not a cloud message leaves m at its
    // defaults.
    struct Sent {
        std::string text;
        std::string host;
        unsigned short port;
        uint64_t at;
        OvixMessage m;
    };
    // Reported as the transfer's own method, which the negotiations compare with the transfer
    // value in the cloud's answers.
    explicit ScriptedTransfer(int method = 1) : method_(method) {}
    std::function<void(ScriptedTransfer &, const Sent &)> script;

    // Only datagram sending and the unknown-packet sink are scripted; the connection calls are
    // inert.
    void *Connect(const char *, unsigned short, const char *, const char *) override { return nullptr; }
    void SetSink(void *, TransferSink *) override {}
    int SendData(void *, char *, unsigned long) override { return -1; }
    int Close(void *) override { return 0; }
    int GetTransferMethodType() override { return method_; }
    // Deliver hands every scripted answer to the sink stored here. The negotiation registers it,
    // and it stays set afterwards, so later Deliver calls still reach the singleton.
    void SetUnknowPackSink(TransferUnknowPackSink *s) override { sink_ = s; }
    // The datagram is recorded and waiters are woken before the script runs, and the lock is
    // released by then. A script that delivers an answer re-enters the negotiation, which may send
    // again or call sent(). The full length is returned, as if everything went out.
    int DSendData(char *data, unsigned long length, const char *host, unsigned short port) override
    {
        Sent s{std::string(data, length), host, port, MonoMs(), {}};
        OvixDecode(data, length, s.m);
        {
            std::lock_guard<std::mutex> hold(lock_);
            sent_.push_back(s);
        }
        cv_.notify_all();
        if (script) script(*this, s);
        return static_cast<int>(length);
    }

    // Delivers a datagram from ip:port as the receive thread would.
    void Deliver(const std::string &text, const char *ip = "10.9.9.9", unsigned short port = 60101)
    {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(port);
        from.sin_addr.s_addr = zt::Ipv4(ip);
        std::vector<char> buf(text.begin(), text.end());
        // The copy ends in a NUL that is not counted in the length passed on.
        buf.push_back('\0');
        sink_->OnUnknowPack(reinterpret_cast<sockaddr *>(&from), buf.data(), text.size());
    }
    std::vector<Sent> sent()
    {
        // Returns a copy taken under the lock, so callers can walk it while other threads keep
        // sending.
        std::lock_guard<std::mutex> hold(lock_);
        return sent_;
    }
    std::vector<Sent> sentOf(int cmd)
    {
        std::vector<Sent> out;
        for (const Sent &s : sent())
            if (s.m.cmd == cmd) out.push_back(s);
        return out;
    }
    // Waits (bounded) until at least n datagrams went out.
    bool waitSent(size_t n)
    {
        std::unique_lock<std::mutex> lk(lock_);
        // The predicate form ignores spurious wakeups; the result is false if n sends did not
        // arrive within 30 seconds.
        return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return sent_.size() >= n; });
    }

private:
    int method_;
    TransferUnknowPackSink *sink_ = nullptr;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
};

// Wraps body in a full cloud message whose head carries cmd and tick, the tick naming the task the
// answer is for.
std::string Answer(int cmd, uint32_t tick, const std::string &body)
{
    return "<ovix ver=\"1.0\"><head><cmd>" + std::to_string(cmd) + "</cmd><tick>" + std::to_string(tick) +
           "</tick></head>" + body + "</ovix>";
}

// Builds a hole-punching answer (21101) that names the device's address and port and the transfer
// method it wants.
std::string HoleAnswer(uint32_t tick, int method = 1, const char *ip = "10.0.0.12", int port = 30101)
{
    return Answer(21101, tick,
                  std::string("<clientid>1</clientid><dvrip>") + ip + "</dvrip><dvrport>" + std::to_string(port) +
                      "</dvrport><transfer>" + std::to_string(method) + "</transfer>");
}

// Ready (21102) names the task in random with tick 0, while Punch (30101) carries the task in both
// tick and random.
std::string Ready(uint32_t task) { return Answer(21102, 0, "<random>" + std::to_string(task) + "</random>"); }
std::string Punch(uint32_t task) { return Answer(30101, task, "<random>" + std::to_string(task) + "</random>"); }

std::string UniqueId(const char *stem)
{
    static std::atomic<int> n{0};
    // A counter plus a random number keep device ids and channel names distinct between tests. The
    // singleton lets callers with the same id join one negotiation, so reusing an id could join
    // another test's negotiation.
    return std::string(stem) + std::to_string(n.fetch_add(1)) + "_" + std::to_string(Random32() % 100000);
}

struct HoleRun {
    int result;
    COvixXml::_tagHolePeerInfo out;
    uint64_t elapsed;
};

HoleRun RunHole(ScriptedTransfer &t, const std::string &id)
{
    std::atomic<bool> cancel{false};
    HoleRun r;
    // The 0x5a fill shows whether HoleReq overwrote or cleared the record; cancel is never set
    // here.
    memset(&r.out, 0x5a, sizeof r.out);
    uint64_t start = MonoMs();
    r.result = COvixXml::getInstance()->HoleReq(&t, zt::Ipv4("10.9.9.9"), 60101, id.c_str(), nullptr, &r.out, cancel);
    r.elapsed = MonoMs() - start;
    return r;
}

// The order of requests (R) and punches (P) the negotiation sent.
std::string Pattern(ScriptedTransfer &t)
{
    std::string p;
    // For example, one request followed by a burst of three punches reads "RPPP".
    for (const auto &s : t.sent()) p += s.m.cmd == kOvixHoleReq ? 'R' : s.m.cmd == kOvixPunch ? 'P' : '?';
    return p;
}

TEST(HoleReq, SilentCloudGivesUpAfterFiveRequests)
{
    ScriptedTransfer t;
    HoleRun r = RunHole(t, UniqueId("SILENT"));
    // Five unanswered requests, so no answer ever arrives, end in -2.
    EXPECT_EQ(-2, r.result);
    EXPECT_EQ("RRRRR", Pattern(t));
    auto sent = t.sent();
    // Sent on a schedule from the negotiation's start: a send that left a
    // little late makes the next gap that much shorter.
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].at - sent[i - 1].at, 590u) << i;
    // Four gaps of at least about 600 ms each add up to the 2400 ms floor.
    EXPECT_GE(r.elapsed, 2400u);
    EXPECT_EQ("10.9.9.9", sent[0].host);
    EXPECT_EQ(60101, sent[0].port);
    // One task id for the whole series, echoed in tick and random.
    for (const auto &s : sent) {
        EXPECT_EQ(sent[0].m.tick, s.m.tick);
        EXPECT_EQ(s.m.tick, s.m.random);
    }
}

TEST(HoleReq, AnsweredWithoutPunchBurstsThreeThenAsksAgain)
{
    // The cloud answers every request, with or without a Ready, but the device never punches back.
    // Each answer starts a burst of three punches, then another request follows. Five requests and
    // twelve punches give the pattern, ending in -3 if Ready came and -6 if it did not.
    for (bool ready : {true, false}) {
        ScriptedTransfer t;
        t.script = [ready](ScriptedTransfer &tr, const ScriptedTransfer::Sent &s) {
            if (s.m.cmd != kOvixHoleReq) return;
            tr.Deliver(HoleAnswer(s.m.tick));
            if (ready) tr.Deliver(Ready(s.m.tick));
        };
        HoleRun r = RunHole(t, UniqueId("NOPUNCH"));
        EXPECT_EQ(ready ? -3 : -6, r.result);
        EXPECT_EQ("RPPPRPPPRPPPRPPPR", Pattern(t));
        for (const auto &p : t.sentOf(kOvixPunch)) {
            EXPECT_EQ("10.0.0.12", p.host);
            EXPECT_EQ(30101, p.port);
        }
        auto punches = t.sentOf(kOvixPunch);
        // Punches are at least 190 ms apart, including across a request that falls between two
        // bursts.
        for (size_t i = 1; i < punches.size(); ++i) EXPECT_GE(punches[i].at - punches[i - 1].at, 190u);
        if (ready) {
            // The address the cloud named stays in the record.
            EXPECT_EQ(zt::Ipv4("10.0.0.12"), r.out.peerIPv4);
            EXPECT_EQ(30101, r.out.peerPort);
            EXPECT_EQ(1, r.out.transferMethod);
        }
    }
}

TEST(HoleReq, AnswersDecideBeforeAnyPunch)
{
    struct Case {
        const char *name;
        std::function<std::string(uint32_t)> answer;
        int result;
        int errorCode;
    } cases[] = {
        {"error", [](uint32_t k) { return Answer(21100, k, "<errcmd>20101</errcmd><ecode>12</ecode>"); }, -4, 12},
        {"other method", [](uint32_t k) { return HoleAnswer(k, 2); }, -5, 0},
    };
    // Either answer ends the negotiation after its single request. The record must come back all
    // zeros except errorCode, which is 12 for the error answer and 0 for the method mismatch.
    for (const Case &c : cases) {
        ScriptedTransfer t(1);
        t.script = [&](ScriptedTransfer &tr, const ScriptedTransfer::Sent &s) {
            if (s.m.cmd == kOvixHoleReq) tr.Deliver(c.answer(s.m.tick));
        };
        HoleRun r = RunHole(t, UniqueId("DECIDE"));
        EXPECT_EQ(c.result, r.result) << c.name;
        EXPECT_EQ("R", Pattern(t)) << c.name;
        COvixXml::_tagHolePeerInfo zero{};
        zero.errorCode = c.errorCode;
        EXPECT_EQ(0, memcmp(&zero, &r.out, sizeof zero)) << c.name;
    }
}

TEST(HoleReq, PunchFromDeviceWinsWithItsOwnAddress)
{
    ScriptedTransfer t;
    int punches = 0;
    t.script = [&](ScriptedTransfer &tr, const ScriptedTransfer::Sent &s) {
        // Every request carries random equal to its tick, so this runs for each request. The
        // script first sends a stranger's punch, then an answer for the wrong task, then the real
        // answer and Ready.
        if (s.m.cmd == kOvixHoleReq && s.m.random != 0) {
            // A punch before the answer is a stranger's: it does not count.
            tr.Deliver(Punch(s.m.tick), "10.6.6.6", 666);
            // Another task's answer changes nothing.
            tr.Deliver(HoleAnswer(s.m.tick + 1, 3));
            tr.Deliver(HoleAnswer(s.m.tick));
            tr.Deliver(Ready(s.m.tick));
        }
        // The device punches back when the second punch goes out, so the run stops after "RPP".
        if (s.m.cmd == kOvixPunch && ++punches == 2) tr.Deliver(Punch(s.m.random), "10.0.0.1", 40000);
    };
    HoleRun r = RunHole(t, UniqueId("PUNCHED"));
    EXPECT_EQ(0, r.result);
    EXPECT_EQ("RPP", Pattern(t));
    EXPECT_EQ(zt::Ipv4("10.0.0.1"), r.out.peerIPv4);  // 10.0.0.1, not the named 10.0.0.12
    EXPECT_EQ(40000, r.out.peerPort);
    EXPECT_EQ(1, r.out.transferMethod);
}

TEST(HoleReq, ArgumentsAreChecked)
{
    ScriptedTransfer t;
    std::atomic<bool> cancel{false};
    COvixXml::_tagHolePeerInfo out;
    COvixXml *x = COvixXml::getInstance();
    // A null transfer, device id or output record is refused with -1 and no datagram is sent; the
    // relay negotiation likewise refuses a null channel name.
    EXPECT_EQ(-1, x->HoleReq(nullptr, 1, 1, "D", nullptr, &out, cancel));
    EXPECT_EQ(-1, x->HoleReq(&t, 1, 1, nullptr, nullptr, &out, cancel));
    EXPECT_EQ(-1, x->HoleReq(&t, 1, 1, "D", nullptr, nullptr, cancel));
    COvixXml::_tagTurnServerInfo info{};
    EXPECT_EQ(-1, x->TurnReq(&t, 1, 1, "D", nullptr, &info, cancel));
    EXPECT_TRUE(t.sent().empty());
}

// A gate the first request waits at, so a second caller joins a running
// negotiation for certain.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Bounded to 30 seconds so a test that never opens the gate still ends.
    void Wait()
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> hold(m);
        open = true;
        cv.notify_all();
    }
};

bool WaitHolders(const std::string &taskId, int n)
{
    // Polls once per millisecond for about 30 seconds until the task has exactly n callers
    // attached.
    for (int i = 0; i < 30000; ++i) {
        if (COvixXml::getInstance()->Holders(taskId.c_str()) == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(HoleReq, TwoClientsForOneDeviceShareOneNegotiation)
{
    ScriptedTransfer a, b;
    Gate gate;
    std::atomic<bool> first{true};
    // Only the first request, a's, waits at the gate, which keeps a's negotiation open until b has
    // joined. After that every request is answered with an answer and Ready.
    auto script = [&](ScriptedTransfer &tr, const ScriptedTransfer::Sent &s) {
        if (s.m.cmd != kOvixHoleReq) return;
        if (first.exchange(false)) gate.Wait();
        tr.Deliver(HoleAnswer(s.m.tick));
        tr.Deliver(Ready(s.m.tick));
    };
    a.script = script;
    b.script = script;
    std::string id = UniqueId("SHARED");
    HoleRun ra, rb;
    std::thread ta([&] { ra = RunHole(a, id); });
    ASSERT_TRUE(a.waitSent(1));
    // The task id is the first request's tick written in decimal; Holders looks the negotiation up
    // by it.
    std::string task = std::to_string(a.sent()[0].m.tick);
    std::thread tb([&] { rb = RunHole(b, id); });
    ASSERT_TRUE(WaitHolders(task, 2));
    gate.Open();
    // The request and the first two punches have gone out, so the negotiation is punching, and the
    // device punch delivered next ends it for both callers.
    ASSERT_TRUE(a.waitSent(3));
    a.Deliver(Punch(a.sent()[0].m.tick), "10.0.0.3", 3333);
    ta.join();
    tb.join();
    EXPECT_EQ(0, ra.result);
    EXPECT_EQ(0, rb.result);
    EXPECT_EQ(0, memcmp(&ra.out, &rb.out, sizeof ra.out));
    EXPECT_EQ(zt::Ipv4("10.0.0.3"), rb.out.peerIPv4);
    EXPECT_TRUE(b.sent().empty());  // one series of requests, from the first caller
    // Once both callers return, nobody holds the task any more.
    EXPECT_EQ(0, COvixXml::getInstance()->Holders(task.c_str()));
}

struct TurnRun {
    // 99 shows that a run never stored a result.
    int result = 99;
    COvixXml::_tagTurnServerInfo info{};
    uint64_t elapsed = 0;
};

TurnRun RunTurn(ScriptedTransfer &t, const std::string &channel, const std::atomic<bool> &cancel)
{
    TurnRun r;
    uint64_t start = MonoMs();
    r.result =
        COvixXml::getInstance()->TurnReq(&t, zt::Ipv4("10.9.9.9"), 60101, "DEVT", channel.c_str(), &r.info, cancel);
    r.elapsed = MonoMs() - start;
    return r;
}

TEST(TurnReq, SilentCloudGivesUpAfterFifteenRequests)
{
    ScriptedTransfer t;
    std::atomic<bool> cancel{false};
    TurnRun r = RunTurn(t, UniqueId("chan"), cancel);
    EXPECT_EQ(-2, r.result);
    EXPECT_EQ(15u, t.sentOf(kOvixTurnReq).size());
    EXPECT_EQ(15u, t.sent().size());
    // Fifteen requests over at least 4500 ms is at least 300 ms per request on average.
    EXPECT_GE(r.elapsed, 4500u);
}

TEST(TurnReq, AnswersByMethod)
{
    struct Case {
        int ownMethod;
        std::string body;
        int result;
        int method;
        int errorCode;
    } cases[] = {
        {1, "<turnserver>198.51.100.9:50009</turnserver><transfer>1</transfer>", 0, 1, 0},
        {2, "<turnserver>198.51.100.9:50009</turnserver><transfer>2</transfer>", 0, 2, 0},
        // Method 0 to a RUX caller: it must repeat over plain UDP...
        {1, "<turnserver>198.51.100.9:50009</turnserver><transfer>0</transfer>", -4, 0, 0},
        // ...whose repeat is served.
        {0, "<turnserver>198.51.100.9:50009</turnserver><transfer>0</transfer>", 0, 0, 0},
    };
    for (const Case &c : cases) {
        ScriptedTransfer t(c.ownMethod);
        // Every request first gets an answer without a turnserver, which must be ignored, and then
        // the case's real answer; a single request is sent in every case.
        t.script = [&](ScriptedTransfer &tr, const ScriptedTransfer::Sent &s) {
            // An answer without a relay address is not one.
            tr.Deliver(Answer(21011, s.m.tick, "<transfer>1</transfer>"));
            tr.Deliver(Answer(21011, s.m.tick, c.body));
        };
        std::atomic<bool> cancel{false};
        std::string channel = UniqueId("chan");
        TurnRun r = RunTurn(t, channel, cancel);
        EXPECT_EQ(c.result, r.result) << c.body;
        EXPECT_EQ(1u, t.sent().size());
        ASSERT_EQ(1u, t.sentOf(kOvixTurnReq).size());
        EXPECT_NE(std::string::npos, t.sent()[0].text.find("<channelname>" + channel + "</channelname>"));
        if (c.result == 0) {
            EXPECT_EQ(zt::Ipv4("198.51.100.9"), r.info.turnServerIPv4);
            EXPECT_EQ(50009, r.info.turnServerPort);
            EXPECT_EQ(c.method, r.info.transferMethod);
        } else {
            EXPECT_EQ(0u, r.info.turnServerIPv4);
        }
    }
    ScriptedTransfer t;
    t.script = [](ScriptedTransfer &tr, const ScriptedTransfer::Sent &s) {
        // An error answer ends the relay negotiation with -3 and copies its ecode.
        tr.Deliver(Answer(21100, s.m.tick, "<errcmd>20011</errcmd><ecode>4</ecode>"));
    };
    std::atomic<bool> cancel{false};
    TurnRun r = RunTurn(t, UniqueId("chan"), cancel);
    EXPECT_EQ(-3, r.result);
    EXPECT_EQ(4, r.info.errorCode);
}

TEST(TurnReq, CancelEndsTheCallerAndAJoinedCallerTakesOver)
{
    ScriptedTransfer a, b;
    Gate gate;
    std::atomic<bool> answer{false};
    // a's script blocks inside its first send, so a's negotiation stays stuck while b and c join
    // the same channel. c also sends through transfer b.
    a.script = [&](ScriptedTransfer &, const ScriptedTransfer::Sent &) { gate.Wait(); };
    b.script = [&](ScriptedTransfer &tr, const ScriptedTransfer::Sent &s) {
        if (answer.load())
            tr.Deliver(Answer(21011, s.m.tick, "<turnserver>198.51.100.2:7</turnserver><transfer>1</transfer>"));
    };
    std::string channel = UniqueId("chan");
    std::atomic<bool> cancelA{false}, cancelB{false}, cancelC{false};
    TurnRun ra, rb, rc;
    std::thread ta([&] { ra = RunTurn(a, channel, cancelA); });
    ASSERT_TRUE(a.waitSent(1));
    std::string task = std::to_string(a.sent()[0].m.tick);
    std::thread tb([&] { rb = RunTurn(b, channel, cancelB); });
    std::thread tc([&] { rc = RunTurn(b, channel, cancelC); });
    ASSERT_TRUE(WaitHolders(task, 3));
    // A joined caller's own cancel ends it alone.
    COvixXml::Cancel(cancelC);
    tc.join();
    EXPECT_EQ(-1, rc.result);
    // The runner's cancel: the caller still waiting takes over, same task id.
    answer = true;
    COvixXml::Cancel(cancelA);
    gate.Open();
    ta.join();
    tb.join();
    EXPECT_EQ(-1, ra.result);
    EXPECT_EQ(0, rb.result);
    EXPECT_EQ(zt::Ipv4("198.51.100.2"), rb.info.turnServerIPv4);
    ASSERT_FALSE(b.sent().empty());
    EXPECT_EQ(task, std::to_string(b.sent()[0].m.tick));
}

TEST(OvixXml, ReadySignalAndEvents)
{
    COvixXml *x = COvixXml::getInstance();
    std::atomic<bool> cancel{true};
    // A cancel flag that is already set makes the wait return -1 at once.
    EXPECT_EQ(-1, x->WaitForReadySignal(cancel));
    ScriptedTransfer t;
    std::atomic<bool> no{false};
    COvixXml::_tagHolePeerInfo out;
    std::atomic<int> events{0};
    // The handler counts only event 1 whose length equals the hole peer record, which is what a
    // successful HoleReq raises.
    x->SetEventPorc(
        1,
        [](int e, void *, int len, void *user) {
            if (e == 1 && len == int(sizeof(COvixXml::_tagHolePeerInfo))) ++*static_cast<std::atomic<int> *>(user);
            return 0;
        },
        &events);
    EXPECT_EQ(1, x->EventCall(4, nullptr, 0));
    EXPECT_EQ(2, x->EventCall(2, nullptr, 0));
    t.script = [](ScriptedTransfer &tr, const ScriptedTransfer::Sent &s) {
        if (s.m.cmd == kOvixHoleReq) tr.Deliver(HoleAnswer(s.m.tick, 1));
        if (s.m.cmd == kOvixPunch) tr.Deliver(Punch(s.m.random));
    };
    EXPECT_EQ(0, x->HoleReq(&t, zt::Ipv4("10.9.9.9"), 60101, UniqueId("EV").c_str(), "key", &out, no));
    EXPECT_EQ(1, events.load());
    x->SetEventPorc(1, nullptr, nullptr);
    // The transfer's sink is still the one registered by the HoleReq above; a 21012 message is
    // what lets the next ready-signal wait return 0.
    t.Deliver("<ovix><head><cmd>21012</cmd></head></ovix>");
    EXPECT_EQ(0, x->WaitForReadySignal(no));
    // A null sender with a cut-short message is refused with -1.
    EXPECT_EQ(-1, x->OnUnknowPack(nullptr, const_cast<char *>("<ovi"), 4));
}

}  // namespace
