#include "zolt_random.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>

uint32_t zolt_SecureRandom32(void) {
    uint32_t v = 0;
    uint8_t *p = reinterpret_cast<uint8_t *>(&v);
    size_t got = 0;
    for (int tries = 0; got < sizeof v && tries < 100; ++tries) {
        ssize_t n = getrandom(p + got, sizeof v - got, 0);
        if (n > 0)
            got += (size_t)n;
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (got < sizeof v) {
        // The kernel generator is always there on supported systems; mix the
        // clock in rather than answering a constant if it is not.
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        v ^= (uint32_t)ts.tv_nsec * 2654435761u ^ (uint32_t)ts.tv_sec;
    }
    return v;
}

uint16_t GenShortRandomID(void) {
    uint16_t v = (uint16_t)(zolt_SecureRandom32() % 65535u);
    return v == 0 ? 1 : v;
}
