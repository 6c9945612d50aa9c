#include "dvr_search.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cross_log.h"
#include "cross_util.h"

namespace zentoa {

void Dicovery9013::Run()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZLOG_TRACE("dvr/nvr search create sock_ failed:%s errno:%d", strerror(errno), errno);
        return;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        ZLOG_TRACE("dvr/nvr search setsockopt failed:%s errno:%d", strerror(errno), errno);
        close(fd);
        return;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(kDvrSearchPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // strlen sends the request without its terminator, and MSG_NOSIGNAL keeps a failed send from
    // raising SIGPIPE. A failed send is only logged, and answers are still awaited for the whole
    // window.
    ssize_t sent = sendto(fd, kDvrSearchRequest, strlen(kDvrSearchRequest), MSG_NOSIGNAL,
                          reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    if (sent < 0) {
        ZLOG_TRACE("send \"SEARCHDEV\" to %s:%d,socket:%d ret:%d errno:%d", "255.255.255.255", kDvrSearchPort, fd,
                   static_cast<int>(sent), errno);
    }
    for (;;) {
        int ready = WaitReadable({fd});
        // A -2 from WaitReadable ends the search as a failed wait, and any other negative value
        // ends it because the window is over.
        if (ready == -2) {
            ZLOG_TRACE("dvr/nvr search task select failed");
            break;
        }
        if (ready < 0) {
            ZLOG_TRACE("dvr/nvr(9013) search task may quit now <%lu - %lu>",
                       static_cast<unsigned long>(MonoMs() - startMs_), windowMs_);
            break;
        }
        char buf[1025];
        struct sockaddr_in from;
        socklen_t fromLength = sizeof from;
        // One byte is kept back so that buf[n] can terminate the text; empty datagrams and
        // non-IPv4 senders are skipped.
        ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<struct sockaddr *>(&from), &fromLength);
        if (n <= 0 || from.sin_family != AF_INET) continue;
        buf[n] = '\0';
        DvrSearchInfo info;
        // Only an answer whose QVIP equals the sender's address is reported.
        if (ParseDvrAnswer(buf, static_cast<size_t>(n), from.sin_addr, &info)) Report(info);
    }
    close(fd);
}

}  // namespace zentoa
