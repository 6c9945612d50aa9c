/*
 * Fills buffers from the kernel's random source. getrandom is tried first; if it fails for a
 * reason other than an interrupt, the bytes still missing are read from /dev/urandom. Both paths
 * loop over short reads and retry on EINTR.
 */
#include "random_bytes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

bool fromDevice(uint8_t *p, size_t length)
{
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (length > 0) {
        const ssize_t n = read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the loop, leaving length above zero and the result
        // false.
        if (n <= 0) break;
        p += n;
        length -= static_cast<size_t>(n);
    }
    close(fd);
    return length == 0;
}

}  // namespace

namespace cms {

bool SecureRandomBytes(void *buf, size_t length)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (length > 0) {
        const ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // ENOSYS and the like: the device is still there.
            return fromDevice(p, length);
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

uint32_t SecureRandom32()
{
    uint32_t v = 0;
    if (!SecureRandomBytes(&v, sizeof v)) abort();
    return v;
}

}  // namespace cms
