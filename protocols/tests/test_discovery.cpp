// The local-network device search: its answer parsers, and the search itself
// between two namespaces (the host program in one, simulated recorder and
// camera answers from several addresses in the other).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "ns_processes.h"
#include "search_answers.h"
#include "wait.h"

namespace {

using namespace zentoa;
using cms::test::NetnsGroup;
using cms::test::NsProcesses;

// Turns dotted text into the network-order address that the recorder parser compares with the
// sender; the tests only pass literal dotted quads, so the result of inet_pton is not checked.
struct in_addr Ip(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

// Each case gives the answer text, the address the datagram came from, whether the parser accepts
// it, and the fields expected afterwards. The second case is refused because QVIP names .9 while
// the sender is .8, yet its fields are still filled. The first case shows that lower-case keys are
// accepted and values come out upper-cased ("idrec1" gives "REC1"). The last case shows that
// "SUBPORT9" does not set the port and the later "PORT7" does.
TEST(SearchAnswers, RecorderAnswers)
{
    struct Case {
        const char *answer;
        const char *from;
        bool taken;
        const char *id;
        unsigned channels;
        int port;
    } cases[] = {
        {"qvip10.0.0.9&idrec1&port8000&http80&ch16&modelnvr", "10.0.0.9", true, "REC1", 16, 8000},
        {"QVIP10.0.0.9&IDREC1&PORT8000&CH16", "10.0.0.8", false, "REC1", 16, 8000},  // not its sender
        {"IDREC1&PORT8000&CH16", "10.0.0.9", false, "", 0, 0},                       // no QVIP
        {"QVIP10.0.0.9&IDABCH9&CH4&PORT1", "10.0.0.9", true, "ABCH9", 4, 1},         // "CH" inside the id
        {"QVIP10.0.0.9&IDX&SUBPORT9&PORT7", "10.0.0.9", true, "X", 0, 7},
    };
    for (const Case &k : cases) {
        // The parser takes a writable buffer, so each answer gets a string of its own rather than
        // the literal.
        std::string text = k.answer;
        DvrSearchInfo info;
        EXPECT_EQ(k.taken, ParseDvrAnswer(&text[0], text.size(), Ip(k.from), &info)) << k.answer;
        EXPECT_STREQ(k.id, info.id) << k.answer;
        EXPECT_EQ(k.channels, info.channelCount) << k.answer;
        EXPECT_EQ(k.port, info.port) << k.answer;
    }
    // Values are cut to 31 characters.
    std::string longId = "QVIP10.0.0.9&ID" + std::string(40, 'A') + "&MODEL" + std::string(40, 'B');
    DvrSearchInfo info;
    // The id is cut to 31 'A's, and the parser still finds the MODEL key that follows the cut
    // value.
    ASSERT_TRUE(ParseDvrAnswer(&longId[0], longId.size(), Ip("10.0.0.9"), &info));
    EXPECT_EQ(std::string(31, 'A'), info.id);
    EXPECT_EQ(std::string(31, 'B'), info.model);
}

TEST(SearchAnswers, CameraAnswers)
{
    char request[256];
    // The buffer of 256 holds the whole request, and a positive return is its length.
    ASSERT_GT(BuildIpcSearchRequest(request, sizeof request, "QuorMobileSearchDevice0000000042"), 0);
    EXPECT_STREQ("SEARCH * HDS/1.0\r\nCSeq:1\r\nClient-ID:QuorMobileSearchDevice0000000042\r\n"
                 "Accept-Type:text/HDP\r\nContent-Length:0\r\n\r\n",
                 request);
    // Forty bytes cannot hold the request even with a one-character Client-ID, so the builder
    // refuses it rather than cutting it short.
    EXPECT_EQ(-1, BuildIpcSearchRequest(request, 40, "x"));
    // The last value has no line end.
    std::string text = "HDS/1.0 200 OK\r\nCSeq:1\r\nClient-ID:ME1\r\nDevice-Name=myIP=1\r\nIP=10.0.0.5\r\n"
                       "Http-Port=80\r\nChannel-Cnt=4\r\nOvix-ID=CAM1\r\nDevice-Model=" +
                       std::string(40, 'M');
    EXPECT_TRUE(IsIpcAnswerFor(text.c_str(), "ME1"));
    EXPECT_FALSE(IsIpcAnswerFor(text.c_str(), "OTHER"));
    // The host's own broadcast request carries the same Client-ID but is not an answer, so a
    // search that hears itself does not list itself.
    EXPECT_FALSE(IsIpcAnswerFor(request, "QuorMobileSearchDevice0000000042"));  // our own request
    HiChipSearchItem item;
    // The 0x55 fill would show through in any field the parser left alone; the empty mac below
    // proves that absent keys are written as empty strings.
    memset(&item, 0x55, sizeof item);
    ParseIpcAnswer(text.c_str(), &item);
    // "Device-Name=myIP=1" contains "IP=", so the key has to match where its line starts, not
    // anywhere in the text.
    EXPECT_STREQ("10.0.0.5", item.ip);  // not the "IP=" inside the name
    EXPECT_STREQ("myIP=1", item.deviceName);
    EXPECT_STREQ("80", item.httpPort);
    EXPECT_STREQ("4", item.channelCnt);
    EXPECT_STREQ("CAM1", item.ovixId);
    // The final value has no CRLF but is still read to the end of the text, then cut to 31
    // characters.
    EXPECT_EQ(std::string(31, 'M'), item.deviceModel);
    EXPECT_STREQ("", item.mac);
}

struct Device {
    std::string id, address, model;
    unsigned port, channels;
};

// Collects host output lines of the form "DEVICE id address port channels model". A line with
// another first word or too few fields fails the extraction chain or the word check and is
// skipped.
std::vector<Device> Devices(const std::string &out)
{
    std::vector<Device> found;
    for (const std::string &l : cms::test::Lines(out)) {
        std::istringstream in(l);
        std::string word;
        Device d;
        if (in >> word >> d.id >> d.address >> d.port >> d.channels >> d.model && word == "DEVICE") found.push_back(d);
    }
    return found;
}

// Returns the elapsed milliseconds of every "SEARCH rc elapsed" line whose rc equals result, so
// the tests can count successful searches and refused ones separately.
std::vector<long> Searches(const std::string &out, int result)
{
    std::vector<long> ms;
    for (const std::string &l : cms::test::Lines(out)) {
        std::istringstream in(l);
        std::string word;
        int rc;
        long elapsed;
        if (in >> word >> rc >> elapsed && word == "SEARCH" && rc == result) ms.push_back(elapsed);
    }
    return ms;
}

// A recorder at .9 (lower case, with "CH" in its id) that also answers as a
// camera without id or model; a camera at .10; a recorder at .20 naming
// another address; a camera at .30 answering another search.
class LanSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        ns_.reset(new NsProcesses(2, NetnsGroup::kLanBroadcastRoutes));
        NetnsGroup &g = ns_->ns();
        ASSERT_TRUE(g.ok()) << g.error();
        std::string net = g.Addr(1).substr(0, g.Addr(1).rfind('.') + 1);
        for (const char *last : {"9", "10", "20", "30"})
            ASSERT_EQ(0, g.Run(1, {"ip", "addr", "add", net + last + "/24", "dev", "eth0"}));
        a9_ = net + "9";
        a10_ = net + "10";
        std::vector<std::string> sim = {
            ZENTOA_LANSIM_PATH,
            "--recorder",
            a9_,
            "qvip" + a9_ + "&idrec0001chx&port8000&http80&ch16&modelnvr16",
            "--recorder",
            net + "20",
            "QVIP" + net + "21&IDSTRANGER&PORT1&CH1&MODELX",
            "--camera",
            a10_,
            "-",
            "Device-Name=cam|Device-Model=IPC200|Ovix-ID=CAM0002|IP=" + a10_ + "|Http-Port=80|Channel-Cnt=1",
            "--camera",
            a9_,
            "-",
            "Device-Model=|Ovix-ID=|IP=" + a9_ + "|Http-Port=81|Channel-Cnt=32",
            "--camera",
            net + "30",
            "QuorMobileSearchDevice0000000001",
            "Ovix-ID=OTHER|IP=" + net + "30|Http-Port=80|Channel-Cnt=1",
        };
        ASSERT_NE(nullptr, ns_->Start(1, "sim", sim));
        // The simulator's sockets have to be listening before any test starts a host search, or
        // the broadcasts would go unanswered.
        ASSERT_TRUE(ns_->WaitLine("sim", "READY")) << ns_->Read("sim");
    }
    // Exactly two devices must remain. The .20 answer names another address, the .30 answer
    // belongs to another search, and the recorder and camera answers from .9 merge into one entry.
    // That entry takes its id and model from the recorder, because the camera's are empty.
    void CheckDevices(const std::string &out)
    {
        std::vector<Device> d = Devices(out);
        ASSERT_EQ(2u, d.size()) << out;
        // In the text order of the addresses: ".10" before ".9".
        EXPECT_EQ(a10_, d[0].address);
        EXPECT_EQ("CAM0002", d[0].id);
        EXPECT_EQ("IPC200", d[0].model);
        EXPECT_EQ(80u, d[0].port);
        EXPECT_EQ(1u, d[0].channels);
        EXPECT_EQ(a9_, d[1].address);
        EXPECT_EQ("REC0001CHX", d[1].id);
        EXPECT_EQ("NVR16", d[1].model);
        // Port and channel count come whole from whichever answer came first.
        bool recorderFirst = d[1].port == 8000 && d[1].channels == 16;
        bool cameraFirst = d[1].port == 81 && d[1].channels == 32;
        EXPECT_TRUE(recorderFirst || cameraFirst) << d[1].port << " " << d[1].channels;
    }
    std::unique_ptr<NsProcesses> ns_;
    std::string a9_, a10_;
};

TEST_F(LanSearch, FindsEachDeviceOnceAndRefusesASecondSearchAtOnce)
{
    // With "search 2" the host starts two searches; one must finish with rc 0 and the other,
    // started while the first runs, must be refused with rc -1.
    ASSERT_NE(nullptr, ns_->Start(0, "host", {ZENTOA_HOST_PATH, ZENTOA_LIB_PATH, "search", "2"}));
    ASSERT_TRUE(ns_->WaitText("host", "SEARCH 0 ", 30000)) << ns_->Read("host");
    ASSERT_TRUE(ns_->WaitText("host", "SEARCH -1 ", 30000)) << ns_->Read("host");
    std::string out = ns_->Read("host");
    CheckDevices(out);
    std::vector<long> done = Searches(out, 0);
    ASSERT_EQ(1u, done.size());
    EXPECT_GE(done[0], 1000);  // the window
    EXPECT_LT(done[0], 20000);
    EXPECT_EQ(1u, Searches(out, -1).size());
    std::string sim = ns_->Read("sim");
    // The simulator log must show both request kinds: the recorder search and the camera HDS
    // request.
    EXPECT_NE(std::string::npos, sim.find("SEARCHDEV "));
    EXPECT_NE(std::string::npos, sim.find("HDS "));
}

// A second process must still find both devices while the first process holds the camera socket.
TEST_F(LanSearch, TwoProcessesSearchAtOnce)
{
    // The first keeps its camera socket (port 8002) open after its search.
    ASSERT_NE(nullptr, ns_->Start(0, "first", {ZENTOA_HOST_PATH, ZENTOA_LIB_PATH, "search", "1", "sleep", "60000"}));
    ASSERT_TRUE(ns_->WaitText("first", "SEARCH 0 ", 30000)) << ns_->Read("first");
    CheckDevices(ns_->Read("first"));
    ASSERT_NE(nullptr, ns_->Start(0, "second", {ZENTOA_HOST_PATH, ZENTOA_LIB_PATH, "search", "1"}));
    ASSERT_TRUE(ns_->WaitText("second", "SEARCH 0 ", 30000)) << ns_->Read("second");
    CheckDevices(ns_->Read("second"));
}

}  // namespace
