#ifndef ZT_PEER_PROCESS_H
#define ZT_PEER_PROCESS_H

// A peer program for the tests and benchmarks that prints its loopback port
// (the first number of its first line) and then, optionally, log lines.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"

namespace zt {

class PeerProcess {
public:
    // Starts argv and waits up to 20 s for the port line.
    bool Start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
    {
        cms::test::SpawnOptions opts;
        opts.argv = argv;
        opts.env = env;
        opts.stdout_path = dir_.File("stdout");
        opts.stderr_path = dir_.File("stderr");
        if (!proc_.Start(opts, &error_)) return false;
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(dir_.File("stdout"));
            std::string line;
            if (std::getline(in, line) && in.good()) {
                size_t digit = line.find_first_of("0123456789");
                if (digit != std::string::npos) {
                    port_ = static_cast<unsigned short>(atoi(line.c_str() + digit));
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "no port line: " + cms::test::ReadFile(dir_.File("stderr"));
        return false;
    }
    // `node script args...` with Debian's node-ws on the module path.
    bool StartNode(const std::string &script, const std::vector<std::string> &args = {})
    {
        std::vector<std::string> argv = {"node", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return Start(argv, {"NODE_PATH=/usr/share/nodejs"});
    }
    // Asks the program to end (SIGTERM) and waits for it.
    void Stop() { proc_.Kill(15, 5000); }
    unsigned short port() const { return port_; }
    const std::string &error() const { return error_; }
    std::string stdoutPath() const { return dir_.File("stdout"); }
    std::string Output() const { return cms::test::ReadFile(dir_.File("stdout")); }

private:
    cms::test::TempDir dir_;
    cms::test::Subprocess proc_;
    unsigned short port_ = 0;
    std::string error_;
};

}  // namespace zt

#endif
