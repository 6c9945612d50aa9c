#include "secure_random.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace RUX2 {

uint32_t SecureRandom32()
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        ssize_t n = getrandom(&v, sizeof(v), 0);
        if (n == static_cast<ssize_t>(sizeof(v))) return v;
        if (n < 0 && errno != EINTR) break;
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, &v, sizeof(v));
        (void)n;
        close(fd);
    }
    return v;
}

}  // namespace RUX2
