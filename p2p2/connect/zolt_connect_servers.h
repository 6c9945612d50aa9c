#ifndef ZOLT_CONNECT_SERVERS_H
#define ZOLT_CONNECT_SERVERS_H

// A connect's bookkeeping on the device's server entries (relay answers,
// relay success, device status and protocol version per server), and what
// a client tells the servers of its connect: the report to the newer
// servers, the success message to the older ones. Under gSessionLock.

#include <netinet/in.h>
#include <stdint.h>

struct ZoltSessionServer;
namespace p2pconn {
struct Engine;
}

void SendConnectResult(int sid, int result, uint8_t mode, const char *relay_host, uint16_t relay_port, int tcp);
// The success message (0x801) of record `sid`'s connect, to the server of
// an older protocol that found the device (or over the TCP relay of one);
// nothing for newer servers, which take the report.
void SendConnectSuccess(int sid);
void _UpdateUdpServerRelayRequestRStatus(int sid, const char *host, uint16_t port_n, int result);
void _UpdateTcpServerRelayRequestRStatus(int sid, const char *host, uint16_t port_n, int result);
void _UpdateUdpServerRelaySuccessStatus(int sid, const char *host, uint16_t port_n);
void _UpdateTcpServerRelaySuccessStatus(int sid, const char *host, uint16_t port_n);
void _UpdateServerProtocolVersion(int sid, int kind, const char *host, uint16_t port_n, uint8_t version);
void _UpdateDeviceStatus(int sid, const char *host, uint16_t port_n, uint16_t type);
// Server entries come as arrays of ZOLT_SESSION_SERVERS. The connect opened
// TCP connection `fd` to one of the device's servers: the entry at the
// engine's index for it takes the TCP address, so the server's word over
// that connection is filed there.
void zolt_NoteServerTcp(ZoltSessionServer *entries, const p2pconn::Engine &e, int fd, const sockaddr_in &to);
// A server's word on the device (-19 not logged in, -64 asleep, -1 other)
// onto the entry whose UDP or TCP address is host:port; false when none is.
bool zolt_FileDeviceStatus(ZoltSessionServer *entries, const char *host, uint16_t port_n, uint16_t type);
// The device is asleep by the words on the entries with a port:
// `since_first_ms` is the time since the connect's first word. One word
// waits more than `ms` for the others; all of them saying so need not wait.
bool zolt_ServersSayAsleep(const ZoltSessionServer *entries, uint64_t since_first_ms, uint32_t ms);
// The same over the server entries of record `sid` (session lock held).
bool isDeviceSleep(int sid, uint32_t ms);

#endif
