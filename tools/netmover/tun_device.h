#ifndef NETMOVER_TUN_DEVICE_H
#define NETMOVER_TUN_DEVICE_H

#include <string>

namespace netmover {

// Creates a TUN device (IP packets, no packet-info header) named dev inside
// the network namespace ns (a name under /var/run/netns), gives it the
// address "a.b.c.d/len", the MTU and brings it up. Answers the non-blocking
// descriptor, or -1 with a message. The caller's namespace is restored.
int OpenTunIn(const std::string &ns, const std::string &dev, const std::string &cidr, int mtu, std::string *error);

}  // namespace netmover

#endif
