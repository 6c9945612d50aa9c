// The host's local network information: its interface addresses with the
// P2P port, and the identity words of its client random IDs (MAC head and
// partial MAC). A host without a MAC gets random words.

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "byte_io.h"
#include "pelk_platform.h"
#include "zolt_connect.h"
#include "zolt_punch.h"
#include "zolt_random.h"
#include "zolt_state.h"

namespace {

// Six hexadecimal byte pairs, one separator character between them.
bool parseMac(const char *text, uint8_t mac[6])
{
    // Six pairs plus five separators make 17 characters, e.g. "aa:bb:cc:dd:ee:ff", where pair i
    // starts at offset 3i. The separator characters themselves are never checked.
    if (strlen(text) < 17) return false;
    for (int i = 0; i < 6; ++i) {
        unsigned v;
        char pair[3] = {text[3 * i], text[3 * i + 1], 0};
        if (sscanf(pair, "%2x", &v) != 1) return false;
        mac[i] = (uint8_t)v;
    }
    return true;
}

}  // namespace

void UpdateLocalNetworkInfo(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    std::lock_guard<std::mutex> g(lib.gInfoLock);
    const uint16_t port = lib.gLocalUdpPort.load();
    // Valid information is kept as it is while no port is known yet; any other call rebuilds it
    // from scratch.
    if (lib.gsLocalNetworkInfo.valid && port == 0) return;
    ZoltLocalNetworkInfo &i = lib.gsLocalNetworkInfo;
    // Zeroing leaves valid at 0 and count at 0 when the interface read finds nothing.
    memset(&i, 0, sizeof i);
    PelkNetInterfaceInfo info{};
    int n = pelk_Net_GetInterfaceInfo(&info);
    if (n > 0 && info.count > 0) {
        uint8_t mac[6];
        memcpy(mac, info.mac, 6);
        // A configured MAC text takes the place of the interface's MAC when it parses.
        if (lib.gbMacAddrSet) parseMac(lib.gMacAddr, mac);
        i.valid = 1;
        // At most 4 addresses are kept, the size of local[].
        i.count = info.count < 4 ? info.count : 4;
        for (int k = 0; k < i.count; ++k) {
            i.local[k].sin_family = AF_INET;
            i.local[k].sin_port = htons(port);
            i.local[k].sin_addr.s_addr = info.addr[k];
        }
        i.partial_mac = cms::load_be32(mac + 2);
        // For example, MAC 00:1a:.. gives a mac_head of 0 x 256 + 26 = 26.
        i.mac_head = (uint32_t)mac[0] * 256u + mac[1];
        memcpy(i.macs[0], mac, 6);
    }
    while (i.partial_mac == 0) i.partial_mac = (uint32_t)GenShortRandomID() * 65536u + GenShortRandomID();
    while (i.mac_head == 0) i.mac_head = GenShortRandomID();
}

void UpdateLocalPort(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    std::lock_guard<std::mutex> g(lib.gInfoLock);
    const uint16_t port = htons(lib.gLocalUdpPort.load());
    // Only the port of the stored addresses changes; the addresses and the count stay as they
    // were.
    for (int k = 0; k < lib.gsLocalNetworkInfo.count; ++k) lib.gsLocalNetworkInfo.local[k].sin_port = port;
}

ZoltLocalNetworkInfo zolt_LocalNetwork(void)
{
    std::lock_guard<std::mutex> g(zolt_ClassicLib().gInfoLock);
    // The caller gets a copy taken under the lock.
    return zolt_ClassicLib().gsLocalNetworkInfo;
}

void zolt_LocalIdentityWords(uint32_t *mac_head, uint32_t *partial_mac)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    std::lock_guard<std::mutex> g(lib.gInfoLock);
    if (lib.gsLocalNetworkInfo.mac_head == 0) {
        // Before the first initialisation read the interfaces.
        lib.gInfoLock.unlock();
        UpdateLocalNetworkInfo();
        lib.gInfoLock.lock();
    }
    if (mac_head) *mac_head = lib.gsLocalNetworkInfo.mac_head;
    if (partial_mac) *partial_mac = lib.gsLocalNetworkInfo.partial_mac;
}
