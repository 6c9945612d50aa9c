/*
 * NatLab wires a client, router and server namespace with veth pairs, then the router's rules
 * select which NAT behaviour the client sits behind. Build first checks that all three namespace
 * groups were created, then assembles one ordered list of ip, nft and iptables commands, runs it,
 * stopping at the first failure, and finally starts stund and polls until it listens. Tests then
 * run the client inside Client() and point it at Server().
 */
#ifndef ZT_NAT_LAB_H
#define ZT_NAT_LAB_H

// A client, a router and a STUN server (Debian's stund) in three fresh
// network namespaces:
//
//   client 10.210.1.2/24 --- 10.210.1.1 router 10.210.2.1 --- 10.210.2.10 and .11 server
//
// The router forwards between them; its iptables rules make the NAT kind.
// The server sees a static-NAT client at 10.210.2.50.

#include <unistd.h>

#include <string>
#include <vector>

#include "netns.h"
#include "subprocess.h"

namespace zt {

class NatLab {
public:
    enum Kind {
        kMasquerade,         // port restricted
        kMasqueradeRandom,   // symmetric
        kStaticNat,          // full cone
        kStaticNatFiltered,  // restricted: a port takes datagrams only from addresses it sent to
        kRouted,             // no NAT
    };

    // error must not be null; on failure it holds the failing command line and its output, or the
    // namespace errors.
    bool Build(Kind kind, std::string *error)
    {
        if (!cli_.ok() || !rtr_.ok() || !srv_.ok()) {
            *error = cli_.error() + rtr_.error() + srv_.error();
            return false;
        }
        // Each group was built with one namespace, so index 0 is its only name.
        const std::string &c = cli_.Name(0), &r = rtr_.Name(0), &s = srv_.Name(0);
        std::vector<std::vector<std::string>> steps = {
            {"ip", "-n", c, "link", "add", "eth0", "type", "veth", "peer", "name", "in0", "netns", r},
            {"ip", "-n", s, "link", "add", "eth0", "type", "veth", "peer", "name", "out0", "netns", r},
            {"ip", "-n", c, "addr", "add", "10.210.1.2/24", "dev", "eth0"},
            {"ip", "-n", c, "link", "set", "eth0", "up"},
            {"ip", "-n", c, "route", "add", "default", "via", "10.210.1.1"},
            {"ip", "-n", r, "addr", "add", "10.210.1.1/24", "dev", "in0"},
            {"ip", "-n", r, "addr", "add", "10.210.2.1/24", "dev", "out0"},
            {"ip", "-n", r, "link", "set", "in0", "up"},
            {"ip", "-n", r, "link", "set", "out0", "up"},
            {"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
            {"ip", "-n", s, "addr", "add", "10.210.2.10/24", "dev", "eth0"},
            {"ip", "-n", s, "addr", "add", "10.210.2.11/24", "dev", "eth0"},
            {"ip", "-n", s, "link", "set", "eth0", "up"},
            {"ip", "-n", s, "route", "add", "10.210.1.0/24", "via", "10.210.2.1"},
        };
        // NAT rules are appended after all interface steps, so iptables only runs once in0 and
        // out0 exist.
        std::vector<std::vector<std::string>> nat;
        // Address-restricted filtering per mapping: a (remote address, client
        // port) pair is let in once that port has sent to that address.
        std::vector<std::vector<std::string>> filter = {
            {"add", "table", "inet", "lab"},
            {"add", "chain", "inet", "lab", "gate", "{ type filter hook forward priority 0; policy accept; }"},
            {"add", "set", "inet", "lab", "sent", "{ type ipv4_addr . inet_service; flags dynamic; timeout 10m; }"},
            {"add", "rule", "inet", "lab", "gate", "ip", "saddr", "10.210.1.2", "update", "@sent",
             "{ ip daddr . udp sport }"},
            {"add", "rule", "inet", "lab", "gate", "ip", "daddr", "10.210.1.2", "ip", "saddr", ".", "udp", "dport",
             "@sent", "accept"},
            {"add", "rule", "inet", "lab", "gate", "ip", "daddr", "10.210.1.2", "drop"},
        };
        switch (kind) {
        case kMasquerade: nat = {{"-t", "nat", "-A", "POSTROUTING", "-o", "out0", "-j", "MASQUERADE"}}; break;
        case kMasqueradeRandom:
            nat = {{"-t", "nat", "-A", "POSTROUTING", "-o", "out0", "-j", "MASQUERADE", "--random-fully"}};
            break;
        case kStaticNatFiltered:
            // The nft table is created before the static NAT rules that follow. The forward hook
            // sees inbound packets after DNAT and outbound ones before SNAT, which is why the
            // rules match the client's real address 10.210.1.2.
            for (auto &f : filter) {
                std::vector<std::string> step = {"ip", "netns", "exec", r, "nft"};
                step.insert(step.end(), f.begin(), f.end());
                steps.push_back(step);
            }
            [[fallthrough]];  // the same static translation
        case kStaticNat:
            steps.push_back({"ip", "-n", r, "addr", "add", "10.210.2.50/32", "dev", "out0"});
            // One-to-one SNAT and DNAT keep ports, so any outside host can reach a client port
            // once it is in use.
            nat.push_back({"-t", "nat", "-A", "POSTROUTING", "-s", "10.210.1.2", "-o", "out0", "-j", "SNAT",
                           "--to-source", "10.210.2.50"});
            nat.push_back(
                {"-t", "nat", "-A", "PREROUTING", "-d", "10.210.2.50", "-j", "DNAT", "--to-destination", "10.210.1.2"});
            break;
        case kRouted: break;
        }
        for (auto &rule : nat) {
            std::vector<std::string> step = {"ip", "netns", "exec", r, "iptables"};
            step.insert(step.end(), rule.begin(), rule.end());
            steps.push_back(step);
        }
        for (const auto &step : steps) {
            std::string out;
            if (cms::test::RunCommand(step, cms::test::kCommandLimitMs, &out) != 0) {
                *error = step[0];
                for (size_t i = 1; i < step.size(); ++i) *error += " " + step[i];
                *error += ": " + out;
                return false;
            }
        }
        return startServer(error);
    }

    const std::string &Client() const { return cli_.Name(0); }
    static std::string Server() { return "10.210.2.10"; }

private:
    // Both streams go to one file so a start failure shows stund's whole output.
    bool startServer(std::string *error)
    {
        cms::test::SpawnOptions opts;
        opts.argv = {"stund", "-h", "10.210.2.10", "-a", "10.210.2.11"};
        opts.stdout_path = dir_.File("stund.out");
        opts.stderr_path = dir_.File("stund.out");
        if (srv_.Spawn(0, opts, error) == nullptr) return false;
        // Listening on both addresses and both ports.
        for (int i = 0; i < 500; ++i) {
            std::string out;
            srv_.Run(0, {"ss", "-ulnH"}, &out);
            size_t n = 0;
            for (size_t at = out.find("10.210.2.1"); at != std::string::npos; at = out.find("10.210.2.1", at + 1)) ++n;
            if (n >= 4) return true;
            usleep(10 * 1000);
        }
        *error = "stund did not start: " + cms::test::ReadFile(dir_.File("stund.out"));
        return false;
    }

    cms::test::TempDir dir_;  // outlives the server that writes into it
    // Members are destroyed in reverse order, so the namespaces and the server process in them go
    // before dir_.
    cms::test::NetnsGroup cli_{1};
    cms::test::NetnsGroup rtr_{1};
    cms::test::NetnsGroup srv_{1};
};

}  // namespace zt

#endif
