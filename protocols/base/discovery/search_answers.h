#ifndef ZENTOA_SEARCH_ANSWERS_H
#define ZENTOA_SEARCH_ANSWERS_H

// The texts of the local-network device search, apart from sockets.
//
// Recorders are asked with the 9 bytes "SEARCHDEV" (UDP broadcast to port
// 9013) and answer with "&"-separated fields, each a key directly followed by
// its value, in any letter case, e.g.
//   QVIP10.0.0.9&ID0123456789&PORT8000&HTTP80&CH16&MODELNVR16
// Cameras are asked on 239.255.255.250 port 8002 with
//   SEARCH * HDS/1.0\r\nCSeq:1\r\nClient-ID:<id>\r\nAccept-Type:text/HDP\r\nContent-Length:0\r\n\r\n
// and answer "HDS/1.0 200 OK" with the Client-ID and lines "Key=value\r\n".
// Keys count only at the start of a field (recorders) or a line (cameras),
// so a value that contains a key's letters is never read as that key.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

namespace zentoa {

struct DvrSearchInfo {
    char address[32];  // QVIP
    char id[32];
    char model[32];
    int16_t httpPort;
    int16_t port;
    uint32_t channelCount;
};

struct HiChipSearchItem {
    char deviceName[32];
    char deviceModel[32];
    char ovixId[32];
    char ip[32];
    char mask[32];
    char gateway[32];
    char httpPort[16];
    char channelCnt[16];
    char mac[32];
    char deviceId[64];
    char nonce[128];
};

static_assert(sizeof(HiChipSearchItem) == 448, "camera answer record is 448 bytes");

extern const char kDvrSearchRequest[];  // "SEARCHDEV", sent without a terminator
const unsigned short kDvrSearchPort = 9013;
extern const char kIpcSearchGroup[];  // "239.255.255.250"
const unsigned short kIpcSearchPort = 8002;

// Parses a terminated recorder answer of `length` bytes, upper-casing it in
// place. False when it has no QVIP field or QVIP is not `from`.
bool ParseDvrAnswer(char *text, size_t length, const struct in_addr &from, DvrSearchInfo *out);

// The camera search request for a Client-ID; its length, or -1 when it does not fit.
int BuildIpcSearchRequest(char *buf, size_t size, const char *clientId);
// True when a terminated datagram is a camera's answer to that Client-ID.
bool IsIpcAnswerFor(const char *text, const char *clientId);
void ParseIpcAnswer(const char *text, HiChipSearchItem *out);

}  // namespace zentoa

#endif
