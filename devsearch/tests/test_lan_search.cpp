// The plug-in searching for three simulated devices (LAN-only login) on one
// bridge, with the host in a fourth namespace; and the library's error
// answers through the plug-in in a namespace of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "ns_processes.h"
#include "wait.h"

namespace {

using cms::test::NetnsGroup;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

using cms::test::Lines;

// The host's output cut into the stretches that follow each command: the
// lines after "> cmd" up to the next command, keyed by the command's index.
struct Script {
    std::vector<std::string> commands;
    std::vector<std::vector<std::string>> after;

    explicit Script(const std::string &out)
    {
        for (const auto &l : Lines(out)) {
            if (l.rfind("> ", 0) == 0) {
                commands.push_back(l.substr(2));
                after.emplace_back();
            } else if (!after.empty()) {
                after.back().push_back(l);
            }
        }
    }
    // The lines after the n-th command (0-based) in the order given.
    const std::vector<std::string> &At(size_t n) const
    {
        static const std::vector<std::string> none;
        return n < after.size() ? after[n] : none;
    }
};

struct Dev {
    int cb;
    std::string uid, ip, name;
    int port, n_new;
};

std::vector<Dev> Devices(const std::vector<std::string> &lines)
{
    std::vector<Dev> out;
    for (const auto &l : lines) {
        std::istringstream in(l);
        std::string word;
        Dev d{};
        in >> word >> d.cb >> d.uid >> d.ip >> d.port >> d.name >> d.n_new;
        if (word == "DEV") out.push_back(d);
    }
    return out;
}

class Harness : public cms::test::NsProcesses {
public:
    explicit Harness(int namespaces) : NsProcesses(namespaces) {}

    // Runs the host's script to its end and answers its output.
    std::string Host(int member, const std::vector<std::string> &script, int timeout_ms = 90000)
    {
        std::vector<std::string> argv = {FV_HOST_PATH};
        argv.insert(argv.end(), script.begin(), script.end());
        Subprocess *p = Start(member, "host", argv);
        if (!p) return "";
        EXPECT_TRUE(p->Wait(timeout_ms)) << "host did not end";
        EXPECT_EQ(p->ExitCode(), 0);
        return Read("host");
    }
};

const std::vector<std::string> kUids = {"FVDEV00000000000000A", "FVDEV00000000000000B", "FVDEV00000000000000C"};

// Each device once per search with its fields, and only through the first
// callback; nothing after a stop or an uninitialisation; a working plug-in
// again after a new initialisation.
TEST(PluginLanSearch, ReportsEachDeviceOncePerSearch)
{
    CMS_REQUIRE_NETNS();
    Harness h(4);
    ASSERT_TRUE(h.ns().ok()) << h.ns().error();
    for (int i = 0; i < 3; ++i) {
        std::string name = "dev" + std::to_string(i);
        ASSERT_NE(h.Start(i, name,
                          {KX_DEVICE_PATH, kUids[i], "--name", "cam-" + kUids[i].substr(19), "--listen", "0", "--hold",
                           "120000"}),
                  nullptr);
        ASSERT_TRUE(h.WaitLine(name, "READY")) << h.Read(name);
    }

    const std::vector<std::string> script = {
        "init",        "start:0:100", "info:1",        "await:3:20000", "sleep:2500",             // 0-4
        "stop",        "sleep:2500",                                                              // 5-6
        "start:0:100", "info:2",      "await:6:20000", "sleep:2500",                              // 7-10
        "uninit",      "sleep:2500",  "start:0:100",                                              // 11-13
        "init",        "start:0:100", "info:3",        "await:9:20000", "sleep:1500", "uninit"};  // 14-19
    std::string out = h.Host(3, script);
    Script s(out);
    ASSERT_EQ(s.commands.size(), script.size()) << out;

    auto checkRound = [&](size_t from, size_t to, int cb) {
        std::vector<std::string> lines;
        for (size_t i = from; i < to; ++i) lines.insert(lines.end(), s.At(i).begin(), s.At(i).end());
        std::map<std::string, int> seen;
        for (const Dev &d : Devices(lines)) {
            ++seen[d.uid];
            EXPECT_EQ(d.cb, cb) << d.uid;
            EXPECT_EQ(d.name, "cam-" + d.uid.substr(19));
            EXPECT_EQ(d.n_new, 1);
            EXPECT_GT(d.port, 0);
            EXPECT_LT(d.port, 65536);
            for (int i = 0; i < 3; ++i) {
                if (d.uid == kUids[i]) {
                    EXPECT_EQ(d.ip, h.ns().Addr(i)) << d.uid;
                }
            }
        }
        EXPECT_EQ(seen.size(), 3u) << out;
        for (const auto &u : kUids) EXPECT_EQ(seen[u], 1) << u << "\n" << out;
    };

    EXPECT_EQ(s.At(1), std::vector<std::string>{"START 0"}) << out;
    checkRound(2, 5, 1);
    EXPECT_EQ(s.At(5), std::vector<std::string>{"STOP 0"}) << out;
    EXPECT_TRUE(Devices(s.At(6)).empty()) << out;
    EXPECT_EQ(s.At(7), std::vector<std::string>{"START 0"}) << out;
    checkRound(8, 11, 1);  // the thread keeps its first callback
    // After uninit returned: no report, and the library is down.
    EXPECT_EQ(s.At(11), std::vector<std::string>{"DONE uninit"}) << out;
    EXPECT_TRUE(Devices(s.At(12)).empty()) << out;
    EXPECT_EQ(s.At(13), std::vector<std::string>{"START -12"}) << out;
    // Initialised again: a new thread with the callback it is given now.
    EXPECT_EQ(s.At(15), std::vector<std::string>{"START 0"}) << out;
    checkRound(16, 19, 3);
    EXPECT_EQ(s.At(19), (std::vector<std::string>{"DONE uninit", "END"})) << out;
}

// The library's answers come through unchanged; no devices, no reports.
TEST(PluginLanSearch, StartAndStopErrorAnswers)
{
    CMS_REQUIRE_NETNS();
    Harness h(1);
    ASSERT_TRUE(h.ns().ok()) << h.ns().error();
    const std::vector<std::string> script = {
        "stop", "start:0:100", "info:1",         "init",   "init",       "start:10:-1", "start:0:100", "start:0:100",
        "stop", "stop",        "start:1500:100", "info:1", "sleep:3000", "start:0:100", "stop",        "uninit"};
    std::string out = h.Host(0, script);
    Script s(out);
    ASSERT_EQ(s.commands.size(), script.size()) << out;
    const std::vector<std::pair<size_t, std::string>> answers = {
        {0, "STOP -56"},
        {1, "START -12"},
        {5, "START -46"},
        {6, "START 0"},
        {7, "START -57"},
        {8, "STOP 0"},
        {9, "STOP -56"},
        {10, "START 0"},
        // The 1.5 s search has ended by itself, so a new one starts.
        {13, "START 0"},
        {14, "STOP 0"}};
    for (const auto &a : answers)
        EXPECT_EQ(s.At(a.first), std::vector<std::string>{a.second}) << s.commands[a.first] << "\n" << out;
    EXPECT_EQ(out.find("DEV "), std::string::npos) << out;
}

}  // namespace
