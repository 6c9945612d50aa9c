/*
 * OpenTunIn moves the calling thread into a named network namespace, creates a TUN device there
 * without a packet-info header, and gives it an IPv4 address, netmask and MTU. It brings the
 * device up and then moves the thread back. The returned non-blocking descriptor stays bound to
 * the device, so packets can be read and written from the starting namespace. On failure it
 * returns -1 with a message in *error.
 */
#include "tun_device.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netmover {

namespace {

std::string sysError(const std::string &what) { return what + ": " + strerror(errno); }

bool configure(const std::string &dev, const std::string &cidr, int mtu, std::string *error)
{
    size_t slash = cidr.find('/');
    std::string ip = cidr.substr(0, slash);
    // Without a slash the prefix is 32. atoi returns 0 on junk, which the range check rejects.
    int prefix = slash == std::string::npos ? 32 : atoi(cidr.c_str() + slash + 1);
    in_addr addr;
    if (inet_pton(AF_INET, ip.c_str(), &addr) != 1 || prefix < 1 || prefix > 32) {
        *error = "bad address " + cidr;
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = sysError("socket");
        return false;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr = addr;
    bool ok = ioctl(s, SIOCSIFADDR, &ifr) == 0;
    if (ok) {
        // Example: prefix 24 gives ~((1 << 8) - 1) = 0xFFFFFF00, which is 255.255.255.0.
        sin->sin_addr.s_addr = htonl(prefix == 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1));
        ok = ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
    }
    if (ok) {
        ifr.ifr_mtu = mtu;
        ok = ioctl(s, SIOCSIFMTU, &ifr) == 0;
    }
    // The flags are read first, so adding IFF_UP and IFF_RUNNING keeps the flags already set.
    if (ok) ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) *error = sysError("configuring " + dev);
    close(s);
    return ok;
}

}  // namespace

int OpenTunIn(const std::string &ns, const std::string &dev, const std::string &cidr, int mtu, std::string *error)
{
    // The starting namespace is opened before leaving it, because setns needs a descriptor to come
    // back.
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string path = "/var/run/netns/" + ns;
    int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || target < 0) {
        *error = sysError("opening " + (home < 0 ? std::string("/proc/self/ns/net") : path));
        if (home >= 0) close(home);
        if (target >= 0) close(target);
        return -1;
    }
    int fd = -1;
    if (setns(target, CLONE_NEWNET) != 0) {
        *error = sysError("entering namespace " + ns);
    } else {
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        // With IFF_NO_PI, each read or write is a bare IP packet.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
        if (fd < 0) {
            *error = sysError("/dev/net/tun");
        } else if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
            *error = sysError("creating " + dev);
            close(fd);
            fd = -1;
        } else if (!configure(dev, cidr, mtu, error)) {
            close(fd);
            fd = -1;
        }
        // The return is tried even after a failure. If it fails, a device already opened is closed
        // and the error replaced.
        if (setns(home, CLONE_NEWNET) != 0 && fd >= 0) {
            *error = sysError("returning to the first namespace");
            close(fd);
            fd = -1;
        }
    }
    close(home);
    close(target);
    return fd;
}

}  // namespace netmover
