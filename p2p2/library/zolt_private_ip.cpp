// Private addresses: a peer at one of them is reached over the LAN path.

#include "pelk_addr_class.h"
#include "zolt_lan_search.h"

// Decided by number: a dual-stack socket reports IPv4 senders as
// ::ffff:a.b.c.d, and no prefix of a text tells 172.16.0.0/12 or 10.0.0.0/8
// from their neighbours.
int IsPrivateIP(const char *host) { return pelk_addr_private_text(host) ? 1 : 0; }
