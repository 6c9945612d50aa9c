/*
 * Keeps the relay channels opened on an engine and registers each with its relay server from a
 * worker thread. OpenChannel resolves and checks the server and appends a record with a
 * registration budget; the thread runs RegisterChannels once per interval, sending one
 * relay-register datagram per channel and dropping channels whose budget is spent. The channel
 * list and the UDP pointer are guarded by lock_, while Start and Stop hand over through the atomic
 * stop_ flag.
 */
#include "relay_channels.h"

#include <arpa/inet.h>
#include <string.h>

#include <utility>
#include <vector>

#include "byte_io.h"
#include "packet/rux_wire.h"
#include "runtime/resolve_ipv4.h"
#include "runtime/rux_library.h"
#include "udp/udp_set.h"

namespace RUX2 {

static bool SameAddr(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

int EncodeRelayRegister(uint8_t *buf, size_t size, uint32_t channelId, const PacketLayout &L)
{
    uint8_t host[kHeadLen + kTailLen];
    memset(host, 0, sizeof(host));
    // Only the 10-byte header is counted, with the channel id as the tail behind it, so HostToWire
    // gets tail room 4 and yields 14 bytes.
    uint16_t flags = static_cast<uint16_t>(L.tailBit | L.tailBehindBit | L.toForwardBit);
    HostHead::SetFlags(host, WithType(flags, kTypeRelayRegister, L));
    cms::store_le32(host + kHeadLen, channelId);
    return HostToWire(host, kHeadLen, kTailLen, L, buf, size);
}

CRuxTransSessionM::CRuxTransSessionM(RuxLibrary *lib) : lib_(lib), lock_(1) {}

CRuxTransSessionM::~CRuxTransSessionM()
{
    // Stopping first joins the thread, so it no longer walks the list while it is cleared.
    Stop();
    CSubLock g(lock_);
    channels_.clear();
}

uint32_t CRuxTransSessionM::GetChannel(const char *name) const { return lib_->Services().channelId(name); }

void CRuxTransSessionM::OpenChannel(char *server, unsigned short port, char *channel)
{
    if (channel == nullptr) return;
    CSubLock g(lock_);
    RelayChannel c;
    memset(&c.server, 0, sizeof(c.server));
    c.server.sin_family = AF_INET;
    c.server.sin_port = htons(port);
    // A server that does not resolve opens nothing.
    if (!ResolveIPv4(server, &c.server.sin_addr.s_addr)) return;
    // A name the record cannot hold would never be found again by the
    // stream that connects with it: nothing is opened.
    if (strlen(channel) > kMaxName) {
        lib_->Log("channel name too long %zu\n", strlen(channel));
        return;
    }
    // The id is derived from the name by the library's services, so closing by name reaches the
    // record through the same value.
    c.id = GetChannel(channel);
    c.name = channel;
    // A server equal to the engine's own socket address, or to loopback on that port, is refused.
    if (udp_ != nullptr && udp_->GetLocalAddr() != nullptr) {
        sockaddr_in self = *reinterpret_cast<sockaddr_in *>(udp_->GetLocalAddr());
        if (SameAddr(c.server, self)) {
            lib_->Log("can't send self1\n");
            return;
        }
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (SameAddr(c.server, self)) {
            lib_->Log("can't send self2\n");
            return;
        }
    }
    c.remaining = lib_->Services().relayRegistrations;
    channels_.push_back(c);
    lib_->Log("%p OpenChanel %s - %u\n", static_cast<void *>(this), channel, c.id);
}

void CRuxTransSessionM::CloseChannel(char *, unsigned short, char *channel)
{
    if (channel == nullptr) return;
    CloseChannel(GetChannel(channel));
}

void CRuxTransSessionM::CloseChannel(uint32_t id)
{
    CSubLock g(lock_);
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
        if (it->id == id) {
            // Only the first record with that id is removed; a repeated open leaves further ones.
            channels_.erase(it);
            return;
        }
    }
}

void CRuxTransSessionM::CloseAllChannels()
{
    CSubLock g(lock_);
    channels_.clear();
}

void CRuxTransSessionM::GetChannelAddr(sockaddr_in &out, const char *name)
{
    if (name == nullptr) return;
    CSubLock g(lock_);
    for (const RelayChannel &c : channels_) {
        if (c.name == name) {
            out = c.server;
            return;
        }
    }
}

void CRuxTransSessionM::SetUdp(CUdp *udp)
{
    CSubLock g(lock_);
    udp_ = udp;
}

int CRuxTransSessionM::ChannelCount()
{
    CSubLock g(lock_);
    return static_cast<int>(channels_.size());
}

void CRuxTransSessionM::RegisterChannels()
{
    // The list is walked under the lock; the datagrams go out after it.
    std::vector<std::pair<sockaddr_in, uint32_t>> out;
    CUdp *udp = nullptr;
    {
        CSubLock g(lock_);
        udp = udp_;
        // A channel still goes out in the pass that spends its budget: remaining 3 sends in three
        // passes and is erased in the third; 0 or less sends once.
        for (auto it = channels_.begin(); it != channels_.end();) {
            out.emplace_back(it->server, it->id);
            if (--it->remaining > 0) {
                ++it;
            } else {
                it = channels_.erase(it);
            }
        }
    }
    // Without a socket the pass has still spent one registration of each channel.
    if (udp == nullptr) return;
    uint8_t pkt[kHeadLen + kTailLen];
    for (auto &o : out) {
        int n = EncodeRelayRegister(pkt, sizeof(pkt), o.second, lib_->Layout());
        // A channel whose packet fails to encode is skipped for this pass.
        if (n > 0) udp->__DSendRuxBuff(nullptr, reinterpret_cast<sockaddr *>(&o.first), pkt, n);
    }
}

void CRuxTransSessionM::Start()
{
    // stop_ starts at 1, so only the call that finds it stopped starts the thread; a second Start
    // does nothing.
    if (stop_.exchange(0) == 0) return;
    thread_.StartEx(this, 0, 1);
}

void CRuxTransSessionM::Stop()
{
    // The flag is set before the wake, so the wait predicate sees it and the loop ends before Wait
    // joins.
    if (stop_.exchange(1) != 0) return;
    wake_.SetEvent();
    thread_.Wait();
}

void CRuxTransSessionM::DoThreadWork0()
{
    while (stop_.load() == 0) {
        RegisterChannels();
        // Sleeps the configured interval unless Stop wakes it earlier.
        wake_.WaitUnless([this] { return stop_.load() != 0; },
                         static_cast<unsigned long>(lib_->Services().relayIntervalMs));
    }
}

}  // namespace RUX2
