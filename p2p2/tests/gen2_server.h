#ifndef ZT2_GEN2_SERVER_H
#define ZT2_GEN2_SERVER_H

// The test server's second-generation mode as a child process.

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "subprocess.h"
#include "wait.h"

namespace zt2test {

using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;
using cms::test::WaitFor;
using cms::test::WaitText;

// kx_server --gen 2 on a free loopback port, its lines in a file.
class Gen2Server {
public:
    explicit Gen2Server(const std::string &script, const std::vector<std::string> &more = {})
    {
        {
            std::ofstream(dir_.File("script")) << script;
        }
        SpawnOptions o;
        o.argv = {KX_SERVER, "--gen", "2", "--udp", "127.0.0.1:0", "--script", dir_.File("script")};
        o.argv.insert(o.argv.end(), more.begin(), more.end());
        o.stdout_path = dir_.File("out");
        o.stderr_path = o.stdout_path;
        ok_ = proc_.Start(o) && WaitText(dir_.File("out"), " READY", 20000);
        std::string out = Out();
        size_t at = out.find("LISTEN udp ");
        if (ok_ && at != std::string::npos) addr_ = out.substr(at + 11, out.find('\n', at) - at - 11);
        at = out.find("LISTEN tcp ");
        if (ok_ && at != std::string::npos) tcp_ = out.substr(at + 11, out.find('\n', at) - at - 11);
        // The device resolves its masters from the names: here the server,
        // and detection goes to a port nobody listens on.
        setenv("ZENTOA_P2P2_MASTER_NAMES", (addr_ + ",").c_str(), 1);
        setenv("ZENTOA_P2P2_DETECT_SERVERS", "127.0.0.1:1", 1);
    }
    bool ok() const { return ok_ && !addr_.empty(); }
    // "IP:PORT" of its UDP endpoint, and of a TCP port 0 when one was asked.
    const std::string &addr() const { return addr_; }
    const std::string &tcp() const { return tcp_; }
    std::string Out() const { return ReadFile(dir_.File("out")); }
    // The lines holding `what`, in order.
    std::vector<std::string> Lines(const std::string &what) const
    {
        std::vector<std::string> out;
        for (const std::string &l : cms::test::Lines(Out()))
            if (l.find(what) != std::string::npos) out.push_back(l);
        return out;
    }
    bool WaitCount(const std::string &what, size_t n, int limit_ms = 30000) const
    {
        return WaitFor([&] { return Lines(what).size() >= n; }, limit_ms, 10);
    }

private:
    TempDir dir_;
    Subprocess proc_;
    bool ok_ = false;
    std::string addr_, tcp_;
};

}  // namespace zt2test

#endif
