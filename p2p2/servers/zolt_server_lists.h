#ifndef ZOLT_SERVER_LISTS_H
#define ZOLT_SERVER_LISTS_H

// This library's side of the servers engine (p2p/engines/servers): the
// device-information table and the VPG server lists that the masters'
// answers fill, in the library's address forms, and the bookkeeping the
// packet handler does on them (the WAN address each server saw for this
// host and each server's protocol version).

#include <netinet/in.h>
#include <stdint.h>

#include "servers_engine.h"
#include "zolt_address.h"

enum { ZOLT_DEVICE_INFOS = 64, ZOLT_VPG_LISTS = 32, ZOLT_DEVICE_RECORD = 84 };

// This library's traits of the servers engine (its record:
// zolt2_Lib().servers, under gDeviceInfoLock and gVPGServerListLock).
const p2pservers::Traits &zolt2_ServersTraits(void);
// An address text (IPv4, IPv6, IPv4-mapped) and port as the engine keeps it.
bool zolt2_ServerAddr(const char *host, uint16_t port_n, p2pservers::Addr *out);

// Frees every list's arrays and clears the tables.
void zolt_ClearServerLists(void);

// -1 when the server is in no list; 1 first address seen (stored); 0 the
// same address and port; 2 the same address with another port (the
// server's change count goes up and is written to *count); 3 another
// address (stored). The first matching server decides.
int _CheckDeviceWANAddr(const char *host, uint16_t port_n, const uint8_t *seen_block, int *count);
// The first server of each list with this address and port takes the version.
void ZOLT_Update_Server_ProtoVer(const char *host, uint16_t port_n, uint8_t version);
// The VPG ids the device-information table holds for a UID (zero when none).
void zolt_DeviceInfoIds(const char *uid, uint16_t ids[3]);
// Sets the VPG ids held for a UID to -1 (the device's list is to be asked again).
void zolt_ForgetDeviceInfo(const char *uid);
// The port of the first listed server with this address (any port), or 0.
uint16_t zolt_ServerListPort(const char *host);
// The port of the first listed IPv4 server that is not `other` (address and
// port); false when there is none.
bool zolt_OtherServerPort(const sockaddr_in &other, uint16_t *port_n);

// Index of the device record of a UID (-1 none), of the list with these
// ids and at least one server (-1 none).
int __Search_DeviceInfo(const char *uid);
int __Search_VPGServerList(uint16_t a, uint16_t b, uint16_t c);
int _SearchServerListIndex(const char *uid);
// The servers of list `index` that have a port, as text and port: the
// number written (at most max).
struct ZoltServerTarget {
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;  // network order
};
int zolt_ServerTargets(int index, ZoltServerTarget *out, int max);
// Drops the list of the device's own UID.
void CleanDeviceVPG(void);

// What the servers send: a device record (84 bytes) and its servers (16
// bytes each) into the tables; the list index of a device's UID (-1 none);
// the session's UDP server entries rebuilt from its list; the device's own
// lists forgotten.
void __Update_DeviceInfo(const uint8_t *record);
void __Update_VPGServerList(const uint8_t *record, const uint8_t *servers, int count);
int zolt_ServerListIndexOfUid(const char *uid);
void _UpdateUdpServerList(int sid);
void zolt_ClearOwnServerLists(void);

#endif
