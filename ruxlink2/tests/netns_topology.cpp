/*
 * Builds a row of one-member network namespace groups and joins them with veth pairs. Every
 * failure ends up in the single error string that ok() reads. Construction stops at the first
 * group that fails, and Link stops at its first failing step.
 */
#include "netns_topology.h"

#include "subprocess.h"

namespace rux2test {

Topology::Topology(int count)
{
    // Stops at the first failing group, so groups_ may hold fewer than count members, and error_
    // keeps that group's message.
    for (int i = 0; i < count && error_.empty(); ++i) {
        groups_.emplace_back(new cms::test::NetnsGroup(1));
        if (!groups_.back()->ok()) error_ = groups_.back()->error();
    }
}

bool Topology::Link(int a, const std::string &ifa, const std::string &addrA, int b, const std::string &ifb,
                    const std::string &addrB)
{
    std::string out;
    if (cms::test::RunCommand(
            {"ip", "-n", Name(a), "link", "add", ifa, "type", "veth", "peer", "name", ifb, "netns", Name(b)}, 20000,
            &out) != 0) {
        error_ = "veth " + ifa + "/" + ifb + ": " + out;
        return false;
    }
    // The four steps run in order and stop at the first failure, whose command Run has already
    // written into error_.
    return Run(a, {"ip", "addr", "add", addrA, "dev", ifa}) && Run(a, {"ip", "link", "set", ifa, "up"}) &&
           Run(b, {"ip", "addr", "add", addrB, "dev", ifb}) && Run(b, {"ip", "link", "set", ifb, "up"});
}

bool Topology::Run(int i, const std::vector<std::string> &argv)
{
    std::string out;
    if (Group(i).Run(0, argv, &out) == 0) return true;
    // Replaces any earlier error with the failing argv joined by spaces, followed by the command's
    // output.
    error_ = "";
    for (const auto &a : argv) error_ += a + " ";
    error_ += ": " + out;
    return false;
}

}  // namespace rux2test
