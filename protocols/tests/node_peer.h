#ifndef ZT_NODE_PEER_H
#define ZT_NODE_PEER_H

// A node program (with Debian's node-ws on its module path) that prints its
// loopback port as its first line; the tests and benchmarks use it as peer.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"

namespace zt {

class NodePeer {
public:
    // Starts `node script args...` and waits up to 20 s for the port line.
    bool Start(const std::string &script, const std::vector<std::string> &args = {})
    {
        cms::test::SpawnOptions opts;
        opts.argv = {"node", script};
        opts.argv.insert(opts.argv.end(), args.begin(), args.end());
        opts.env = {"NODE_PATH=/usr/share/nodejs"};
        opts.stdout_path = dir_.File("stdout");
        opts.stderr_path = dir_.File("stderr");
        if (!proc_.Start(opts, &error_)) return false;
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(dir_.File("stdout"));
            std::string line;
            if (std::getline(in, line) && !line.empty() && in.good()) {
                port_ = static_cast<unsigned short>(std::stoi(line));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "no port line: " + cms::test::ReadFile(dir_.File("stderr"));
        return false;
    }
    // The first number of the first line.
    unsigned short port() const { return port_; }
    std::string stdoutPath() const { return dir_.File("stdout"); }
    const std::string &error() const { return error_; }

private:
    cms::test::TempDir dir_;
    cms::test::Subprocess proc_;
    unsigned short port_ = 0;
    std::string error_;
};

}  // namespace zt

#endif
