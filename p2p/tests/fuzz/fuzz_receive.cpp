// libFuzzer target: kestrix's receive path on a logged-in device, fed
// datagrams from a stranger, the device's login server, an address on its
// local network and a client (see fuzz_receive.h). Built by scripts/fuzz.sh.

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_receive.h"
#include "kestrix.h"
#include "zolt_lan_codec.h"
#include "zolt_punch_msg.h"
#include "zolt_recv.h"
#include "zolt_scramble.h"
#include "zolt_state.h"
#include "zolt_test_hooks.h"

namespace {

// The device's own UID: set as gMyUID and copied into every seed.
const char kUid[] = "KXFUZZDEV00000000001";
// Indexed by the sender number that seeds pair with each message and feed receives. Index 1 is
// listed as the login server in start, and index 2 is the local-network sender.
const char *const kSenders[4] = {"203.0.113.7", "127.0.0.1", "192.168.1.20", "198.51.100.9"};

// The port is given in host order.
sockaddr_in sender(int k, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kSenders[k], &a.sin_addr);
    return a;
}

// Aborts when the library or its P2P socket cannot start, so no input runs against a half-started
// library.
void start()
{
    if (ZOLT_Initialize2(0) != 0 || ZOLT_OpenUDP_P2PSocket() != 0) abort();
    zolt_ClassicLib().gbDeviceRole = 1;
    strcpy(zolt_ClassicLib().gMyUID, kUid);
    const sockaddr_in server = sender(1, cms::fuzz::kSeedPort);
    // The login server is index 1 at the seed port, so seeds sent from it come from the listed
    // server.
    zolt_test_ListLoginServer(kUid, &server);
}

void stop() { ZOLT_DeInitialize(); }

// Nine seeds, each paired with its sender: three punch forms from the login server, three knock
// types from sender 3, and three local-network search flags from sender 2.
void seeds(std::vector<std::pair<uint8_t, std::vector<uint8_t>>> *out)
{
    uint8_t buf[512];
    ZoltPunchMsg p;
    memcpy(p.uid, kUid, 20);
    // The punch names sender 3's address at port 4000 as its target.
    p.target = sender(3, 4000);
    p.random_id = 0x11223344;
    p.partial_mac = 0x55667788;
    for (int form = 1; form <= 3; ++form) {
        p.form = form;
        const int n = zolt_EncodePunch(buf, sizeof buf, p);
        out->push_back({1, std::vector<uint8_t>(buf, buf + n)});
    }
    ZoltKnockMsg k;
    memcpy(k.uid, kUid, 20);
    k.random_id = p.random_id;
    k.partial_mac = p.partial_mac;
    for (uint16_t type : {MSG_P2P_KNOCK, MSG_P2P_KNOCK_R, MSG_P2P_KNOCK_RR}) {
        const int n = zolt_EncodeKnock(buf, sizeof buf, type, k, 0, 0, 0);
        out->push_back({3, std::vector<uint8_t>(buf, buf + n)});
    }
    // Local-network searches come from the local sender: the device answers,
    // accepts and connects.
    ZoltLanSearchMsg s;
    memcpy(s.uid, kUid, 20);
    s.version = ZOLT_LIB_VERSION;
    s.random_id = p.random_id;
    s.partial_mac = p.partial_mac;
    for (uint32_t flag : {ZOLT_LAN_FLAG_SEARCH, ZOLT_LAN_FLAG_CONNECT, ZOLT_LAN_FLAG_CONFIRM}) {
        s.connect_flag = flag;
        const int n = zolt_EncodeLanSearch(buf, sizeof buf, s);
        out->push_back({2, std::vector<uint8_t>(buf, buf + n)});
    }
}

// Scrambles the input in place before delivery, as a real peer's datagram would arrive. When byte
// 3 carries the partial flag, only the first ZOLT_PARTIAL_SCRAMBLE_BYTES are scrambled; otherwise
// the whole message is.
void feed(int k, uint16_t port, std::vector<uint8_t> &m)
{
    TransCodePartial(m.data(), m.data(), m.size(),
                     (m[3] & ZOLT_FLAG_PARTIAL) ? (size_t)ZOLT_PARTIAL_SCRAMBLE_BYTES : m.size());
    sockaddr_in src = sender(k, port);
    // Delivered as if it had arrived on the P2P socket from sender `k`.
    zolt_ProcessDatagram(m.data(), (int)m.size(), &src, zolt_ClassicLib().gP2PSocket.load());
}

// Bounds inputs at the largest datagram and hands the shared harness these callbacks.
const cms::fuzz::ReceiveTarget kTarget = {ZOLT_MAX_DATAGRAM, start, stop, seeds, feed};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return cms::fuzz::Initialize(kTarget); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return cms::fuzz::TestOneInput(kTarget, data, size);
}
