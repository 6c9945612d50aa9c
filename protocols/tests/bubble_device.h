#ifndef ZT_BUBBLE_DEVICE_H
#define ZT_BUBBLE_DEVICE_H

// The simulated bubble device on an ephemeral loopback port.

#include <string>
#include <vector>

#include "peer_process.h"

namespace zt {

struct BubbleDevice {
    explicit BubbleDevice(std::vector<std::string> extra)
    {
        std::vector<std::string> argv = {BUBBLEDEV_PATH, "--port", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ok = peer.Start(argv);
    }
    ~BubbleDevice() { peer.Stop(); }
    PeerProcess peer;
    bool ok = false;
};

}  // namespace zt

#endif
