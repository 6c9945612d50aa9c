#ifndef NETMOVER_MOVER_LINK_H
#define NETMOVER_MOVER_LINK_H

// Test kit: two fresh network namespaces joined only by a running netmover,
// 10.203.<n>.1 in the first and 10.203.<n>.2 in the second, and a way to
// run code on a thread inside either. Everything is removed at the end.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "netns.h"
#include "subprocess.h"

namespace netmover {

class MoverLink {
public:
    // link: the SPEC of both directions (see netmover --help).
    bool Start(const std::string &moverPath, const std::string &link, std::string *error)
    {
        if (!a_.ok() || !b_.ok()) {
            *error = a_.ok() ? b_.error() : a_.error();
            return false;
        }
        octet_ = static_cast<int>((static_cast<unsigned>(getpid()) * 7u + counter()++) % 250u) + 1;
        cms::test::SpawnOptions opts;
        opts.argv = {moverPath,  "--ns-a",        a_.Name(0), "--ns-b",        b_.Name(0),
                     "--addr-a", AddrA() + "/24", "--addr-b", AddrB() + "/24", "--link",
                     link,       "--duration-s",  "900",      "--stats-file",  dir_.File("stats")};
        opts.stdout_path = dir_.File("out");
        opts.stderr_path = dir_.File("err");
        if (!proc_.Start(opts, error)) return false;
        for (int i = 0; i < 1000; ++i) {
            if (cms::test::ReadFile(dir_.File("out")).find("READY") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        *error = "netmover did not start: " + cms::test::ReadFile(dir_.File("err"));
        return false;
    }
    std::string AddrA() const { return "10.203." + std::to_string(octet_) + ".1"; }
    std::string AddrB() const { return "10.203." + std::to_string(octet_) + ".2"; }
    const std::string &NameA() const { return a_.Name(0); }
    const std::string &NameB() const { return b_.Name(0); }
    cms::test::NetnsGroup &GroupA() { return a_; }
    cms::test::NetnsGroup &GroupB() { return b_; }

    // Runs fn on a thread inside namespace ns and waits for it; false when
    // the namespace could not be entered.
    template <typename Fn>
    static bool RunIn(const std::string &ns, Fn fn)
    {
        bool entered = false;
        std::thread t([&] {
            int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) close(fd);
            if (entered) fn();
        });
        t.join();
        return entered;
    }

    // Stops the mover; its per-direction counters.
    std::string Stats()
    {
        proc_.Kill(15, 5000);
        return cms::test::ReadFile(dir_.File("stats"));
    }

private:
    static unsigned &counter()
    {
        static unsigned n = 0;
        return n;
    }

    cms::test::NetnsGroup a_{1};
    cms::test::NetnsGroup b_{1};
    cms::test::TempDir dir_;
    cms::test::Subprocess proc_;
    int octet_ = 7;
};

}  // namespace netmover

#endif
