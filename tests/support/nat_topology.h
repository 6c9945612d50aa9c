#ifndef CMS_TEST_NAT_TOPOLOGY_H
#define CMS_TEST_NAT_TOPOLOGY_H

// A small internet in throw-away namespaces: an "internet" namespace that
// holds the servers on documentation addresses (198.51.100.0/24) and a
// bridge, two NAT routers on 203.0.113.0/24 that masquerade for a host each
// behind them, and the two hosts (10.1.0.2 behind NAT A, 10.2.0.2 behind
// NAT B). Every address exists only inside these namespaces; the destructor
// kills what was spawned and deletes them all, also after a failed set-up.
//
//      host A ── NAT A (203.0.113.10) ─┐
//                                      ├── internet (br0: 203.0.113.1,
//      host B ── NAT B (203.0.113.20) ─┘    servers 198.51.100.10 ...)

#include <memory>
#include <string>
#include <vector>

#include "ns_processes.h"
#include "subprocess.h"

namespace cms {
namespace test {

enum class NatKind {
    kPortPreserving,  // MASQUERADE: the public port follows the private one
    kSymmetric,       // MASQUERADE --random-fully: a new port per destination
    kSymmetricSmall,  // the same within 40000-40999 (a small pool, as CGNs have)
};

class NatTopology {
public:
    enum Member { kInternet = 0, kNatA = 1, kHostA = 2, kNatB = 3, kHostB = 4 };

    // `servers` addresses 198.51.100.10, .11, ... on the internet namespace.
    NatTopology(NatKind a, NatKind b, int servers = 2);
    ~NatTopology();
    NatTopology(const NatTopology &) = delete;
    NatTopology &operator=(const NatTopology &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &Name(int member) const { return names_.at((size_t)member); }

    static std::string ServerAddr(int i) { return "198.51.100." + std::to_string(10 + i); }
    static std::string WanAddr(int member) { return member <= kHostA ? "203.0.113.10" : "203.0.113.20"; }
    static std::string HostAddr(int member) { return member <= kHostA ? "10.1.0.2" : "10.2.0.2"; }

    int Run(int member, const std::vector<std::string> &argv, std::string *output = nullptr, int timeout_ms = 20000);
    Subprocess *Spawn(int member, const SpawnOptions &opts, std::string *error = nullptr);

    // NAT A drops every datagram between the two NATs (hole punching fails).
    bool BlockBetweenNats(bool on);
    // The NAT of `member`'s side drops UDP to the servers (TCP still goes).
    bool BlockUdpToServers(int member, bool on);

private:
    bool Ip(const std::string &ns, const std::vector<std::string> &args);
    bool Exec(const std::string &ns, const std::vector<std::string> &argv);
    bool Rule(int nat, bool on, const std::vector<std::string> &rule);
    void Cleanup();

    std::vector<std::string> names_;
    std::vector<std::unique_ptr<Subprocess>> procs_;
    std::string error_;
};

// Named processes of a test in a NAT topology.
class NatProcesses : public ProcessSet {
public:
    NatProcesses(NatKind a, NatKind b, int servers = 2) : topo_(a, b, servers) {}
    NatTopology &topo() { return topo_; }

protected:
    Subprocess *SpawnIn(int member, const SpawnOptions &opts, std::string *error) override
    {
        return topo_.Spawn(member, opts, error);
    }

private:
    NatTopology topo_;
};

}  // namespace test
}  // namespace cms

#endif
