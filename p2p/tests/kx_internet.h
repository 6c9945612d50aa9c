#ifndef KX_INTERNET_H
#define KX_INTERNET_H

// The NAT tests' cast: the scriptable server (kx_server) on the internet
// namespace, a device (kx_device --servers) behind NAT B and clients
// (kx_client) behind NAT A, each a process of its own.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "master_log.h"
#include "nat_topology.h"
#include "wait.h"

namespace kxnet {

using cms::test::NatKind;
using cms::test::NatTopology;

inline std::string Master(int i) { return NatTopology::ServerAddr(i) + ":10240"; }

// The environment that points the library at the test's servers (the
// first `masters` server addresses).
inline std::vector<std::string> ServerEnv(int masters = 2)
{
    std::string list = Master(0);
    for (int i = 1; i < masters; ++i) list += "," + Master(i);
    return {"KESTRIX_MASTER_SERVERS=" + list, "KESTRIX_DETECT_SERVERS=" + NatTopology::ServerAddr(0) + ":80",
            "KESTRIX_DIAG_SERVER=" + NatTopology::ServerAddr(0) + ":10999"};
}

class Internet : public cms::test::NatProcesses {
public:
    // `masters` server addresses, each a master and a server of the device.
    Internet(NatKind a = NatKind::kPortPreserving, NatKind b = NatKind::kPortPreserving, int masters = 2)
        : NatProcesses(a, b, masters), masters_(masters)
    {
    }

    // Starts the server with a script and waits until it listens.
    void Server(const std::string &script = "")
    {
        std::ofstream(scripts_.File("script")) << script;
        std::vector<std::string> argv = {KX_SERVER_PATH};
        for (int i = 0; i < masters_; ++i) argv.insert(argv.end(), {"--udp", Master(i)});
        argv.insert(argv.end(), {"--tcp-port", "21047", "--tcp-port", "8080", "--tcp-port", "80", "--script",
                                 scripts_.File("script")});
        ASSERT_NE(server_ = Start(NatTopology::kInternet, "server", argv), nullptr);
        ASSERT_TRUE(WaitText("server", "READY", 10000)) << Read("server");
    }
    // A new script for the running server.
    void Script(const std::string &script)
    {
        std::ofstream(scripts_.File("script")) << script;
        ASSERT_NE(server_, nullptr);
        const size_t before = cms::test::Lines(Read("server")).size();
        kill(server_->pid(), SIGHUP);
        // The server reads it between two polls; wait for its line.
        ASSERT_TRUE(cms::test::WaitFor([&] {
            auto lines = cms::test::Lines(Read("server"));
            for (size_t i = before; i < lines.size(); ++i)
                if (lines[i].find("SCRIPT") != std::string::npos) return true;
            return false;
        })) << Read("server");
    }

    // The pid of a started process (ip netns exec runs it in its own place).
    pid_t Pid(const std::string &name) { return pids_.count(name) ? pids_[name] : -1; }

    // Starts a device behind NAT B and waits until it listens and the
    // server holds its login (DeviceKnown).
    void Device(const std::string &name, const std::string &uid, std::vector<std::string> args = {},
                int member = NatTopology::kHostB)
    {
        // The test's own arguments first: the device takes the first of each.
        std::vector<std::string> argv = {KX_DEVICE_PATH, uid};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(),
                    {"--servers", "--serve", "--listen", "100", "--listen-timeout", "120000", "--max-sessions", "32"});
        const int before = Logins(uid);
        cms::test::Subprocess *p = Start(member, name, argv, ServerEnv(masters_));
        ASSERT_NE(p, nullptr);
        pids_[name] = p->pid();
        ASSERT_TRUE(WaitText(name, "LOGIN ", 60000)) << Read(name);
        ASSERT_TRUE(cms::test::HasLine(Read(name), "LOGIN 0")) << Read(name);
        // The lines that follow the login (its NAT type) come a moment later.
        ASSERT_TRUE(WaitLine(name, "READY")) << Read(name);
        ASSERT_NO_FATAL_FAILURE(DeviceKnown(name, uid, before));
    }

    // Logins of `uid` the server has recorded so far: before a device
    // (started by hand) starts, for DeviceKnown.
    int Logins(const std::string &uid) { return cms::test::MasterLoginsOf(Read("server"), uid).recorded; }
    // Waits until the server holds a login of `uid` recorded after the
    // first `before`. A device says it is logged in (LOGIN 0, READY) when
    // its login call returns, which may be before the server heard a login
    // of it: a client started then hears "device not logged in".
    void DeviceKnown(const std::string &name, const std::string &uid, int before = 0)
    {
        ASSERT_TRUE(cms::test::WaitMasterHoldsLogin(*this, "server", uid, before)) << Read(name) << Read("server");
    }

    // Runs a client behind NAT A to its end; answers its output.
    std::string Client(const std::string &name, std::vector<std::string> args, int timeout_ms = 120000,
                       int member = NatTopology::kHostA)
    {
        args.insert(args.begin(), KX_CLIENT_PATH);
        cms::test::Subprocess *p = Start(member, name, args, ServerEnv(masters_));
        if (!p) return "";
        EXPECT_TRUE(p->Wait(timeout_ms)) << name << " did not end\n" << Read(name);
        return Read(name);
    }

private:
    int masters_;
    cms::test::TempDir scripts_;
    cms::test::Subprocess *server_ = nullptr;
    std::map<std::string, pid_t> pids_;
};

// The number after `key ` on the first line that starts with it, or -99999.
inline long Field(const std::string &out, const std::string &key)
{
    for (const auto &l : cms::test::Lines(out))
        if (l.rfind(key + " ", 0) == 0) return atol(l.c_str() + key.size() + 1);
    return -99999;
}

// Open sockets of a process (-1 when it cannot be read).
inline int Sockets(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        char target[64] = "";
        ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len > 0 && strncmp(target, "socket:", 7) == 0) ++n;
    }
    closedir(d);
    return n;
}

// Lines of the server's log that hold every one of `words`.
inline std::vector<std::string> ServerLines(const std::string &log, const std::vector<std::string> &words)
{
    std::vector<std::string> out;
    for (const auto &l : cms::test::Lines(log)) {
        bool all = true;
        for (const auto &w : words) all = all && l.find(w) != std::string::npos;
        if (all) out.push_back(l);
    }
    return out;
}

}  // namespace kxnet

#endif
