// The non-blocking connect of the platform layer. It lives beside the socket
// manager because a connect still in progress is handed to it to watch.

#include <errno.h>

#include "pelk_taskmng.h"

int pelk_Sock_Connect(int fd, int kind, int, const struct sockaddr_in *addr, PelkSockCallback cb, void *arg)
{
    if (kind != PELK_SOCK_TCP || addr == nullptr) return -1;
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr)) == 0) {
        if (cb) cb(fd, PELK_SOCK_TCP, 0, arg);
        return 1;
    }
    if (errno == EINPROGRESS) {
        pelk_SockMng_AddToCBFunc(fd, PELK_SOCK_TCP, PELK_FD_CONNECT, cb, arg);
        return 1;
    }
    return -1;
}
