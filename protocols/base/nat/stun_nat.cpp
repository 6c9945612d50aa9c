// The NAT test and the exported helpers around it.

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cross_log.h"
#include "cross_util.h"
#include "stun.h"

using namespace zentoa::stun;

namespace {

// Counted from the send, so retries inside one wait do not lengthen it.
const int kAnswerWaitMs = 1000;  // the single-answer helpers wait this long

// One request in flight: its test number, which is also the first byte of its id, the socket it
// leaves on, whether it was answered, and the full id that an answer must echo.
struct Test {
    int number;
    int socketIndex;  // 0: socket 1, 1: socket 2
    bool answered;
    uint8_t id[16];
};

// Reads one datagram from fd and parses it as the answer to one of tests.
Test *readAnswer(int fd, Test *tests, int count, StunMsg *msg)
{
    char buf[STUN_MAX_MESSAGE_SIZE];
    int size = sizeof buf;
    if (!getMessage(fd, buf, &size, nullptr, nullptr, false)) return nullptr;
    // The first test whose id the datagram answers wins, and isAnswer fills msg for it.
    for (int i = 0; i < count; ++i) {
        if (isAnswer(buf, size, tests[i].id, msg)) return &tests[i];
    }
    return nullptr;
}

// Sends test 1 on fd and waits (bounded) for its answer.
bool askMapped(int fd, const StunAddress4 &server, StunAddress4 *mapped, bool verbose)
{
    Test t = {1, 0, false, {0}};
    newTransactionId(1, t.id);
    if (!sendTest(fd, server, 1, t.id, verbose)) return false;
    uint64_t deadline = zentoa::MonoMs() + kAnswerWaitMs;
    // Reads datagrams until one answers with a mapped address. The deadline is fixed, so stray
    // datagrams do not extend the wait: 400 ms in, the poll gets the remaining 600 ms.
    for (;;) {
        uint64_t now = zentoa::MonoMs();
        if (now >= deadline || waitReadable(fd, static_cast<int>(deadline - now)) <= 0) return false;
        StunMsg msg;
        if (readAnswer(fd, &t, 1, &msg) != nullptr && msg.hasMappedAddress) {
            if (mapped != nullptr) *mapped = msg.mappedAddress.ipv4;
            return true;
        }
    }
}

}  // namespace

// Splits off a port at the first colon and checks its range before any lookup; it resolves IPv4
// only and keeps the first address, in host order.
bool stunParseHostName(const char *name, uint32_t *ip, uint16_t *port, uint16_t defaultPort)
{
    if (name == nullptr || ip == nullptr || port == nullptr) return false;
    char host[513];
    snprintf(host, sizeof host, "%s", name);
    long p = defaultPort;
    char *colon = strchr(host, ':');
    if (colon != nullptr) {
        *colon = '\0';
        char *end = nullptr;
        long v = strtol(colon + 1, &end, 10);
        // The port text must be all digits: "host:" and "host:12x" keep the default, while
        // "host:80" gives 80, which is then refused as below 1024.
        if (end != colon + 1 && *end == '\0') p = v;
    }
    if (p < 1024 || p > 65534) return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        zentoa::Print("GetAddrInfo ERR:%s\n", gai_strerror(rc));
        return false;
    }
    *ip = ntohl(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    *port = static_cast<uint16_t>(p);
    return true;
}

bool stunParseServerName(const char *name, StunAddress4 *address)
{
    if (address == nullptr) return false;
    bool ok = stunParseHostName(name, &address->addr, &address->port, STUN_PORT);
    // The caller sees port 0xFFFF on failure; addr is left as it was.
    if (!ok) address->port = 0xFFFF;
    return ok;
}

// Sends five binding tests over two sockets bound to port and port + 1 and sorts the answers into
// a result code. Tests 10 and 11 go to the changed and mapped addresses from test 1's answer, so
// they cannot leave before it arrives.
int stunNatType(const StunAddress4 *server, bool verbose, bool *preservePort, bool *hairpin, int port,
                StunAddress4 *localAddress)
{
    if (server == nullptr) return STUN_RESULT_FAILURE;
    if (hairpin != nullptr) *hairpin = false;
    // Random ports stop at 32767, so port + 1 still fits in 16 bits.
    if (port == 0) port = stunRandomPort();
    uint32_t interfaceIp = localAddress != nullptr ? localAddress->addr : 0;
    int fds[2] = {openPort(static_cast<uint16_t>(port), interfaceIp, verbose),
                  openPort(static_cast<uint16_t>(port + 1), interfaceIp, verbose)};
    if (fds[0] < 0 || fds[1] < 0) {
        zentoa::Print("Some problem opening port/interface to send on\n");
        for (int fd : fds)
            if (fd >= 0) close(fd);
        return STUN_RESULT_FAILURE;
    }
    // Tests in the order they are sent; every answer must carry the whole
    // transaction id of its request.
    Test tests[5] = {
        {1, 0, false, {0}}, {10, 0, false, {0}}, {2, 1, false, {0}}, {3, 1, false, {0}}, {11, 0, false, {0}}};
    for (Test &t : tests) newTransactionId(t.number, t.id);
    Test &test1 = tests[0], &test10 = tests[1], &test2 = tests[2], &test3 = tests[3], &test11 = tests[4];
    StunAddress4 mapped = {0, 0}, changed = {0, 0};
    // Starts true, so a test 10 that is never sent or never answered does not make the NAT
    // symmetric.
    bool mappedIpSame = true;

    int timeouts = 0;
    int result = -1;
    while (timeouts < 5) {
        struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // The first poll waits 0 ms, so the first round of sends leaves at once; later polls wait
        // 150 ms. Each silent poll counts a time-out and resends every unanswered test, and five
        // end the loop. Test 1's answer resets the count, so the next poll is again 0 ms and tests
        // 10 and 11 leave at once.
        int rc = poll(p, 2, timeouts == 0 ? 0 : 150);
        if (rc < 0) {
            if (errno == EINTR) continue;
            zentoa::Print("Error %u %s in select\n", errno, strerror(errno));
            result = STUN_RESULT_FAILURE;
            break;
        }
        if (rc == 0) {
            ++timeouts;
            for (Test &t : tests) {
                if (t.answered) continue;
                StunAddress4 dest = *server;
                if (t.number == 10 || t.number == 11) {
                    if (!test1.answered) continue;
                    dest = t.number == 10 ? changed : mapped;
                    // A server whose answer names no changed address leaves test 10 unsent, so
                    // mappedIpSame stays true.
                    if (dest.addr == 0 || dest.port == 0) continue;
                }
                // The send result is not checked; an unanswered test goes again on the next silent
                // poll.
                sendTest(fds[t.socketIndex], dest, t.number, t.id, verbose);
            }
            continue;
        }
        for (int s = 0; s < 2; ++s) {
            if (!(p[s].revents & POLLIN)) continue;
            StunMsg msg;
            Test *t = readAnswer(fds[s], tests, 5, &msg);
            if (t == nullptr) continue;
            // Only the first answer to test 1 is used, so answers to its resends cannot change
            // mapped partway through.
            if (t == &test1 && !test1.answered) {
                test1.answered = true;
                mapped = msg.mappedAddress.ipv4;
                changed = msg.changedAddress.ipv4;
                // A socket bound to 20000 and mapped to 20000 gives true.
                if (preservePort != nullptr) *preservePort = mapped.port == port;
                if (localAddress != nullptr) *localAddress = mapped;
                timeouts = 0;
            } else if (t == &test10 && !test10.answered) {
                test10.answered = true;
                // The port counts too: the same address with another port is still a different
                // mapping.
                mappedIpSame = msg.mappedAddress.ipv4.addr == mapped.addr && msg.mappedAddress.ipv4.port == mapped.port;
            } else if (t == &test11) {
                test11.answered = true;
                if (hairpin != nullptr) *hairpin = true;
            } else if (t == &test2 || t == &test3) {
                t->answered = true;
            }
        }
    }

    // Behind a NAT when the mapped address is not one of ours.
    bool behindNat = true;
    if (test1.answered) {
        // If a socket can be opened on the mapped address, that address is taken as this host's
        // own, so the host is not behind a NAT.
        int probe = openPort(0, mapped.addr, false);
        if (probe >= 0) {
            behindNat = false;
            close(probe);
        }
    }
    close(fds[0]);
    close(fds[1]);
    if (verbose) {
        zentoa::Print("test I =  %d\n", test1.answered);
        zentoa::Print("test II = %d\n", test2.answered);
        zentoa::Print("test III = %d\n", test3.answered);
        zentoa::Print("test I(2) = %d\n", test10.answered);
        zentoa::Print("is nat  = %d\n", behindNat);
        zentoa::Print("mapped IP same = %d\n", mappedIpSame);
        zentoa::Print("hairpin = %d\n", test11.answered);
        zentoa::Print("preserver port = %d\n", mapped.port == port);
    }
    // A failed poll outranks every test result.
    if (result != -1) return result;
    if (!test1.answered) return STUN_RESULT_BLOCKED;
    if (behindNat) {
        // A changing mapping is reported as symmetric before any other test is looked at; after
        // that, test 2 means full cone, test 3 restricted and neither port restricted.
        if (!mappedIpSame) return STUN_RESULT_SYMMETRIC;
        if (test2.answered) return STUN_RESULT_FULL_CONE;
        if (test3.answered) return STUN_RESULT_RESTRICTED;
        return STUN_RESULT_PORT_RESTRICTED;
    }
    return test2.answered ? STUN_RESULT_OPEN : STUN_RESULT_FIREWALL;
}

NatType GetNatType(const char *stunServer)
{
    initNetwork();
    StunAddress4 server;
    if (!stunParseServerName(stunServer, &server)) {
        zentoa::Print("%s is not a valid host_ name\n", stunServer != nullptr ? stunServer : "(null)");
        return -1;
    }
    // Open, firewall, blocked and failure all become -1; port 0 lets stunNatType pick a random
    // port.
    switch (stunNatType(&server, false, nullptr, nullptr, 0, nullptr)) {
    case STUN_RESULT_FULL_CONE: return 0;
    case STUN_RESULT_RESTRICTED: return 1;
    case STUN_RESULT_PORT_RESTRICTED: return 2;
    case STUN_RESULT_SYMMETRIC: return 3;
    default: return -1;
    }
}

const char *GetNatTypeStr(unsigned natType)
{
    switch (natType) {
    case 0: return "Full Cone NAT";
    case 1: return "Restricted NAT";
    case 2: return "Port Restricted NAT";
    case 3: return "Symmetric NAT";
    // Any value above 3, including -1 passed as unsigned, gets this text.
    default: return "Blocked or service not run";
    }
}

// Uses localAddress's port, or a random one, and waits up to kAnswerWaitMs. Any answer echoing the
// id counts, even one without a mapped address, and localAddress is overwritten only when one is
// present. The socket is closed in every case.
bool stunTest(const StunAddress4 *server, int testNumber, bool verbose, StunAddress4 *localAddress)
{
    if (server == nullptr) return false;
    int port = localAddress != nullptr && localAddress->port != 0 ? localAddress->port : stunRandomPort();
    int fd = openPort(static_cast<uint16_t>(port), localAddress != nullptr ? localAddress->addr : 0, verbose);
    if (fd < 0) return false;
    Test t = {testNumber, 0, false, {0}};
    newTransactionId(testNumber, t.id);
    bool ok = sendTest(fd, *server, testNumber, t.id, verbose);
    uint64_t deadline = zentoa::MonoMs() + kAnswerWaitMs;
    while (ok && !t.answered) {
        uint64_t now = zentoa::MonoMs();
        if (now >= deadline || waitReadable(fd, static_cast<int>(deadline - now)) <= 0) break;
        StunMsg msg;
        if (readAnswer(fd, &t, 1, &msg) != nullptr) {
            t.answered = true;
            if (localAddress != nullptr && msg.hasMappedAddress) *localAddress = msg.mappedAddress.ipv4;
        }
    }
    close(fd);
    return t.answered;
}

// On success the open socket passes to the caller, who must close it.
int stunOpenSocket(const StunAddress4 *server, StunAddress4 *mapped, int port, StunAddress4 *localAddress, bool verbose)
{
    if (server == nullptr) return -1;
    if (port == 0) port = stunRandomPort();
    int fd = openPort(static_cast<uint16_t>(port), localAddress != nullptr ? localAddress->addr : 0, verbose);
    if (fd < 0) return -1;
    if (!askMapped(fd, *server, mapped, verbose)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool stunOpenSocketPair(const StunAddress4 *server, StunAddress4 *mapped, int *fd1, int *fd2, int port,
                        StunAddress4 *localAddress, bool verbose)
{
    if (server == nullptr || fd1 == nullptr || fd2 == nullptr) return false;
    if (port == 0) port = stunRandomPort();
    uint32_t interfaceIp = localAddress != nullptr ? localAddress->addr : 0;
    int fds[3] = {-1, -1, -1};
    StunAddress4 maps[3];
    bool ok = true;
    // Stops at the first port that fails to open; the later slots stay -1.
    for (int i = 0; i < 3 && ok; ++i) {
        fds[i] = openPort(static_cast<uint16_t>(port + i), interfaceIp, verbose);
        ok = fds[i] >= 0;
    }
    // One failed mapping query refuses the whole set.
    for (int i = 0; i < 3 && ok; ++i) ok = askMapped(fds[i], *server, &maps[i], verbose);
    int first = -1;
    if (ok) {
        if (verbose) zentoa::Print("--- stunOpenSocketPair --- \n");
        // Needs two sockets in a row whose public ports are even, then odd. Mapped 5001, 5002,
        // 5003: the first is odd, so sockets 1 and 2 are taken. Mapped 6000, 6001: sockets 0 and 1
        // are taken. Anything else takes none.
        if (maps[0].port % 2 == 1) {
            if (maps[1].port % 2 == 0 && maps[2].port == maps[1].port + 1) first = 1;
        } else if (maps[1].port == maps[0].port + 1) {
            first = 0;
        }
    }
    for (int i = 0; i < 3; ++i) {
        // Closes every socket that is not handed out, and all three when no pair was found.
        if (fds[i] >= 0 && (first < 0 || (i != first && i != first + 1))) close(fds[i]);
    }
    if (first < 0) return false;
    *fd1 = fds[first];
    *fd2 = fds[first + 1];
    if (mapped != nullptr) *mapped = maps[first];
    return true;
}

namespace {

// No HMAC is computed: the value is a fixed placeholder, so no key is used.
void computeHmac(char hmac[20])
{
    static const char placeholder[] = "hmac-not-implemented";
    memcpy(hmac, placeholder, 20);
}

// Writes two lowercase hex digits per byte, high nibble first, with no terminator: 0xA7 becomes
// "a7", so out needs 2 * count bytes.
void toHex(const char *in, int count, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        out[2 * i] = digits[(static_cast<unsigned char>(in[i]) >> 4) & 0xF];
        out[2 * i + 1] = digits[static_cast<unsigned char>(in[i]) & 0xF];
    }
}

}  // namespace

void stunCreateUserName(const StunAddress4 *source, StunAtrString *username)
{
    if (source == nullptr || username == nullptr) return;
    memset(username, 0, sizeof *username);
    // Three 8-digit hex fields, each followed by a colon, make 27 characters.
    int n = snprintf(username->value, sizeof username->value, "%08x:%08x:%08x:", source->addr, stunRand(),
                     static_cast<unsigned>(stunGetSystemTimeSecs() & 0xFFFFFFFFu));
    char hmac[20];
    computeHmac(hmac);
    toHex(hmac, 20, username->value + n);
    n += 40;
    // 27 + 40 = 67 rounds up to 68; byte 67 still holds the memset's zero, so the padding is a
    // NUL.
    username->sizeValue = static_cast<uint16_t>((n + 3) / 4 * 4);  // strings travel in multiples of 4
}

void stunCreatePassword(const StunAtrString *username, StunAtrString *password)
{
    if (username == nullptr || password == nullptr) return;
    memset(password, 0, sizeof *password);
    char hmac[20];
    computeHmac(hmac);
    toHex(hmac, 20, password->value);
    // 40 is already a multiple of 4, and the memset supplies the terminator.
    password->sizeValue = 40;
}

void stunGetUserNameAndPassword(const StunAddress4 *server, StunAtrString *username, StunAtrString *password)
{
    stunCreateUserName(server, username);
    stunCreatePassword(username, password);
}
