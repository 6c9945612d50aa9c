#ifndef OZK_MISC_H
#define OZK_MISC_H

// Thread naming and the small helpers that the rest of the library keeps
// for its callers.

#include <stdint.h>

// Names the calling thread; names longer than the system's 15 characters
// are cut there.
void pelk_platform_set_thread_name(const char *name);

// A 16-bit random value 1..65534 (rand mod 65535, 0 becomes 1), after
// seeding the generator anew.
uint16_t GenShortRandomID(void);
// IPv4 block for a dotted text and a port (host order).
void make_ipv4_sockaddr(uint8_t *block, const char *text, uint16_t port);
// Dotted text of an IPv4 address (network order), in a buffer of the
// calling thread.
const char *ipAddrInt2Str(uint32_t addr_n);
// 1 unless the descriptor is not open.
int is_valid_fd(int fd);
int isValidFD(int fd);

#endif
