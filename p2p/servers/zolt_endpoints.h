#ifndef ZOLT_ENDPOINTS_H
#define ZOLT_ENDPOINTS_H

// Addresses of the servers the library talks to. They are deployment data:
// the built-in defaults are documentation addresses (192.0.2.0/24), and
// environment variables replace them:
//
//   KESTRIX_MASTER_SERVERS  "ip:port,ip:port,..."  fixed master servers (up to 7)
//   KESTRIX_DETECT_SERVERS  "ip:port,..."          network-detection servers (up to 4)
//   KESTRIX_DIAG_SERVER     "ip:port"              diagnostic endpoint
//
// A missing ":port" takes the list's default port.

#include <netinet/in.h>
#include <stdint.h>

enum {
    ZOLT_MASTER_UDP_PORT = 10240,
    ZOLT_DETECT_TCP_PORT = 80,
    ZOLT_DETECT_SERVERS = 4,
};

// Parses a list into at most `max` addresses; answers the number parsed, or
// -1 when any entry is malformed (nothing usable is then assumed).
int zolt_ParseEndpointList(const char *text, sockaddr_in *out, int max, uint16_t default_port);

int zolt_MasterEndpoints(sockaddr_in *out, int max);
int zolt_DetectEndpoints(sockaddr_in *out, int max);
int zolt_DiagnosticEndpoint(sockaddr_in *out);

#endif
