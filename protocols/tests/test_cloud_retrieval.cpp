// Address retrieval and connection reports against the test cloud. Each test
// runs in its own process (ctest runs them so), inside a fresh pair of
// network namespaces: the client and the test cloud in the first (cloud
// servers on loopback addresses), a LAN device answering the 9013 and 9014
// broadcasts in the second.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "OvixStatistics.h"
#include "RetrieveAddrInfo.h"
#include "cloudsim.h"
#include "netns.h"
#include "test_bytes.h"
#include "wait.h"

namespace {

using cloudsim::CloudServer;
using cloudsim::DeviceScript;
using cloudsim::Gateway;
using cloudsim::ListServer;
using cloudsim::RelayQuery;
using cloudsim::Reply;
using cloudsim::UdpService;

using cms::test::EnterNetns;

class CloudRetrieval : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        static bool used = false;
        if (used) GTEST_SKIP() << "the service is process-wide: run one test per process (ctest does)";
        used = true;
        lan_.reset(new cms::test::NetnsGroup(2, cms::test::NetnsGroup::kLanBroadcastRoutes));
        ASSERT_TRUE(lan_->ok()) << lan_->error();
        // This thread, and every thread it starts (the service's), live in
        // the client's namespace from here on.
        ASSERT_TRUE(EnterNetns(lan_->Name(0)));
        ASSERT_EQ(0, system("ip link set lo up"));
        setenv("ZENTOA_OVIX_GATEWAY", "127.0.0.1:60606", 1);
        setenv("ZENTOA_OVIX_SERVER_PORT", "60101", 1);
        unsetenv("ZENTOA_OVIX_LIST_HOST");
        gateway_.reset(new Gateway("127.0.0.1", 60606));
        ASSERT_TRUE(gateway_->ok());
    }

    // Cloud servers at 127.0.0.<n> and the list naming them.
    CloudServer &Server(int n)
    {
        servers_.emplace_back(new CloudServer("127.0.0." + std::to_string(n), 60101));
        EXPECT_TRUE(servers_.back()->ok());
        return *servers_.back();
    }
    void ListServers(const std::string &body)
    {
        list_.reset(new ListServer("127.0.0.1", 8080, cloudsim::HttpOk(body)));
        ASSERT_TRUE(list_->ok());
        setenv("ZENTOA_OVIX_LIST_HOST", "127.0.0.1:8080", 1);
    }
    // Waits until the service holds the list (its one download).
    void StartServiceWithList()
    {
        RetrieveAddrInfo *service = RetrieveAddrInfo::singleton();
        ASSERT_TRUE(cms::test::WaitFor([&] { return !service->OvixSvrList().empty(); }, 20000, 5));
    }
    // The LAN device's answers to 9013 and 9014 ("" stays silent).
    void LanDevice(const std::string &bubble, const std::string &discover)
    {
        auto make = [](const std::string &answer, uint16_t port) {
            return [answer, port] {
                return new UdpService("0.0.0.0", port, [answer](UdpService &s, const cloudsim::Datagram &d) {
                    if (!answer.empty()) s.SendTo(answer, d.from);
                });
            };
        };
        bubble_ = cms::test::MakeInNetns<UdpService>(lan_->Name(1), make(bubble, 9013));
        discover_ = cms::test::MakeInNetns<UdpService>(lan_->Name(1), make(discover, 9014));
        ASSERT_TRUE(bubble_ && bubble_->ok() && discover_ && discover_->ok());
    }

    std::unique_ptr<cms::test::NetnsGroup> lan_;
    std::unique_ptr<Gateway> gateway_;
    std::vector<std::unique_ptr<CloudServer>> servers_;
    std::unique_ptr<ListServer> list_;
    std::unique_ptr<UdpService> bubble_, discover_;
};

TEST_F(CloudRetrieval, GatewayNamesTheCloudServerAndARepeatAnswersFromTheTask)
{
    gateway_->Script("GWDEV", "127.0.0.7");
    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(0, RetrieveAddrInfo::GetOvixAddr("GWDEV", &ip, &port));
    EXPECT_EQ(zt::Ipv4("127.0.0.7"), ip);
    EXPECT_EQ(htons(60101), port);
    // Asked once; again only when the answer had not come within the try's
    // wait (a loaded host's gateway may answer late): the client's own send
    // ticks show each repeat waited its 500 ms or more, at most three tries.
    auto asked = gateway_->LogOf("<cmd>80001</cmd>");
    ASSERT_GE(asked.size(), 1u);
    EXPECT_LE(asked.size(), 3u);
    auto tick = [](const std::string &text) {
        size_t at = text.find("<tick>");
        return at == std::string::npos ? 0ul : strtoul(text.c_str() + at + 6, nullptr, 10);
    };
    for (size_t k = 0; k < asked.size(); ++k) {
        EXPECT_NE(std::string::npos, asked[k].text.find("<id>GWDEV</id>"));
        if (k > 0) {
            EXPECT_GE(tick(asked[k].text) - tick(asked[k - 1].text), 500ul) << "asked again without waiting";
        }
    }
    // The answer stays with the task: a gateway gone silent changes nothing.
    gateway_->Script("GWDEV", "");
    gateway_.reset();
    ip = 0;
    EXPECT_EQ(0, RetrieveAddrInfo::GetOvixAddr("GWDEV", &ip, &port));
    EXPECT_EQ(zt::Ipv4("127.0.0.7"), ip);
    EXPECT_EQ(-1, RetrieveAddrInfo::GetOvixAddr("", &ip, &port));
    EXPECT_EQ(-1, RetrieveAddrInfo::GetOvixAddr("GWDEV", nullptr, &port));
}

TEST_F(CloudRetrieval, ErrinfoFallsBackToTheNewestListedServerAndReportsIt)
{
    ListServers("127.0.0.2\r\n127.0.0.3\r\nlists.test\r\n127.0.0.4");  // the last line is cut off
    DeviceScript older, newer, unlisted;
    older.time = 5;
    newer.time = 9;
    unlisted.time = 99;
    Server(2).Script("ERRDEV", older);
    Server(3).Script("ERRDEV", newer);
    Server(4).Script("ERRDEV", unlisted);
    gateway_->Script("ERRDEV", "");  // errinfo
    StartServiceWithList();
    std::string request = list_->Requests()[0];
    EXPECT_EQ(0u, request.find("GET /iplist_c.txt HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, request.find("\r\nHost: 127.0.0.1"));

    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(0, RetrieveAddrInfo::GetOvixAddr("ERRDEV", &ip, &port));
    EXPECT_EQ(zt::Ipv4("127.0.0.3"), ip);
    EXPECT_TRUE(servers_[2]->Log().empty());
    ASSERT_TRUE(gateway_->WaitFor("<cmd>80002</cmd>", 1));
    EXPECT_NE(std::string::npos, gateway_->LogOf("<cmd>80002</cmd>")[0].text.find("<id>ERRDEV</id><ip>127.0.0.3</ip>"));
}

TEST_F(CloudRetrieval, EveryServerCallingTheIdInvalidGivesMinusThree)
{
    ListServers("127.0.0.2\n127.0.0.3\n");
    DeviceScript invalid;
    invalid.who = Reply::Error;
    Server(2).Script("BADID", invalid);
    Server(3).Script("BADID", invalid);
    StartServiceWithList();
    unsigned ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(-3, RetrieveAddrInfo::GetOvixAddr("BADID", &ip, &port));  // after the silent gateway's tries
    EXPECT_EQ(3u, gateway_->LogOf("<cmd>80001</cmd>").size());
}

TEST_F(CloudRetrieval, NoListAndASilentGatewayGiveMinusFour)
{
    unsigned ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(-4, RetrieveAddrInfo::GetOvixAddr("LOST", &ip, &port));
    EXPECT_EQ(3u, gateway_->LogOf("<cmd>80001</cmd>").size());
}

TEST_F(CloudRetrieval, LanBubbleSearchFindsTheDevice)
{
    LanDevice("QVIP&IDlandev&PORT8000&", "");
    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(0, RetrieveAddrInfo::GetBubbleAddr("LANDEV", &ip, &port));
    EXPECT_EQ(zt::Ipv4(lan_->Addr(1)), ip);
    EXPECT_EQ(htons(8000), port);
    EXPECT_EQ(-3, RetrieveAddrInfo::GetLocalTcpAddr("LANDEV", &ip, &port));
    EXPECT_NE(std::string::npos, bubble_->Log()[0].text.find("SEARCHQVLANDEV&"));
}

TEST_F(CloudRetrieval, LanDiscoveryWithLtcpGivesTheLocalTcpAddress)
{
    LanDevice("QVIP&IDTCPDEV&PORT8000&",
              "<SOUP version=\"1.1\"><DiscoverAck ovixid=\"tcpdev\"><ltcp port=\"6000\"/><rux port=\"30100\"/>"
              "</DiscoverAck></SOUP>");
    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(0, RetrieveAddrInfo::GetLocalTcpAddr("TCPDEV", &ip, &port));
    EXPECT_EQ(zt::Ipv4(lan_->Addr(1)), ip);
    EXPECT_EQ(htons(6000), port);
    ASSERT_EQ(0, RetrieveAddrInfo::GetLocalRuxAddr("TCPDEV", &ip, &port));
    EXPECT_EQ(htons(30100), port);
    EXPECT_EQ(-3, RetrieveAddrInfo::GetBubbleAddr("TCPDEV", &ip, &port));
    EXPECT_EQ(0u, ip);
    // Another id's answer does not count.
    EXPECT_EQ(-3, RetrieveAddrInfo::GetLocalTcpAddr("OTHERDEV", &ip, &port));
}

TEST_F(CloudRetrieval, RelayQueryFallsBackToTheCloudServer)
{
    gateway_->Script("RELAYDEV", "127.0.0.2");
    RelayQuery relay("127.0.0.2", 50102);
    ASSERT_TRUE(relay.ok());
    relay.Script("RELAYDEV", "myserver&ip10.1.2.3#upnp8100&");
    unsigned ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(0, RetrieveAddrInfo::GetOvixAddr("RELAYDEV", &ip, &port));
    // The first bubble run may end before the cloud server was known; a
    // caller's want brings the relay query in the next one.
    ASSERT_TRUE(
        cms::test::WaitFor([&] { return RetrieveAddrInfo::GetBubbleAddr("RELAYDEV", &ip, &port) == 0; }, 30000, 10));
    EXPECT_EQ(zt::Ipv4("10.1.2.3"), ip);
    EXPECT_EQ(htons(8100), port);
    EXPECT_NE(std::string::npos, relay.Log()[0].text.find("zhuanfa10001&&&RELAYDEV---12+++***1###"));
}

TEST_F(CloudRetrieval, ReportsShareOneSessionAndASilentCloudGetsThreeSends)
{
    DeviceScript answers, silent;
    silent.reports = Reply::Silence;
    Server(2).Script("REPDEV", answers);
    Server(3).Script("QUIETDEV", silent);
    gateway_->Script("REPDEV", "127.0.0.2");
    gateway_->Script("QUIETDEV", "127.0.0.3");

    OvixStatisticsTask quiet{};
    ASSERT_EQ(0, OvixStatistics::InitTask(&quiet, "QUIETDEV"));
    ASSERT_EQ(0, OvixStatistics::AddTask(&quiet, 0, ""));
    OvixStatisticsTask task{};
    ASSERT_EQ(0, OvixStatistics::InitTask(&task, "REPDEV"));
    std::string session = task.sessionText;
    EXPECT_EQ(15u, session.size());
    ASSERT_EQ(0, OvixStatistics::InitTask(&task, "REPDEV"));  // a second init keeps the session
    EXPECT_EQ(session, task.sessionText);
    ASSERT_EQ(0, OvixStatistics::AddTask(&task, 0, ""));
    ASSERT_EQ(0, OvixStatistics::AddTask(&task, 1, "rux:0"));
    ASSERT_EQ(0, OvixStatistics::AddTask(&task, 2, "closed"));

    CloudServer &rep = *servers_[0];
    ASSERT_TRUE(rep.WaitFor("<cmd>20006</cmd>", 1));
    // In order, each once (a resend after a late answer repeats its own).
    std::vector<cloudsim::Datagram> log;
    for (const auto &d : rep.Log())
        if (log.empty() || log.back().text != d.text) log.push_back(d);
    ASSERT_EQ(3u, log.size());
    const char *cmds[] = {"20004", "20005", "20006"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cmds[i], cloudsim::Tag(log[i].text, "cmd"));
        EXPECT_EQ("REPDEV", cloudsim::Tag(log[i].text, "id"));
        EXPECT_EQ(session, cloudsim::Tag(log[i].text, "session"));
    }
    EXPECT_EQ("rux:0", cloudsim::Tag(log[1].text, "result"));
    // The silent cloud got its report three times, 1500 ms apart, before the
    // next report went out.
    auto sends = servers_[1]->LogOf("<cmd>20004</cmd>");
    ASSERT_EQ(3u, sends.size());
    // Times of arrival: a late wake-up of the cloud's reader may shorten one gap a little.
    for (int i = 1; i < 3; ++i) EXPECT_GE(sends[i].at - sends[i - 1].at, 1200u);
    EXPECT_LE(sends[2].at, log[0].at);

    OvixStatisticsTask empty{};
    EXPECT_EQ(-1, OvixStatistics::InitTask(&empty, ""));
    EXPECT_EQ(-1, OvixStatistics::AddTask(&empty, 0, ""));
    OvixStatistics::singleton()->Off();
    EXPECT_EQ(-1, OvixStatistics::AddTask(&task, 1, "off"));
    EXPECT_STREQ("closed", task.resultText);  // a refused report leaves the record
    OvixStatistics::singleton()->On();
}

// A process that ends while queries, reports and retrievals are under way:
// the service and the statistics stop and join their threads on the way out
// (a sanitizer report would make the exit code non-zero).
TEST_F(CloudRetrieval, ExitDuringQueriesAndReports)
{
    ListServers("127.0.0.2\n");
    Server(2);  // silent for every id
    int go[2];
    ASSERT_EQ(0, pipe(go));
    // A fresh process, not a fork: a child forked from this one, whose
    // servers run threads, may inherit a lock held at the fork and hang.
    setenv("CLOUD_EXIT_CHILD_FD", std::to_string(go[0]).c_str(), 1);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    pid_t child = -1;
    int spawned = posix_spawn(&child, self, nullptr, nullptr, argv, environ);
    unsetenv("CLOUD_EXIT_CHILD_FD");
    close(go[0]);
    ASSERT_EQ(0, spawned);
    bool seen = gateway_->WaitFor("<id>EXITDEV</id>", 1) && gateway_->WaitFor("<id>EXITDEV2</id>", 1);
    EXPECT_EQ(1, write(go[1], "x", 1));
    EXPECT_TRUE(seen);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// The child of ExitDuringQueriesAndReports: starts a query and a report,
// then exits while both wait on the silent cloud, once the parent saw them.
int RunExitChildIfAsked()
{
    const char *fd = getenv("CLOUD_EXIT_CHILD_FD");
    if (!fd) return 0;
    int go = atoi(fd);
    std::thread([] {
        unsigned ip;
        unsigned short port;
        RetrieveAddrInfo::GetOvixAddr("EXITDEV", &ip, &port);
    }).detach();
    OvixStatisticsTask task{};
    OvixStatistics::InitTask(&task, "EXITDEV2");
    OvixStatistics::AddTask(&task, 0, "");
    char c = 0;
    exit(read(go, &c, 1) == 1 ? 0 : 3);
}
const int exitChild = RunExitChildIfAsked();

}  // namespace
