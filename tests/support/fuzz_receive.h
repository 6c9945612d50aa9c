#ifndef CMS_FUZZ_RECEIVE_H
#define CMS_FUZZ_RECEIVE_H

// The frame of a libFuzzer target for a library's receive path. An input
// is one datagram from one of four senders the target names:
//
//   byte 0     sender (low two bits)
//   bytes 1-2  sender port (big-endian)
//   bytes 3-   header and payload; the frame writes the magic, the length
//              and the "sent" flag bit, so that inputs reach the handlers
//
// A fuzzed message makes a library send to whatever addresses it names, so
// the target runs in a network namespace of its own with only loopback up
// (root): every other destination is unreachable. The library is made anew
// now and then, as the sessions the inputs made fill its tables.

#include <net/if.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace cms {
namespace fuzz {

struct ReceiveTarget {
    size_t max_message;
    void (*start)();  // a running library, logged in as a device
    void (*stop)();
    // Well-formed messages to start from, as (sender, message) inputs.
    void (*seeds)(std::vector<std::pair<uint8_t, std::vector<uint8_t>>> *out);
    // The message from sender k at `port` (host order), through the receive path.
    void (*feed)(int sender, uint16_t port, std::vector<uint8_t> &msg);
};

const unsigned kInputsPerLibrary = 50000;
const uint16_t kSeedPort = 10240;

inline void EnterPrivateNet()
{
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET) (a fuzz target runs as root)");
        exit(1);
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r;
    memset(&r, 0, sizeof r);
    strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &r) != 0 || (r.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &r)) != 0) {
        perror("loopback up");
        exit(1);
    }
    close(fd);
}

// LLVMFuzzerInitialize: the namespace, the seeds (into the directory
// CMS_FUZZ_SEEDS names, when set) and the library, stopped at exit.
inline int Initialize(const ReceiveTarget &t)
{
    EnterPrivateNet();
    if (const char *dir = getenv("CMS_FUZZ_SEEDS")) {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> seeds;
        t.seeds(&seeds);
        for (size_t i = 0; i < seeds.size(); ++i) {
            std::vector<uint8_t> in{seeds[i].first, (uint8_t)(kSeedPort >> 8), (uint8_t)(kSeedPort & 0xFF)};
            in.insert(in.end(), seeds[i].second.begin(), seeds[i].second.end());
            FILE *f = fopen((std::string(dir) + "/seed" + std::to_string(i)).c_str(), "wb");
            if (!f) continue;
            fwrite(in.data(), 1, in.size(), f);
            fclose(f);
        }
    }
    t.start();
    // libFuzzer ends a timed run with exit(): the library stops first, so
    // that its threads never meet the objects exit destroys.
    atexit(t.stop);
    return 0;
}

// LLVMFuzzerTestOneInput.
inline int TestOneInput(const ReceiveTarget &t, const uint8_t *data, size_t size)
{
    static unsigned inputs = 0;
    if (++inputs % kInputsPerLibrary == 0) {
        t.stop();
        t.start();
    }
    if (size < 3 + 16 || size > 3 + t.max_message) return 0;
    std::vector<uint8_t> m(data + 3, data + size);
    const size_t len = m.size() - 16;
    m[0] = 0x04;
    m[1] = 0x02;
    m[3] |= 0x02;
    m[4] = (uint8_t)len;
    m[5] = (uint8_t)(len >> 8);
    t.feed(data[0] & 3, (uint16_t)(data[1] << 8 | data[2]), m);
    return 0;
}

}  // namespace fuzz
}  // namespace cms

#endif
