// Identity words of this host for client random IDs: the MAC head (bytes 0
// and 1 of the first interface's MAC) and the partial MAC (bytes 2 to 5).
// A host without a MAC gets random words.

#include <pthread.h>

#include "byte_io.h"
#include "pelk_platform.h"
#include "zolt_connect.h"
#include "zolt_random.h"

namespace {

pthread_once_t gOnce = PTHREAD_ONCE_INIT;
uint32_t gMacHead = 0;
uint32_t gPartialMac = 0;

void load() {
    PelkNetInterfaceInfo info{};
    if (pelk_Net_GetInterfaceInfo(&info) > 0) {
        gMacHead = (uint32_t)info.mac[0] * 256u + info.mac[1];
        gPartialMac = cms::load_be32(info.mac + 2);
    }
    while (gPartialMac == 0) gPartialMac = (uint32_t)GenShortRandomID() * 65536u + GenShortRandomID();
    while (gMacHead == 0) gMacHead = GenShortRandomID();
}

}  // namespace

void zolt_LocalIdentityWords(uint32_t *mac_head, uint32_t *partial_mac) {
    pthread_once(&gOnce, load);
    if (mac_head) *mac_head = gMacHead;
    if (partial_mac) *partial_mac = gPartialMac;
}
