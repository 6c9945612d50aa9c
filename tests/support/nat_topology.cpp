/*
 * Builds the two-NAT topology by running ip, sysctl and iptables commands, each through RunCommand
 * with a 20 s limit, and tears it down again. The constructor stops at the first failing command,
 * stores that command and its output in error_, and calls Cleanup, so a failed object holds no
 * namespaces and ok() reports the failure. Run and Spawn wrap a command in ip netns exec for one
 * member, and spawned processes stay owned here until Cleanup kills them. Rule toggles
 * FORWARD-chain drops on a NAT for the two blocking helpers.
 */
#include "nat_topology.h"

#include <signal.h>

#include "netns.h"

namespace cms {
namespace test {

namespace {

const char *kLanNet[2] = {"10.1.0", "10.2.0"};

}  // namespace

NatTopology::NatTopology(NatKind a, NatKind b, int servers)
{
    const char *tags[5] = {"inet", "nata", "hosta", "natb", "hostb"};
    for (const char *t : tags) {
        std::string n = UniqueNetnsName(t);
        // A namespace joins names_ only once it exists, so Cleanup deletes just what was created.
        if (!Ip("", {"netns", "add", n})) {
            Cleanup();
            return;
        }
        names_.push_back(n);
        if (!Ip(n, {"link", "set", "lo", "up"})) {
            Cleanup();
            return;
        }
    }
    const std::string &inet = names_[kInternet];
    if (!Ip(inet, {"link", "add", "br0", "type", "bridge"}) || !Ip(inet, {"link", "set", "br0", "up"}) ||
        !Ip(inet, {"addr", "add", "203.0.113.1/24", "dev", "br0"}) ||
        !Ip(inet, {"addr", "add", "198.51.100.1/24", "dev", "br0"})) {
        Cleanup();
        return;
    }
    for (int i = 0; i < servers; ++i)
        if (!Ip(inet, {"addr", "add", ServerAddr(i) + "/24", "dev", "br0"})) {
            Cleanup();
            return;
        }
    const NatKind kinds[2] = {a, b};
    for (int side = 0; side < 2; ++side) {
        const std::string &nat = names_[side == 0 ? kNatA : kNatB];
        const std::string &host = names_[side == 0 ? kHostA : kHostB];
        const std::string port = side == 0 ? "pa" : "pb";
        const std::string wan = WanAddr(side == 0 ? kNatA : kNatB);
        const std::string lan = kLanNet[side];
        // Each side gets two veths. The first keeps its wan end in the NAT and moves its pa or pb
        // end into the internet, where it joins br0. The second sends its eth0 end to the host,
        // which routes everything via the NAT's .1 address. Forwarding is then switched on in the
        // NAT.
        if (!Ip(nat, {"link", "add", "wan", "type", "veth", "peer", "name", port, "netns", inet}) ||
            !Ip(inet, {"link", "set", port, "master", "br0", "up"}) ||
            !Ip(nat, {"addr", "add", wan + "/24", "dev", "wan"}) || !Ip(nat, {"link", "set", "wan", "up"}) ||
            !Ip(nat, {"route", "add", "default", "via", "203.0.113.1"}) ||
            !Ip(nat, {"link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", host}) ||
            !Ip(nat, {"addr", "add", lan + ".1/24", "dev", "lan"}) || !Ip(nat, {"link", "set", "lan", "up"}) ||
            !Ip(host, {"addr", "add", lan + ".2/24", "dev", "eth0"}) || !Ip(host, {"link", "set", "eth0", "up"}) ||
            !Ip(host, {"route", "add", "default", "via", lan + ".1"}) ||
            !Exec(nat, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"})) {
            Cleanup();
            return;
        }
        // Each server address takes its own slice of the small pool: two
        // random picks from one pool of 1000 coincide once in 1000 logins,
        // and the device then rightly takes the NAT for a cone.
        if (kinds[side] == NatKind::kSymmetricSmall)
            for (int i = 0; i < servers; ++i) {
                // Integer slices of 40000-40999: with two servers, server 0 gets 40000-40499 and
                // server 1 gets 40500-40999. These rules are appended first, so they match before
                // the general rule below.
                const int first = 40000 + i * 1000 / servers, last = 40000 + (i + 1) * 1000 / servers - 1;
                if (!Exec(nat, {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-p", "udp", "-d",
                                ServerAddr(i), "-j", "MASQUERADE", "--to-ports",
                                std::to_string(first) + "-" + std::to_string(last), "--random-fully"})) {
                    Cleanup();
                    return;
                }
            }
        // For kSymmetricSmall, this rule covers UDP to any other destination, drawing from the
        // whole pool.
        std::vector<std::string> masq = {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan"};
        if (kinds[side] == NatKind::kSymmetricSmall) masq.insert(masq.end(), {"-p", "udp"});
        masq.insert(masq.end(), {"-j", "MASQUERADE"});
        if (kinds[side] == NatKind::kSymmetric) masq.push_back("--random-fully");
        // UDP from a pool of 1000 ports; TCP keeps the plain rule below.
        if (kinds[side] == NatKind::kSymmetricSmall)
            masq.insert(masq.end(), {"--to-ports", "40000-40999", "--random-fully"});
        if (!Exec(nat, masq)) {
            Cleanup();
            return;
        }
        // Like a home router the NAT drops what nobody asked for; without
        // this rule an early datagram of the peer would leave a connection
        // entry that moves the NAT's next mapping to another port.
        if (!Exec(nat, {"iptables", "-A", "INPUT", "-i", "wan", "-m", "conntrack", "--ctstate", "NEW", "-j", "DROP"})) {
            Cleanup();
            return;
        }
        // Non-UDP traffic of a kSymmetricSmall NAT, TCP above all, falls through to this plain
        // MASQUERADE at the end of POSTROUTING.
        if (kinds[side] == NatKind::kSymmetricSmall &&
            !Exec(nat, {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE"})) {
            Cleanup();
            return;
        }
    }
}

NatTopology::~NatTopology() { Cleanup(); }

bool NatTopology::Ip(const std::string &ns, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"ip"};
    // An empty ns runs ip in the caller's namespace, which netns add needs.
    if (!ns.empty()) argv.insert(argv.end(), {"-n", ns});
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (RunCommand(argv, 20000, &out) == 0) return true;
    error_ = "ip";
    for (const auto &a : args) error_ += " " + a;
    error_ += ": " + out;
    return false;
}

bool NatTopology::Exec(const std::string &ns, const std::vector<std::string> &argv)
{
    std::vector<std::string> full{"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    std::string out;
    if (RunCommand(full, 20000, &out) == 0) return true;
    error_ = argv[0] + " in " + ns + ": " + out;
    return false;
}

int NatTopology::Run(int member, const std::vector<std::string> &argv, std::string *output, int timeout_ms)
{
    // at() throws std::out_of_range for a member that has no namespace, as after a failed set-up.
    std::vector<std::string> full{"ip", "netns", "exec", names_.at((size_t)member)};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunCommand(full, timeout_ms, output);
}

Subprocess *NatTopology::Spawn(int member, const SpawnOptions &opts, std::string *error)
{
    SpawnOptions inside = opts;
    inside.argv = {"ip", "netns", "exec", names_.at((size_t)member)};
    inside.argv.insert(inside.argv.end(), opts.argv.begin(), opts.argv.end());
    auto p = std::make_unique<Subprocess>();
    if (!p->Start(inside, error)) return nullptr;
    procs_.push_back(std::move(p));
    // The pointer stays valid until Cleanup, which the destructor also runs.
    return procs_.back().get();
}

bool NatTopology::Rule(int nat, bool on, const std::vector<std::string> &rule)
{
    // -I puts the rule at the head of FORWARD, ahead of any existing rules. -D removes one copy of
    // the same rule, so on and off must be given identical arguments.
    std::vector<std::string> argv{"iptables", on ? "-I" : "-D", "FORWARD"};
    argv.insert(argv.end(), rule.begin(), rule.end());
    return Exec(names_.at((size_t)nat), argv);
}

bool NatTopology::BlockBetweenNats(bool on)
{
    const std::string other = WanAddr(kNatB);
    // Both directions are matched by NAT B's WAN address: outgoing packets still carry it as
    // destination in FORWARD, before masquerading, and incoming ones carry it as source.
    return Rule(kNatA, on, {"-s", other, "-j", "DROP"}) && Rule(kNatA, on, {"-d", other, "-j", "DROP"});
}

bool NatTopology::BlockUdpToServers(int member, bool on)
{
    // kInternet and kHostA both map to NAT A; every other member maps to NAT B.
    const int nat = member <= kHostA ? kNatA : kNatB;
    return Rule(nat, on, {"-p", "udp", "-d", "198.51.100.0/24", "-j", "DROP"});
}

void NatTopology::Cleanup()
{
    // Processes are killed before the namespaces they run in are deleted.
    for (auto &p : procs_) p->Kill(SIGTERM, 2000);
    procs_.clear();
    for (const auto &n : names_) RunCommand({"ip", "netns", "del", n}, 20000);
    names_.clear();
}

}  // namespace test
}  // namespace cms
