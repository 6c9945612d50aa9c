/*
 * Small platform helpers: thread naming, a short random id, IPv4 text and block conversion, and a
 * descriptor check.
 */
#include "ozk_misc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>

#include "pelk_platform.h"
#include "zolt_address.h"

void pelk_platform_set_thread_name(const char *name)
{
    if (!name) return;
    char cut[16];
    // Sixteen bytes with the NUL, because pthread_setname_np rejects longer names.
    strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
}

uint16_t GenShortRandomID(void)
{
    pelk_platform_srand();
    // rand % 65535 is 0..65534, and mapping 0 to 1 keeps the id nonzero.
    int v = pelk_platform_rand() % 65535;
    return (uint16_t)(v == 0 ? 1 : v);
}

void make_ipv4_sockaddr(uint8_t *block, const char *text, uint16_t port)
{
    struct in_addr a;
    a.s_addr = 0;
    // A null text leaves the address 0.0.0.0.
    if (text) inet_pton(AF_INET, text, &a);
    zolt_PutAddrBlock(block, a.s_addr, htons(port));
}

const char *ipAddrInt2Str(uint32_t addr_n)
{
    // Each call in a thread overwrites that thread's previous result.
    static thread_local char text[16];
    inet_ntop(AF_INET, &addr_n, text, sizeof text);
    return text;
}

int is_valid_fd(int fd) { return (fcntl(fd, F_GETFD) != -1 || errno != EBADF) ? 1 : 0; }

int isValidFD(int fd) { return is_valid_fd(fd); }
