#ifndef ZENTOA_OVIX_MESSAGE_H
#define ZENTOA_OVIX_MESSAGE_H

// Cloud XML messages: one UDP datagram, XML text without declaration and
// without a terminating zero.
//
//   <ovix ver="1.0"><head><cmd>N</cmd><tick>T</tick></head> body... </ovix>
//
// Elements are found by name anywhere in the document (first match,
// depth-first); every value is decimal or a dotted quad.
//
//   cmd    direction        body read or written
//   20101  client → cloud   id, random                 hole-punch request
//   21101  cloud → client   tick clientid dvrip dvrport transfer
//   21102  cloud → client   random                     device ready to punch
//   31101  client → device  random                     punch
//   30101  device → client  random                     punch from the device
//   20011  client → cloud   id, channelname            relay request
//   21011  cloud → client   tick dvrip dvrport turnserver(a.b.c.d:port) transfer
//   21012  cloud → client   -                          ready signal
//   21100  cloud → client   errcmd ecode tick          error answer
//   20003  client → cloud   id                         who serves this id?
//   21003  cloud → client   time                       registration time
//   80001  client → gateway id                         which cloud server?
//   81001  gateway → client ip | errinfo
//   80002  client → gateway id ip                      report of the server found
//   20004-20006 client → cloud  id session [result]    connection reports

#include <stddef.h>
#include <stdint.h>

namespace zentoa {

enum OvixCmd {
    kOvixStatsStart = 20004,
    kOvixStatsResult = 20005,
    kOvixStatsClose = 20006,
    kOvixWhoServes = 20003,
    kOvixWhoServesAnswer = 21003,
    kOvixTurnReq = 20011,
    kOvixTurnAnswer = 21011,
    kOvixReady = 21012,
    kOvixHoleReq = 20101,
    kOvixHoleAnswer = 21101,
    kOvixHoleReady = 21102,
    kOvixError = 21100,
    kOvixPunchFromDevice = 30101,
    kOvixPunch = 31101,
    kOvixGwQuery = 80001,
    kOvixGwAnswer = 81001,
    kOvixGwReport = 80002,
};

// Everything the client reads from a received message. Absent numbers take
// the defaults named; addresses are network order, ports host order.
struct OvixMessage {
    int cmd = 0;              // first head/cmd, 0 when absent
    bool hasTick = false;     //
    uint32_t tick = 0;        // 0 when absent
    bool hasRandom = false;   //
    uint32_t random = 0;      //
    int clientId = 123;       // clientid
    uint32_t dvrIPv4 = 0;     // dvrip, only a dotted quad
    uint16_t dvrPort = 0;     // dvrport
    int transfer = 0;         // transfer method number
    uint32_t turnIPv4 = 0;    // turnserver's address part
    uint16_t turnPort = 0;    // turnserver's port part
    int errCmd = 0;           // errcmd
    int errCode = 0;          // ecode
    bool hasTime = false;     //
    long time = 0;            // time (21003)
    uint32_t ipIPv4 = 0;      // ip (81001), only a dotted quad
    bool hasErrInfo = false;  // errinfo (81001)
    char errInfo[64] = {};    // its text, cut
};

// True when the datagram may be a cloud message (it begins with "<ovix").
bool OvixLooksLike(const void *data, size_t size);
// Parses a received datagram; 0, or -1 when it is not well-formed XML
// beginning with "<ovix". Reads exactly size bytes.
int OvixDecode(const void *data, size_t size, OvixMessage &m);

// Requests; each answers the text length (no zero counted, one written after
// it) or -1 when the buffer is too small.
int OvixEncodeHoleReq(char *buf, size_t size, const char *taskId, const char *deviceId);
int OvixEncodePunch(char *buf, size_t size, const char *taskId);
int OvixEncodeTurnReq(char *buf, size_t size, const char *taskId, const char *deviceId, const char *channel);
int OvixEncodeGwQuery(char *buf, size_t size, unsigned long tick, const char *deviceId);
int OvixEncodeWhoServes(char *buf, size_t size, unsigned long tick, const char *deviceId);
int OvixEncodeGwReport(char *buf, size_t size, unsigned long tick, const char *deviceId, const char *ipText);
// A connection report of kind 0 (start), 1 (result) or 2 (close); -1 for
// another kind.
int OvixEncodeReport(char *buf, size_t size, int kind, const char *tick, const char *deviceId, const char *session,
                     const char *result);

// Printable copy of received bytes for a log line: at most max bytes, control
// and non-ASCII bytes as \xNN, always terminated.
void OvixLogText(const void *data, size_t size, char *out, size_t outSize, size_t max = 96);

}  // namespace zentoa

#endif
