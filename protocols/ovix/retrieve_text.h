#ifndef ZENTOA_RETRIEVE_TEXT_H
#define ZENTOA_RETRIEVE_TEXT_H

// The texts of address retrieval outside the cloud XML format: requests
// built, and answers parsed from exactly the bytes received.
//
//   server list   GET /iplist_c.txt → body: one dotted quad per line ("\n", CR dropped)
//   bubble search 9013 "SEARCHQV<id>&" → "...ID<id>&...PORT<n>..."
//   relay query   50102 "zhuanfa10001&&&<id>---12+++***1###" → "...myserver...ip<a.b.c.d>#...upnp<n>"
//   discovery     9014 <SOUP version="1.1"><Discover ovixid="<id>" .../></SOUP>
//                 → ...ovixid="<id>"... rux ... port="<n>" ... ltcp ... port="<n>"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zentoa {

// "GET /<path> HTTP/1.1" with a Host line; -1 when it does not fit.
int BuildListRequest(char *buf, size_t size, const char *host, const char *path);
// The server addresses of a whole HTTP reply: the body's lines that end with
// "\n" and hold a dotted quad (other lines are skipped). A reply without a
// header end gives none.
std::vector<std::string> ParseServerList(const char *data, size_t size);

int BuildBubbleSearch(char *buf, size_t size, const char *deviceId);
// The device's port when the answer names this id (case ignored), else 0.
uint16_t ParseBubbleAnswer(const char *data, size_t size, const char *deviceId);

int BuildRelayQuery(char *buf, size_t size, const char *deviceId);
// 0 with the address (network order) and port of a "myserver" answer that
// names both; -1 otherwise.
int ParseRelayAnswer(const char *data, size_t size, uint32_t *ipv4, uint16_t *port);

int BuildDiscover(char *buf, size_t size, const char *deviceId);
// The RUX and TCP ports of an answer for this id (case ignored); each 0 when
// absent. -1 when the answer names another id or none.
int ParseDiscoverAnswer(const char *data, size_t size, const char *deviceId, uint16_t *ruxPort, uint16_t *tcpPort,
                        bool *ruxInvalid, bool *tcpInvalid);

}  // namespace zentoa

#endif
