#ifndef CMS_TEST_RAW_UDP_H
#define CMS_TEST_RAW_UDP_H

// UDP datagrams written as whole frames on an interface of the calling
// thread's network namespace (a packet socket: root), with any source at
// all: one no socket could send from, as a router would deliver it (a
// subnet's broadcast address, an IPv6 packet naming an IPv4-mapped source).
// On loopback the kernel takes such a frame as arrived on that interface.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace cms {
namespace test {

class RawUdp {
public:
    explicit RawUdp(const char *ifname = "lo");
    ~RawUdp();
    RawUdp(const RawUdp &) = delete;
    RawUdp &operator=(const RawUdp &) = delete;

    bool ok() const { return fd_ >= 0; }
    // From `from`:`from_port` to `to`:`to_port`, both dotted IPv4 or both
    // IPv6 text; false when the text is no address or the frame was not sent.
    bool Send(const std::string &from, uint16_t from_port, const std::string &to, uint16_t to_port, const uint8_t *data,
              size_t size);
    // `count` datagrams, the i-th kinds[i % kinds.size()], from `from` (ports
    // from_port up, 64 of them in turn) to `to`:`to_port`, in batches: after
    // each, until `taken` (how many the receiver has handled so far) says
    // every one sent was handled, so that no socket buffer overflows. False
    // when a frame did not go, or the receiver fell behind for timeout_ms.
    bool Flood(const std::string &from, uint16_t from_port, const std::string &to, uint16_t to_port,
               const std::vector<std::vector<uint8_t>> &kinds, int count, const std::function<uint64_t()> &taken,
               int timeout_ms = 60000);

private:
    int fd_ = -1;
    int ifindex_ = 0;
};

}  // namespace test
}  // namespace cms

#endif
