#include "ipc_search.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "cross_log.h"
#include "cross_util.h"

namespace zentoa {

int GetAllAdapterIp(std::vector<std::string> &list)
{
    // The list is appended to, not cleared, so the count includes entries it already held.
    list.push_back("0.0.0.0");
    return static_cast<int>(list.size());
}

int BroadCastSend(const char *text, unsigned long length)
{
    // A new socket is made for each send and closed after it. Failures are only logged, and the
    // answer is always 0.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZLOG_TRACE("dvr/nvr search create sock_ failed:%s errno:%d", strerror(errno), errno);
        return 0;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        ZLOG_TRACE("dvr/nvr search setsockopt failed:%s errno:%d", strerror(errno), errno);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(kIpcSearchPort);
    inet_pton(AF_INET, kIpcSearchGroup, &to.sin_addr);
    sendto(fd, text, length, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    close(fd);
    return 0;
}

DiscoveryIpc::DiscoveryIpc() : AnswerTask("IPCSearch")
{
    std::vector<std::string> addresses;
    GetAllAdapterIp(addresses);
    for (const std::string &a : addresses) {
        // At most 32 listening sockets are made, whatever the number of addresses.
        if (sockets_.size() >= 32) break;
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // Another process may search at the same time on the same port.
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in local;
        memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        local.sin_port = htons(kIpcSearchPort);
        inet_pton(AF_INET, a.c_str(), &local.sin_addr);
        bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local);  // a failed bind only hears nothing
        unsigned char loop = 0;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        struct ip_mreq mreq;
        memset(&mreq, 0, sizeof mreq);
        inet_pton(AF_INET, kIpcSearchGroup, &mreq.imr_multiaddr);
        mreq.imr_interface = local.sin_addr;
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
        unsigned char ttl = 255;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        ZLOG_TRACE("hichip ttl:%u", static_cast<unsigned>(ttl));
        sockets_.push_back(fd);
    }
}

DiscoveryIpc::~DiscoveryIpc()
{
    // The task is stopped before the sockets that Run reads are closed.
    Stop();
    for (int fd : sockets_) close(fd);
}

void DiscoveryIpc::SendSearchReq()
{
    char request[256];
    // BuildIpcSearchRequest gives -1 when the request does not fit in 256 bytes, and then nothing
    // is sent.
    int n = BuildIpcSearchRequest(request, sizeof request, clientId_);
    if (n > 0) BroadCastSend(request, static_cast<unsigned long>(n));
}

int DiscoveryIpc::GetSearchAck(HiChipSearchItem *out)
{
    // A non-negative value is used as the index of the readable socket in sockets_.
    int ready = WaitReadable(sockets_);
    if (ready < 0) return ready;
    char buf[1025];
    ssize_t n = recv(sockets_[static_cast<size_t>(ready)], buf, sizeof buf - 1, 0);
    // A receive error or an empty datagram gives 0, and Run simply waits again.
    if (n <= 0) return 0;
    buf[n] = '\0';
    // Answers to another search and any other text are dropped here.
    if (!IsIpcAnswerFor(buf, clientId_)) return 0;
    memset(out, 0, sizeof *out);
    ParseIpcAnswer(buf, out);
    return 1;
}

void DiscoveryIpc::Run()
{
    // Datagrams that waited in the kept sockets since an earlier search are not answers to this one.
    char scrap[1025];
    for (int fd : sockets_) {
        // MSG_DONTWAIT reads until the queue is empty and recv returns -1; each socket gets at
        // most 4096 reads.
        for (int i = 0; i < 4096 && recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) >= 0; ++i) {}
    }
    // The Client-ID is the prefix followed by the epoch seconds in ten digits, e.g. time 42 gives
    // "QuorMobileSearchDevice0000000042". Two searches in the same second share an ID.
    snprintf(clientId_, sizeof clientId_, "QuorMobileSearchDevice%010u", static_cast<unsigned>(time(nullptr)));
    SendSearchReq();
    for (;;) {
        HiChipSearchItem item;
        int rc = GetSearchAck(&item);
        if (rc == -2) {
            ZLOG_TRACE("hichip search task select failed");
            break;
        }
        if (rc == -1) {
            ZLOG_TRACE("hichip search task may quit now<%lu - %lu>", static_cast<unsigned long>(MonoMs() - startMs_),
                       windowMs_);
            break;
        }
        // A result of 0, where nothing matched, just waits again.
        if (rc > 0) Report(item);
    }
}

}  // namespace zentoa
