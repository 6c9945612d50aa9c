#ifndef KX_LAN_PEERS_H
#define KX_LAN_PEERS_H

// Devices (kx_device) and clients (kx_client) as processes of their own in
// test namespaces on one local network.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns_processes.h"
#include "wait.h"

namespace kxlan {

class Harness : public cms::test::NsProcesses {
public:
    explicit Harness(int namespaces) : NsProcesses(namespaces) {}

    // Starts a device and waits until it answers.
    void Device(int member, const std::string &name, std::vector<std::string> args)
    {
        args.insert(args.begin(), KX_DEVICE_PATH);
        ASSERT_NE(Start(member, name, args), nullptr);
        ASSERT_TRUE(WaitLine(name, "READY")) << Read(name);
    }

    // Runs a client to its end and answers its output.
    std::string Client(int member, const std::string &name, std::vector<std::string> args, int timeout_ms = 40000)
    {
        args.insert(args.begin(), KX_CLIENT_PATH);
        cms::test::Subprocess *p = Start(member, name, args);
        if (!p) return "";
        EXPECT_TRUE(p->Wait(timeout_ms)) << name << " did not end";
        return Read(name);
    }
};

}  // namespace kxlan

#endif
