// libFuzzer target: the second generation's receive path on a logged-in
// device, fed datagrams from a stranger, the device's login server, an
// address on its local network and a client (see fuzz_receive.h). Built by
// scripts/fuzz.sh.

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_receive.h"
#include "zentoa_p2p.h"
#include "zolt_connect_codec.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zt2_test_hooks.h"

namespace {

// Twenty characters, used as the library's own UID and in every seed, so the seeds address this
// device.
const char kUid[] = "ZTFUZZDEV00000000001";
// Sender indices: 0 a stranger, 1 the login server listed in start, 2 the local-network address, 3
// the client the punch-to seeds announce.
const char *const kSenders[4] = {"203.0.113.7", "127.0.0.1", "192.168.1.20", "198.51.100.9"};

void start()
{
    // The run aborts unless the library starts and its P2P socket has a port. Datagrams from
    // sender 1 then arrive from a listed login server.
    if (ZOLT_Initialize2(0) != 0 || zt2_test_LocalPort() == 0) abort();
    zt2_test_SetOwnUid(kUid);
    zt2_test_ListServer(kUid, kSenders[1], cms::fuzz::kSeedPort);
}

void stop() { ZOLT_DeInitialize(); }

// Each seed is a (sender index, message) pair. The knocks and searches reuse the punch-to's w0/w1,
// so they match the client the server announced.
void seeds(std::vector<std::pair<uint8_t, std::vector<uint8_t>>> *out)
{
    uint8_t buf[512];
    zolt2::PunchToLong p;
    memcpy(p.uid, kUid, 20);
    inet_pton(AF_INET, kSenders[3], &p.wan_ip);
    p.wan_port = htons(4000);
    p.w0 = 0x11223344;
    p.w1 = 0x55667788;
    p.nat = 3;
    // One seed for each mode of the long punch-to, both from the login server.
    for (int mode : {2, 3}) {
        const int n = zolt2::EncodePunchToLong(buf, sizeof buf, mode, p);
        out->push_back({1, std::vector<uint8_t>(buf, buf + n)});
    }
    zolt2::PunchTo s;
    memcpy(s.uid, kUid, 20);
    s.ip_n = p.wan_ip;
    s.port_n = p.wan_port;
    const int n = zolt2::EncodePunchTo(buf, sizeof buf, s);
    out->push_back({1, std::vector<uint8_t>(buf, buf + n)});
    zolt2::Knock k;
    memcpy(k.uid, kUid, 20);
    k.w0 = p.w0;
    k.w1 = p.w1;
    for (uint16_t type : {MSG_P2P_KNOCK, MSG_P2P_KNOCK_R, MSG_P2P_KNOCK_RR}) {
        const int len = zolt2::EncodeKnock(buf, sizeof buf, type, k, 0, false, 0);
        out->push_back({3, std::vector<uint8_t>(buf, buf + len)});
    }
    // Local-network searches come from the local sender (as ::ffff: text):
    // the device answers, accepts and connects.
    zolt2::LanSearch ls;
    memcpy(ls.uid, kUid, 20);
    ls.w0 = p.w0;
    ls.w1 = p.w1;
    for (uint32_t kind : {0u, 1u, 2u}) {
        ls.kind = kind;
        const int len = zolt2::EncodeLanSearch(buf, sizeof buf, MSG_LAN_SEARCH, ls, 0);
        out->push_back({2, std::vector<uint8_t>(buf, buf + len)});
    }
}

void feed(int k, uint16_t port, std::vector<uint8_t> &m)
{
    std::vector<uint8_t> wire(m.size());
    // Input is scrambled into a separate wire copy the way sends are. The host is given as ::ffff:
    // text, as the dual-stack socket reports IPv4 senders.
    zolt_ScrambleForSend(m.data(), wire.data(), m.size());
    const std::string host = std::string("::ffff:") + kSenders[k];
    P2PConnectionRecvCallback(zolt2_Lib().gP2PConn, host.c_str(), htons(port), wire.data(), (int)wire.size(), nullptr);
}

const cms::fuzz::ReceiveTarget kTarget = {ZOLT_MESSAGE_MAX, start, stop, seeds, feed};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return cms::fuzz::Initialize(kTarget); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return cms::fuzz::TestOneInput(kTarget, data, size);
}
