// UDP helpers of the STUN test.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cross_log.h"
#include "cross_util.h"
#include "stun.h"

namespace zentoa {
namespace stun {

// Does nothing; the socket calls here need no process-wide setup.
void initNetwork() {}

int openPort(uint16_t port, uint32_t interfaceIp, bool verbose)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        zentoa::Print("Could not create a UDP socket\n");
        return -1;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Zero and the one other listed value bind to every interface instead of a single address.
    bool any = interfaceIp == 0 || interfaceIp == 0x0100007Fu;
    addr.sin_addr.s_addr = any ? htonl(INADDR_ANY) : htonl(interfaceIp);
    // The descriptor is closed on every bind failure, so the caller gets -1 and nothing to
    // release. EADDRNOTAVAIL is reported only when verbose.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        if (e == EADDRINUSE)
            zentoa::Print("Port receiving UDP is in use\n");
        else if (e == EADDRNOTAVAIL) {
            if (verbose) zentoa::Print("Cannot assign requested address\n");
        } else {
            zentoa::Print("Could not bind UDP receive port Error=%u ,%s\n", e, strerror(e));
        }
        close(fd);
        return -1;
    }
    return fd;
}

// *size holds the buffer's capacity on entry and the payload length on success. MSG_DONTWAIT makes
// this answer false at once when nothing is queued, so callers wait with waitReadable first.
// Interrupted calls are retried.
bool getMessage(int fd, char *buffer, int *size, uint32_t *srcIp, uint16_t *srcPort, bool verbose)
{
    sockaddr_in from;
    socklen_t len = sizeof from;
    int room = *size;
    ssize_t n;
    do {
        n = recvfrom(fd, buffer, static_cast<size_t>(room), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == ENOTSOCK)
            zentoa::Print("Error fd not a socket\n");
        else if (errno == ECONNRESET)
            zentoa::Print("Error connection reset - host_ not reachable\n");
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            zentoa::Print("Socket Error= %u\n", errno);
        return false;
    }
    if (n == 0) {
        zentoa::Print("socket closed? zero len\n");
        return false;
    }
    // One byte is kept for the terminator, and a datagram that filled the buffer may have been cut
    // short. With room 2048, payloads up to 2046 bytes are accepted.
    if (n + 1 >= room) {
        if (verbose) zentoa::Print("Received a message that was too large\n");
        return false;
    }
    buffer[n] = '\0';
    *size = static_cast<int>(n);
    // The source address and port are returned in host byte order.
    if (srcIp != nullptr) *srcIp = ntohl(from.sin_addr.s_addr);
    if (srcPort != nullptr) *srcPort = ntohs(from.sin_port);
    return true;
}

// A zero dstPort means the socket is already connected and plain send is used; a nonzero port
// needs a nonzero address. MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
bool sendMessage(int fd, const char *data, int length, uint32_t dstIp, uint16_t dstPort, bool verbose)
{
    ssize_t n;
    if (dstPort != 0) {
        if (dstIp == 0) return false;
        sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(dstPort);
        to.sin_addr.s_addr = htonl(dstIp);
        n = sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    } else {
        n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    }
    if (n < 0) {
        int e = errno;
        // Refused or unreachable destinations fail quietly, without a message.
        if (e == EAFNOSUPPORT)
            zentoa::Print("err EAFNOSUPPORT in send\n");
        else if (e != ECONNREFUSED && e != EHOSTDOWN && e != EHOSTUNREACH)
            zentoa::Print("err %u, %s in send\n", e, strerror(e));
        return false;
    }
    if (n == 0) {
        zentoa::Print("no data sent in send\n");
        return false;
    }
    // A partial send counts as failure.
    if (n != length) {
        if (verbose)
            zentoa::Print("only %u out of %u bytes sent\n", static_cast<unsigned>(n), static_cast<unsigned>(length));
        return false;
    }
    return true;
}

// Answers 1 when fd is readable, 0 on timeout, and -1 on error. The deadline is fixed once, so a
// poll interrupted by a signal is retried with only the remaining time. A negative ms polls
// without waiting.
int waitReadable(int fd, int ms)
{
    uint64_t deadline = MonoMs() + static_cast<uint64_t>(ms < 0 ? 0 : ms);
    for (;;) {
        uint64_t now = MonoMs();
        int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        return rc > 0 ? 1 : 0;
    }
}

void newTransactionId(int testNumber, uint8_t id[16])
{
    // When no random bytes are available, the id is zero apart from its first byte.
    if (!RandomBytes(id, 16)) memset(id, 0, 16);
    // The first byte carries the test number.
    id[0] = static_cast<uint8_t>(testNumber);
}

bool sendTest(int fd, const StunAddress4 &dest, int testNumber, const uint8_t id[16], bool verbose)
{
    // Tests 2 and 4 request a changed IP and test 3 a changed port; tests 1, 5, 10 and 11 are
    // accepted with neither flag.
    bool changeIp = testNumber == 2 || testNumber == 4;
    bool changePort = testNumber == 3;
    if (testNumber != 1 && testNumber != 2 && testNumber != 3 && testNumber != 4 && testNumber != 5 &&
        testNumber != 10 && testNumber != 11) {
        zentoa::Print("err: test %u is unkown\n", static_cast<unsigned>(testNumber));
        return false;
    }
    StunMsg req;
    stunBuildReqSimple(&req, nullptr, changePort, changeIp, static_cast<unsigned>(testNumber));
    // The caller's id replaces the built one, so isAnswer can match the reply against it.
    memcpy(req.msgHdr.id, id, 16);
    char buf[STUN_MAX_MESSAGE_SIZE];
    unsigned len = stunEncodeMessage(&req, buf, sizeof buf, nullptr, verbose);
    // A zero encoded length means encoding failed, and nothing is sent.
    bool sent = len > 0 && sendMessage(fd, buf, static_cast<int>(len), dest.addr, dest.port, verbose);
    // The pause happens whether or not the send succeeded.
    msleep_c(10);
    return sent;
}

// Accepts only a message that parses, is a binding response, and carries the same 16-byte id.
bool isAnswer(const char *buffer, int size, const uint8_t id[16], StunMsg *msg)
{
    return stunParseMessage(buffer, static_cast<unsigned>(size), msg, false) &&
           msg->msgHdr.msgType == STUN_BINDING_RESPONSE && memcmp(msg->msgHdr.id, id, 16) == 0;
}

}  // namespace stun
}  // namespace zentoa
