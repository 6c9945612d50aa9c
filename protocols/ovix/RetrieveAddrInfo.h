#ifndef ZENTOA_RETRIEVE_ADDR_INFO_H
#define ZENTOA_RETRIEVE_ADDR_INFO_H

// Where a device can be reached: its cloud server, its bubble address, its
// addresses on the local network and the relay proxy. Addresses and ports are
// in network byte order. Until the address retrieval service exists this is a
// stand-in whose queries answer "not found" at once.

#include <sys/socket.h>

class RetrieveAddrInfo {
public:
    // 0 found; -1 bad argument; -2 broken; -3 the id is invalid; -4 not found.
    static int GetOvixAddr(const char *id, unsigned *ipv4, unsigned short *port);
    // 0 found; -1 bad argument; -2 broken; -3 found by the local discovery; -4 not found.
    static int GetBubbleAddr(const char *id, unsigned *ipv4, unsigned short *port);
    // 0 found; -1 bad argument; -2 broken; -3 not on the local network.
    static int GetLocalTcpAddr(const char *id, unsigned *ipv4, unsigned short *port);
    static int GetLocalRuxAddr(const char *id, unsigned *ipv4, unsigned short *port);
    // The relay proxy's address once known, else null.
    static struct sockaddr *GetTcptProxy(const char *id);
    // 0; writes neither output.
    static int GetNatType(const char *id, int *own, int *device);
};

#endif
