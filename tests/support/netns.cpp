/*
 * Names, checks, enters and builds network namespaces for tests through the ip command. UniqueName
 * and NetnsGroup share one atomic counter, so names and subnets drawn within one process differ
 * between calls. A NetnsGroup adds its namespaces with loopback up. It links them by a direct veth
 * pair (two) or through a bridge namespace (three or more), and numbers their eth0 within one
 * 10.200.x.0/24 subnet. Any failed step stores the command in error_ and removes everything built
 * so far.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace cms {
namespace test {

namespace {

std::atomic<unsigned> g_counter{0};

// A name already taken can only be left by an ended process that had this
// pid (killed before its cleanup): it is skipped, not reused.
std::string UniqueName(const char *tag)
{
    std::string name;
    for (int i = 0; i < 1000; ++i) {
        name = std::string("cms") + tag + std::to_string(getpid()) + "_" + std::to_string(g_counter.fetch_add(1));
        // When all 1000 candidates are taken, the last name is returned anyway.
        if (access(("/run/netns/" + name).c_str(), F_OK) != 0) break;
    }
    return name;
}

}  // namespace

std::string UniqueNetnsName(const char *tag) { return UniqueName(tag); }

bool EnterNetns(const std::string &name)
{
    int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // setns switches only the calling thread's network namespace.
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

bool NetnsAvailable(std::string *why)
{
    static std::once_flag once;
    static bool ok = false;
    static std::string reason;
    // The probe runs once per process and its result is cached, so later calls never retry, even
    // if the cause has gone away.
    std::call_once(once, [] {
        if (geteuid() != 0) {
            reason = "not running as root";
            return;
        }
        std::string out;
        if (RunCommand({"ip", "-V"}, kCommandLimitMs, &out) != 0) {
            reason = "the ip command (iproute2) is missing";
            return;
        }
        std::string probe = UniqueName("probe");
        // Adding and deleting a real namespace shows that root and iproute2 together can do what
        // the tests need.
        if (RunCommand({"ip", "netns", "add", probe}, kCommandLimitMs, &out) != 0) {
            reason = "ip netns add failed: " + out;
            return;
        }
        RunCommand({"ip", "netns", "del", probe}, kCommandLimitMs);
        ok = true;
    });
    // *why is written only on failure.
    if (!ok && why) *why = reason;
    return ok;
}

NetnsGroup::NetnsGroup(int count, unsigned options)
{
    unsigned id = g_counter.fetch_add(1);
    subnet_octet_ = static_cast<int>((static_cast<unsigned>(getpid()) * 31u + id) % 250u) + 1;
    subnet_ = "10.200." + std::to_string(subnet_octet_) + ".0/24";
    if (count < 1) {
        error_ = "a group needs at least one namespace";
        return;
    }
    for (int i = 0; i < count; ++i) {
        std::string name = UniqueName("ns");
        if (!Ip({"netns", "add", name})) {
            Cleanup();
            return;
        }
        names_.push_back(name);
        if (!Ip({"-n", name, "link", "set", "lo", "up"})) {
            Cleanup();
            return;
        }
    }
    if (count == 2) {
        // Both ends are named eth0, one per namespace, so the address step below handles two
        // members and a bridge alike.
        if (!Ip({"-n", names_[0], "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", names_[1]})) {
            Cleanup();
            return;
        }
    } else if (count > 2) {
        // The bridge gets a namespace of its own, kept out of names_ and deleted separately.
        bridge_ns_ = UniqueName("br");
        if (!Ip({"netns", "add", bridge_ns_}) || !Ip({"-n", bridge_ns_, "link", "add", "br0", "type", "bridge"}) ||
            !Ip({"-n", bridge_ns_, "link", "set", "br0", "up"})) {
            Cleanup();
            return;
        }
        for (int i = 0; i < count; ++i) {
            std::string port = "p" + std::to_string(i);
            if (!Ip({"-n", bridge_ns_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                     names_[i]}) ||
                !Ip({"-n", bridge_ns_, "link", "set", port, "master", "br0", "up"})) {
                Cleanup();
                return;
            }
        }
    }
    // With one namespace there is no eth0, so addresses are assigned only for two or more.
    if (count > 1) {
        for (int i = 0; i < count; ++i) {
            if (!Ip({"-n", names_[i], "addr", "add", Addr(i) + "/24", "dev", "eth0"}) ||
                !Ip({"-n", names_[i], "link", "set", "eth0", "up"})) {
                Cleanup();
                return;
            }
            // kLanBroadcastRoutes sends limited broadcast and all multicast out of eth0, beyond
            // the subnet route.
            if ((options & kLanBroadcastRoutes) &&
                (!Ip({"-n", names_[i], "route", "add", "255.255.255.255/32", "dev", "eth0"}) ||
                 !Ip({"-n", names_[i], "route", "add", "224.0.0.0/4", "dev", "eth0"}))) {
                Cleanup();
                return;
            }
        }
    }
}

NetnsGroup::~NetnsGroup() { Cleanup(); }

std::string NetnsGroup::Addr(int i) const
{
    return "10.200." + std::to_string(subnet_octet_) + "." + std::to_string(i + 1);
}

bool NetnsGroup::Ip(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (RunCommand(argv, kCommandLimitMs, &out) == 0) return true;
    error_ = "ip";
    for (const auto &a : args) error_ += " " + a;
    error_ += ": " + out;
    return false;
}

int NetnsGroup::Run(int i, const std::vector<std::string> &argv, std::string *output, int timeout_ms)
{
    // at() throws for an index past the created namespaces.
    std::vector<std::string> full{"ip", "netns", "exec", names_.at(i)};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunCommand(full, timeout_ms, output);
}

Subprocess *NetnsGroup::Spawn(int i, const SpawnOptions &opts, std::string *error)
{
    SpawnOptions inside = opts;
    inside.argv = {"ip", "netns", "exec", names_.at(i)};
    inside.argv.insert(inside.argv.end(), opts.argv.begin(), opts.argv.end());
    auto p = std::make_unique<Subprocess>();
    if (!p->Start(inside, error)) return nullptr;
    procs_.push_back(std::move(p));
    return procs_.back().get();
}

void NetnsGroup::Cleanup()
{
    for (auto &p : procs_) p->Kill(SIGTERM, 2000);
    procs_.clear();
    // Deleting a namespace takes its veth ends (and so their peers) with it.
    for (const auto &n : names_) RunCommand({"ip", "netns", "del", n}, kCommandLimitMs);
    // The bridge namespace goes last, after its members and their veth ends are gone.
    if (!bridge_ns_.empty()) RunCommand({"ip", "netns", "del", bridge_ns_}, kCommandLimitMs);
    names_.clear();
    bridge_ns_.clear();
}

}  // namespace test
}  // namespace cms
