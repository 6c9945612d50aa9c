// A device of the second-generation library on the local network, for the
// search tests: it answers searches on the search port with its UID and
// name, through the library's own packet handler.
//
//   zt2_lan_device <uid> <name> <lifetime ms> [virtual port 0..3]
//
// Prints "READY <P2P port>" once it listens, "EXIT" at the end.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "zentoa_p2p.h"
#include "zolt_lan_search.h"
#include "zt2_test_hooks.h"

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s <uid> <name> <lifetime ms> [virtual port]\n", argv[0]);
        return 2;
    }
    if (argc > 4 && ZOLT_Setup_Device_Search_VirtualPort((unsigned)atoi(argv[4])) != 0) return 2;
    if (ZOLT_Initialize2(0) != 0) return 1;
    zt2_test_SetOwnUid(argv[1]);
    zt2_test_SetDeviceName(argv[2]);
    const unsigned port = zt2_test_LocalPort();
    if (port == 0 || ZOLT_OpenUDP_LANSocket() != 0) return 1;
    printf("READY %u\n", port);
    fflush(stdout);
    const long lifetime = atol(argv[3]);
    for (long waited = 0; waited < lifetime; waited += 50) usleep(50 * 1000);
    ZOLT_DeInitialize();
    printf("EXIT\n");
    return 0;
}
