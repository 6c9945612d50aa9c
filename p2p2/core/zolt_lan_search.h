#ifndef ZOLT_LAN_SEARCH_H
#define ZOLT_LAN_SEARCH_H

// Local-network search: the searches this library sends, the answers a
// device sends back, the table of delayed sends, and the search results.

#include <stdint.h>

#include "zolt_message_codec.h"
#include "zolt_random_id.h"

// MSG_LAN_SEARCH (round 0) or its round form 0x603 (rounds 1..15); to
// host:port_n when a host is given, else broadcast on the search port.
// search_all: 1 for a search for all devices (no UID, no random id).
int _ZOLT_Send_Search(int search_all, const char *uid, const ZoltRandomID *id, uint32_t kind, const char *host,
                      uint16_t port_n, uint32_t round);
// The device's long answer: its UID and name, the searcher's random id
// and the answer kind.
zolt2::LanSearchR zolt_LanAnswerOf(uint32_t kind, const ZoltRandomID *id);
// That answer sent to host:port_n with `value` as its kind.
int _ZOLT_Send_Search_R(const char *host, uint16_t port_n, const ZoltRandomID *id, uint32_t value);

// Opens the device's socket on the search port; 0 or -6.
int ZOLT_OpenUDP_LANSocket(void);

// Empties the delayed-send table and ends its task.
void zolt_LanSendTableClear(void);

// Ends every search, empties the send table and closes the search socket
// (the library stops).
void zolt_LanSearchStop(void);
// Ends the rounds of a running blocking search (the library stops).
void zolt_LanSearchWake(void);
// Rounds that blocking searches waited out whole.
uint64_t zolt_LanSearchRounds(void);

// Whether host (text) is a private IPv4 address (zolt_private_ip.cpp).
int IsPrivateIP(const char *host);
// The delayed-send table (zolt_lan_send_table.cpp): a search sent after
// `rounds` rounds of the table's task; a pre-session's repeated answer.
void AddSendLANSearch(const uint8_t *msg, int length, const char *host, uint16_t port_n, int rounds);
void AddLanSearchPrecheckRTask(int pre_session);
// The device search's state and its results.
bool zolt_DeviceSearchRunning(void);
bool zolt_OnlySearchRunning(void);
void UpdateLanSearchInfoList(const char *uid, const char *host, uint16_t port_n, const char *name);
void _UpdateLanDeviceList(const char *uid, const char *host, uint16_t port_n);

#endif
