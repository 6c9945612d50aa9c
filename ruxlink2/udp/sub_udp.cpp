#include "sub_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "linux/rux_clock.h"
#include "packet/rux_wire.h"
#include "runtime/rux_library.h"
#include "udp_set.h"

namespace RUX2 {

static const int kRecvArea = 65536;
static const int kBatch = 16;
// Packets per send system call: a stream's window goes out in runs the kernel
// segments (UDP_SEGMENT), a few to the call.
static const int kSendBatch = 64;

static bool Stamp(CRuxBuff *b, const PacketLayout &L);

CSubUdp::CSubUdp(CUdp *owner, RuxLibrary *lib) : owner_(owner), lib_(lib), sendQueue_(lib)
{
    memset(&local_, 0, sizeof(local_));
    sendQueue_.BindEvent(&sendEvent_, true);  // one sender per queued packet
}

CSubUdp::~CSubUdp() { Close(); }

int CSubUdp::Init()
{
    int buf = 4 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    // No SO_USELOOPBACK on Linux: loopback delivery needs no option.
    struct timeval sndTo = {0, 50000};
    struct timeval rcvTo = {0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sndTo, sizeof(sndTo));
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rcvTo, sizeof(rcvTo));
    int ttl = 255;
    setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    unsigned char tos = 0xFC;
    setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    Enable_DONTFRAGMENT(1);
    return 1;
}

int CSubUdp::Enable_DONTFRAGMENT(int on)
{
    if (fd_ < 0) return -1;
    // The don't-fragment switch of this platform: path-MTU discovery "do"
    // sets DF on every datagram, "dont" clears it.
    int v = on != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    return setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v));
}

int CSubUdp::Bind(const char *ip, unsigned short port)
{
    Close();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (ip != nullptr && *ip != '\0') {
        if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
            ::close(fd);
            return 0;
        }
    } else {
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        fd_ = -1;
        return 0;
    }
    fd_ = fd;
    closeSocket_ = 1;
    // A run of datagrams sent at once may then arrive as one read, cut up by
    // the read loop; kernels without it deliver datagram by datagram. Only
    // on sockets of our own: a socket lent by Attach goes back to a reader
    // that would take a whole run for one datagram.
    int gro = 1;
    setsockopt(fd_, SOL_UDP, UDP_GRO, &gro, sizeof(gro));
    Start();
    return 1;
}

void CSubUdp::BindSocket(int fd)
{
    Close();
    fd_ = fd;
    Start();
}

void CSubUdp::Start()
{
    Init();
    socklen_t len = sizeof(local_);
    memset(&local_, 0, sizeof(local_));
    getsockname(fd_, reinterpret_cast<sockaddr *>(&local_), &len);
    if (local_.sin_addr.s_addr == htonl(INADDR_ANY)) {
        // Bound to any address: report the last interface address the system lists.
        struct ifaddrs *ifs = nullptr;
        if (getifaddrs(&ifs) == 0) {
            for (struct ifaddrs *i = ifs; i != nullptr; i = i->ifa_next) {
                if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
                if ((i->ifa_flags & IFF_UP) == 0) continue;
                local_.sin_addr = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr;
            }
            freeifaddrs(ifs);
        }
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    closed_.store(0);
    int senders = owner_ != nullptr ? owner_->SenderThreadCount() : 3;
    readThreads_.StartEx(this, 0, senders > 3 ? 2 : 1);
    sendThreads_.StartEx(this, 1, senders);
}

void CSubUdp::Close()
{
    if (closed_.exchange(1) != 0) return;
    // Wake and join every thread before the descriptor goes, so none of them
    // can touch a descriptor number the process reuses.
    if (wake_ >= 0) {
        uint64_t one = 1;
        ssize_t w = write(wake_, &one, sizeof(one));
        (void)w;
    }
    sendEvent_.SetEvent();
    readThreads_.Wait();
    sendEvent_.SetEvent();
    sendThreads_.Wait();
    if (closeSocket_ == 1 && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    sendQueue_.Clear();
}

void CSubUdp::Dettach()
{
    closeSocket_ = 0;
    Close();
}

static thread_local CSendBatch *t_sendBatch = nullptr;

CSendBatch::CSendBatch() : outer_(t_sendBatch) { t_sendBatch = this; }

// A batch inside another hands what it holds on to the outer one.
CSendBatch::~CSendBatch()
{
    t_sendBatch = outer_;
    if (outer_ == nullptr) {
        Flush();
        return;
    }
    for (int i = 0; i < count_; ++i) outer_->Put(udp_, items_[i]);
    count_ = 0;
}

void CSendBatch::Put(CSubUdp *u, CRuxBuff *b)
{
    if (count_ == kMax || (count_ > 0 && udp_ != u)) Flush();
    udp_ = u;
    items_[count_++] = b;
}

bool CSendBatch::Add(CSubUdp *u, CRuxBuff *b)
{
    CSendBatch *s = t_sendBatch;
    if (s == nullptr) return false;
    b->AddRef();
    s->Put(u, b);
    return true;
}

void CSendBatch::FlushHeld() { FlushFrom(t_sendBatch); }

void CSendBatch::FlushFrom(CSendBatch *b)
{
    if (b == nullptr) return;
    FlushFrom(b->outer_);
    b->Flush();
}

void CSendBatch::Flush()
{
    if (count_ == 0) return;
    udp_->SendRuxBuffs(items_, count_);
    for (int i = 0; i < count_; ++i) items_[i]->Release();
    count_ = 0;
}

// Nothing queued and no sender at work: the batch goes out on the caller's
// thread, in runs of kSendBatch, which spares the sender threads' wake-ups. A
// busy sender or a full socket buffer leaves the rest to the queue.
void CSubUdp::SendRuxBuffs(CRuxBuff *const *b, int n)
{
    int i = 0;
    if (sendQueue_.GetCount() == 0 && closed_.load() == 0 && !busy_.exchange(true)) {
        CRuxBuff *batch[kSendBatch];
        while (i < n) {
            int taken = std::min(kSendBatch, n - i);
            for (int k = 0; k < taken; ++k) {
                batch[k] = b[i + k];
                batch[k]->AddRef();
            }
            i += taken;
            SendOutcome o = SendTaken(batch, taken);
            if (o.done < o.kept) {
                // The rest waits for a sender, ahead of anything queued meanwhile.
                handed_.fetch_add(static_cast<uint64_t>(o.kept - o.done), std::memory_order_relaxed);
                PutBack(batch, o.done, o.kept);
                break;
            }
        }
        busy_.store(false);
    }
    if (i < n) {
        handed_.fetch_add(static_cast<uint64_t>(n - i), std::memory_order_relaxed);
        sendQueue_.AddBuffs(b + i, n - i);  // one hand-over; wakes a sender
    } else if (sendQueue_.GetCount() > 0)
        sendEvent_.SetEvent2();
}

void CSubUdp::SendRuxBuff(CRuxBuff *b)
{
    if (!CSendBatch::Add(this, b)) SendRuxBuffs(&b, 1);
}

int CSubUdp::SendBuff(const sockaddr *to, const unsigned char *data, int len, int)
{
    if (fd_ < 0) return -1;
    return static_cast<int>(sendto(fd_, data, static_cast<size_t>(len), MSG_NOSIGNAL, to, sizeof(sockaddr_in)));
}

void CSubUdp::OnUnkownPack(sockaddr *from, unsigned char *data, int len)
{
    IRuxUnkownPackSink *s = unknown_.load();
    if (s != nullptr) s->OnUnkownData(from, data, len);
}

int CSubUdp::GetLocalAddress(char *out, int n)
{
    char text[32] = "127.0.0.1";
    int found = 0;
    struct ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
        for (struct ifaddrs *i = ifs; i != nullptr && found == 0; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            const unsigned char *b =
                reinterpret_cast<const unsigned char *>(&reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr);
            if (b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1) continue;
            snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            found = 1;
        }
        freeifaddrs(ifs);
    }
    if (out == nullptr || static_cast<int>(strlen(text)) >= n) return 0;
    if (found == 0) {
        if (out[0] == '\0') snprintf(out, static_cast<size_t>(n), "%s", text);
        return 0;
    }
    snprintf(out, static_cast<size_t>(n), "%s", text);
    return 1;
}

// The segment size of a read the kernel coalesced (UDP_GRO), or 0.
static int SegmentSize(const struct msghdr &h)
{
    if (h.msg_controllen == 0) return 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<struct msghdr *>(&h), c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        if (c->cmsg_len < CMSG_LEN(sizeof(int))) return 0;
        int seg = 0;
        memcpy(&seg, CMSG_DATA(c), sizeof(seg));
        return seg > 0 ? seg : 0;
    }
    return 0;
}

// Copies [off, off + len) of a read that landed in two parts: the first
// kPacketRoom bytes in `first`, the rest in `rest`.
static void CopyOut(unsigned char *to, int off, int len, const unsigned char *first, const unsigned char *rest)
{
    if (off < kPacketRoom) {
        int k = len < kPacketRoom - off ? len : kPacketRoom - off;
        memcpy(to, first + off, static_cast<size_t>(k));
        to += k;
        off += k;
        len -= k;
    }
    if (len > 0) memcpy(to, rest + (off - kPacketRoom), static_cast<size_t>(len));
}

// Passes one checked datagram on: true when b went to the engine (and the
// caller needs a fresh buffer in its place).
bool CSubUdp::Deliver(CRuxBuff *b, int rc, sockaddr_in *from, unsigned char *area, int n)
{
    if (rc == 0) {
        OnUnkownPack(reinterpret_cast<sockaddr *>(from), area, n);
        return false;
    }
    if (rc < 0) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    b->SetFromAddr(reinterpret_cast<sockaddr *>(from));
    b->recvSock = this;
    owner_->_OnReadRuxBuff(b);
    b->Release();
    return true;
}

void CSubUdp::DoThreadWork0()
{
    // Up to kBatch reads per system call, each up to kRecvArea bytes: one
    // datagram, or a run the kernel kept whole (UDP_GRO) to be cut here. A
    // read lands straight in a pooled packet buffer; only the part past its
    // room (a longer datagram, or the later datagrams of a run) spills into an
    // area of its own.
    static const int kSpill = kRecvArea - kPacketRoom;
    // Left uninitialised: only an oversized datagram or a run ever touches
    // them, so their megabyte stays unpaged while the kernel cuts runs itself.
    std::unique_ptr<unsigned char[]> spill(new unsigned char[static_cast<size_t>(kBatch) * kSpill]);
    std::unique_ptr<unsigned char[]> whole(new unsigned char[static_cast<size_t>(kRecvArea) + 1]);
    // The later datagrams' bytes inside a slot's room, kept before the first
    // datagram (converted in place) goes on.
    std::unique_ptr<unsigned char[]> keep(new unsigned char[kPacketRoom]);
    struct mmsghdr msgs[kBatch];
    struct iovec iov[kBatch][2];
    sockaddr_in from[kBatch];
    union {
        char buf[CMSG_SPACE(sizeof(int)) + 32];
        struct cmsghdr align;
    } ctl[kBatch];
    // Fresh buffers come from a stock taken from the pools a batch at a time:
    // one pool lock per batch rather than one per datagram.
    CBuffStock stock(lib_);
    CRuxBuff *slot[kBatch];
    for (CRuxBuff *&b : slot) b = stock.Take();
    CRuxBuff *next = stock.Take();  // takes the later datagrams of a run
    struct pollfd p[2];
    p[0].fd = fd_;
    p[0].events = POLLIN;
    p[1].fd = wake_;
    p[1].events = POLLIN;
    bool wait = true;
    // A slot stays set up until a read fills it: a round trip mostly reads
    // one datagram of the sixteen, and only that slot is set up again.
    bool ready[kBatch] = {};
    // Datagrams that come close together (a round trip's) are waited for
    // awake, as the engine's workers wait for their jobs, but only after a
    // round trip's read (kRoundTripPackets, kRoundTripSends): between the
    // bursts of a stream of data, or the acknowledgements of its sender, the
    // thread would only spin.
    CAwakeWait awake(kAwakeWait);
    bool lone = true;
    uint64_t sentBefore = sentPackets_.load(std::memory_order_relaxed);
    while (closed_.load() == 0) {
        // Read on while datagrams are there; sleep in poll only when none is.
        if (wait) {
            p[0].revents = p[1].revents = 0;
            if (!lone ||
                !awake.Wait([&] { return poll(p, 1, 0) > 0 || closed_.load(std::memory_order_relaxed) != 0; })) {
                int r = poll(p, 2, 100);
                if (lone) awake.Woke();
                if (closed_.load() != 0) break;
                if (r <= 0 || (p[0].revents & POLLIN) == 0) continue;
            }
        }
        for (CRuxBuff *&b : slot) {
            if (b == nullptr) b = stock.Take();
        }
        for (int i = 0; i < kBatch; ++i) {
            if (ready[i]) {
                msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
                msgs[i].msg_hdr.msg_controllen = sizeof(ctl[i].buf);
                continue;
            }
            ready[i] = true;
            iov[i][0].iov_base = slot[i]->ReceiveRoom(kPacketRoom);
            iov[i][0].iov_len = kPacketRoom;
            iov[i][1].iov_base = spill.get() + static_cast<size_t>(i) * kSpill;
            iov[i][1].iov_len = kSpill;
            memset(&msgs[i].msg_hdr, 0, sizeof(msgs[i].msg_hdr));
            msgs[i].msg_hdr.msg_iov = iov[i];
            msgs[i].msg_hdr.msg_iovlen = 2;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            msgs[i].msg_hdr.msg_control = ctl[i].buf;
            msgs[i].msg_hdr.msg_controllen = sizeof(ctl[i].buf);
        }
        int got = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
        // Sends since the read before, not counting the answers to this one.
        const uint64_t sent = sentPackets_.load(std::memory_order_relaxed);
        const bool fewSent = sent - sentBefore <= static_cast<uint64_t>(kRoundTripSends);
        if (got > 0) sentBefore = sent;
        // A short batch drained the socket: poll next rather than a read
        // that would only answer EAGAIN (poll returns at once if more came).
        wait = got < kBatch;
        // A round trip's record may bring the acknowledgement it asked for;
        // a run the kernel coalesced is a stream's, counted by its datagrams.
        int datagrams = got;
        for (int i = 0; i < got; ++i) ready[i] = false;  // filled, maybe replaced below
        if (got <= 0 || owner_ == nullptr) {
            lone = got <= kRoundTripPackets;
            continue;
        }
        CWakeBatch wakes;  // the workers hear of the whole batch at once
        for (int i = 0; i < got; ++i) {
            CRuxBuff *b = slot[i];
            int n = static_cast<int>(msgs[i].msg_len);
            const unsigned char *rest = static_cast<const unsigned char *>(iov[i][1].iov_base);
            int seg = SegmentSize(msgs[i].msg_hdr);
            if (seg > 0 && seg < n) {
                datagrams += (n - 1) / seg;
                coalesced_.fetch_add(1, std::memory_order_relaxed);
                stock.RoundTrips(false);  // a stream's burst, cut into buffers below
                // Cut short: only the whole datagrams in it are known.
                if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) n -= n % seg;
            } else {
                seg = n;
            }
            const unsigned char *first = b->GetHead();
            int off = 0;
            if (seg <= kPacketRoom) {
                // The first datagram stays where it landed.
                int inRoom = n < kPacketRoom ? n : kPacketRoom;
                if (inRoom > seg) memcpy(keep.get() + seg, first + seg, static_cast<size_t>(inRoom - seg));
                first = keep.get();
                unsigned char *area = b->GetHead();
                area[seg] = 0;  // the storage has spare bytes behind its room
                int rc = seg < static_cast<int>(kHeadLen) ? 0 : b->AttachReceived(seg);
                if (Deliver(b, rc, &from[i], area, seg)) slot[i] = nullptr;  // filled before the next read
                off = seg;
            }
            for (; off < n; off += seg) {
                int len = n - off < seg ? n - off : seg;
                unsigned char *area;
                int rc;
                if (len <= kPacketRoom) {
                    area = next->ReceiveRoom(kPacketRoom);
                    CopyOut(area, off, len, first, rest);
                    area[len] = 0;
                    rc = len < static_cast<int>(kHeadLen) ? 0 : next->AttachReceived(len);
                } else {
                    area = whole.get();
                    CopyOut(area, off, len, first, rest);
                    area[len] = 0;
                    rc = next->Attach(area, len);
                }
                if (Deliver(next, rc, &from[i], area, len)) next = stock.Take();
            }
        }
        lone = datagrams <= kRoundTripPackets && fewSent;
        if (lone) roundTripReads_.fetch_add(1, std::memory_order_relaxed);
        stock.RoundTrips(lone);
    }
    for (CRuxBuff *b : slot) {
        if (b != nullptr) b->Release();
    }
    next->Release();
    IRuxUnkownPackSink *s = unknown_.load();
    if (s != nullptr) s->OnThreadExit();
}

// Stamps a data or notify packet with the next transmission number of its
// channel; false when it was acknowledged meanwhile and need not go out.
static bool Stamp(CRuxBuff *b, const PacketLayout &L)
{
    uint16_t flags = b->GetFlags();
    int type = PacketType(flags, L);
    if ((flags & L.forwardedBit) != 0 || (type != kTypeNotify && type != kTypeData)) return true;
    if (b->acked.load(std::memory_order_relaxed) != 0) return false;
    if (b->serialCounter != nullptr) {
        if (b->channelLock != nullptr) b->channelLock->Lock();
        uint16_t serial = static_cast<uint16_t>(b->serialCounter->fetch_add(1) + 1);
        b->SetSerial(serial);
        b->lastSerial.store(serial, std::memory_order_relaxed);
        if (b->channelLock != nullptr) b->channelLock->Unlock();
    }
    return true;
}

static size_t WireLen(const struct iovec *v, int k)
{
    size_t n = 0;
    for (int i = 0; i < k; ++i) n += v[i].iov_len;
    return n;
}

static bool SameTo(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Stamps and sends taken packets (the caller holds the turn) in as few system
// calls as runs allow. Packets acknowledged meanwhile are dropped and the
// others kept in batch[0..kept), in order; those from the first that failed,
// batch[done..kept), are left with their references for the caller to queue.
CSubUdp::SendOutcome CSubUdp::SendTaken(CRuxBuff **batch, int taken)
{
    const PacketLayout &L = lib_->Layout();
    WireParts parts[kSendBatch];
    struct iovec iov[kSendBatch][3];
    int iovs[kSendBatch];
    size_t lens[kSendBatch];
    // One message per run of datagrams to one address; a run of equal
    // datagrams (the last may be shorter) leaves as one UDP GSO send, cut
    // into datagrams below the socket: one pass of the stack for the run.
    struct mmsghdr msgs[kSendBatch];
    struct iovec runIov[kSendBatch * 3];
    int runFirst[kSendBatch + 1];
    union {
        char buf[CMSG_SPACE(sizeof(uint16_t))];
        struct cmsghdr align;
    } ctl[kSendBatch];
    int n = 0;
    for (int i = 0; i < taken; ++i) {
        CRuxBuff *b = batch[i];
        if (!Stamp(b, L) || HostToWireParts(b->GetBuff(), static_cast<size_t>(b->GetLen()),
                                            static_cast<size_t>(b->GetMaxLen() - b->GetLen()), L, parts[n]) != 0) {
            b->Release();  // acknowledged meanwhile, or no packet at all
            continue;
        }
        batch[n] = b;
        WireParts &w = parts[n];
        int k = 0;
        iov[n][k++] = {w.head, w.headLen};
        if (static_cast<size_t>(b->GetLen()) > w.headLen)
            iov[n][k++] = {b->GetBuff() + w.headLen, static_cast<size_t>(b->GetLen()) - w.headLen};
        if (w.hasTail) iov[n][k++] = {w.tail, kTailLen};
        iovs[n] = k;
        lens[n] = WireLen(iov[n], k);
        ++n;
    }
    SendOutcome out;
    out.kept = n;
    // Runs: datagrams to one address, all as long as the first but the last.
    const bool gso = gso_.load(std::memory_order_relaxed);
    int runs = 0, used = 0;
    for (int i = 0; i < n;) {
        int j = i + 1;
        size_t total = lens[i];
        while (gso && j < n && lens[j - 1] == lens[i] && lens[j] <= lens[i] && total + lens[j] <= 65000 &&
               SameTo(batch[j]->ToAddr(), batch[i]->ToAddr())) {
            total += lens[j];
            ++j;
        }
        struct msghdr &h = msgs[runs].msg_hdr;
        memset(&h, 0, sizeof(h));
        h.msg_name = &batch[i]->ToAddr();
        h.msg_namelen = sizeof(sockaddr_in);
        h.msg_iov = runIov + used;
        for (int k = i; k < j; ++k) {
            for (int v = 0; v < iovs[k]; ++v) runIov[used++] = iov[k][v];
        }
        h.msg_iovlen = static_cast<size_t>(runIov + used - h.msg_iov);
        if (j - i > 1) {
            h.msg_control = ctl[runs].buf;
            h.msg_controllen = sizeof(ctl[runs].buf);
            struct cmsghdr *c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t seg = static_cast<uint16_t>(lens[i]);
            memcpy(CMSG_DATA(c), &seg, sizeof(seg));
        }
        runFirst[runs++] = i;
        i = j;
    }
    runFirst[runs] = n;
    int doneRuns = 0;
    int &done = out.done;  // packets
    while (doneRuns < runs) {
        int r = -1;
        if (fd_ >= 0) {
            r = sendmmsg(fd_, msgs + doneRuns, static_cast<unsigned>(runs - doneRuns), MSG_NOSIGNAL);
            sendCalls_.fetch_add(1, std::memory_order_relaxed);
        }
        uint32_t now = GetTimer()->GetTickCount();
        if (r > 0) {
            int upto = runFirst[doneRuns + r];
            sentPackets_.fetch_add(static_cast<uint64_t>(upto - done), std::memory_order_relaxed);
            for (int i = done; i < upto; ++i) {
                batch[i]->OnSent(now);
                batch[i]->Release();
            }
            done = upto;
            doneRuns += r;
            continue;
        }
        // A kernel or route that takes no segmented sends: datagrams one by
        // one from now on.
        bool segmented = runFirst[doneRuns + 1] - runFirst[doneRuns] > 1;
        if (segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
            gso_.store(false, std::memory_order_relaxed);
        out.runFailed = segmented;
        break;
    }
    return out;
}

// Back at the front of the queue, in order: batch[from..to), whose references
// the queue takes over.
void CSubUdp::PutBack(CRuxBuff **batch, int from, int to)
{
    for (int i = to - 1; i >= from; --i) {
        sendQueue_.AddBuff2(batch[i]);
        batch[i]->Release();
    }
}

void CSubUdp::DoThreadWork1()
{
    uint32_t closingSince = 0;
    bool holding = false;  // this thread has the turn
    CRuxBuff *batch[kSendBatch];
    for (;;) {
        // A closing socket still sends what is queued (broken notices), for
        // at most 100 ms.
        if (closed_.load() != 0) {
            uint32_t now = GetTimer()->GetTickCount();
            if (closingSince == 0) closingSince = now | 1;
            if (TickSpan(now, closingSince) > 100) break;
        }
        // One sender at a time per socket: transmission numbers go out in the
        // order they were stamped, so the peer never sees a whole batch
        // overtaken by another thread's (which would look like loss). The
        // others sleep until the turn is free and packets wait.
        if (!holding && busy_.exchange(true)) {
            sendEvent_.WaitUnless(
                [this] { return (sendQueue_.GetCount() > 0 && !busy_.load()) || closed_.load() != 0; }, 100);
            continue;
        }
        holding = true;
        int taken = sendQueue_.GetBuffs(batch, kSendBatch);
        if (taken == 0) {
            holding = false;
            busy_.store(false);
            if (sendQueue_.GetCount() > 0) continue;  // pushed while the turn was being given up
            if (closed_.load() != 0) break;
            sendEvent_.WaitUnless(
                [this] { return (sendQueue_.GetCount() > 0 && !busy_.load()) || closed_.load() != 0; }, 100);
            continue;
        }
        // The turn is kept while packets wait: handing it to another sender
        // per batch would only cost a wake-up each time.
        SendOutcome o = SendTaken(batch, taken);
        if (o.done < o.kept) {
            // The packet at `done` failed: it is retried from the front of the
            // queue up to ten times in its life, then counted as sent; the
            // rest of the batch goes back behind it, in order.
            CRuxBuff *f = batch[o.done];
            bool retry = o.runFailed || f->failures++ < 10;
            if (!retry) {
                f->OnSent(GetTimer()->GetTickCount());
                f->Release();
                ++o.done;
            }
            PutBack(batch, o.done, o.kept);
            holding = false;
            busy_.store(false);
            sendEvent_.SetEvent2();  // a sleeping sender may take the next turn
        }
    }
    if (holding) busy_.store(false);
}

}  // namespace RUX2
