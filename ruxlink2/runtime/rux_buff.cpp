/*
 * Implements the pooled packet buffer. A packet arrives through Attach or AttachReceived, which
 * convert a whole RUX packet from wire order to host order in place. It leaves either as a
 * wire-order copy built by PatchTimeCode, so the original stays in host order for a resend, or
 * converted in place by SelfPatchTimeCode. OnSent stamps the buffer after each transmission. Reset
 * drops the bookkeeping and the owner reference so a pool can reuse the buffer, and Delete parks
 * packet-sized storage with the library instead of freeing it.
 */
#include "rux_buff.h"

#include <stdlib.h>

#include "byte_io.h"
#include "linux/rux_clock.h"
#include "rux_library.h"

namespace RUX2 {

CRuxBuff::~CRuxBuff()
{
    if (owner_ != nullptr) owner_->Release();
}

CRuxBuff *CRuxBuff::NewPacket(RuxLibrary *lib)
{
    CRuxBuff *b = new CRuxBuff(lib);
    b->ChangePoint(kPacketRoom);
    b->len_ = 0;
    return b;
}

void CRuxBuff::Delete()
{
    // Only storage still sized at packet room plus kSpare, with no owner, may be parked; a buffer
    // that grew or has an owner is deleted as usual.
    const bool packetRoom = data_ != nullptr && cap_ == kPacketRoom + kSpare && owner_ == nullptr;
    // Parking also needs no outstanding reference and room in the library's stash; when ParkBuff
    // refuses, the normal delete runs.
    if (GetRef() == 0 && packetRoom && lib_->ParkBuff(this)) return;
    CSmartBuff::Delete();
}

const PacketLayout &CRuxBuff::Layout() const { return lib_->Layout(); }

void CRuxBuff::ResetMembers()
{
    recvSock = nullptr;
    sendSock = nullptr;
    serialCounter = nullptr;
    channelLock = nullptr;
    memset(&from_, 0, sizeof(from_));
    memset(&to_, 0, sizeof(to_));
    // Read only once the buffer is sent, which stamps it: a clock read here
    // came twice for every packet each end handles.
    stamp.store(0, std::memory_order_relaxed);
    acked.store(0, std::memory_order_relaxed);
    sendState.store(kSendNew, std::memory_order_relaxed);
    channelIndex = 0;
    failures = 0;
    lossMark.store(0, std::memory_order_relaxed);
    transmissions.store(0, std::memory_order_relaxed);
    firstSends = 0;
    resent = 0;
    handOut = 0;
    lastSerial.store(0, std::memory_order_relaxed);
    packed = 0;
}

void CRuxBuff::Reset()
{
    // The owner pointer is cleared before Release is called, so the buffer never points at an
    // owner it no longer references.
    CRef *owner = owner_;
    owner_ = nullptr;
    ResetMembers();
    len_ = 0;
    if (owner != nullptr) owner->Release();
}

void CRuxBuff::SetOwnerTcp(CRef *owner)
{
    // An owner is taken only once: a second call, or a null owner, keeps the current one and adds
    // no reference.
    if (owner_ != nullptr || owner == nullptr) return;
    owner_ = owner;
    owner_->AddRef();
}

unsigned char *CRuxBuff::MakeEmpty(int len)
{
    ChangePoint(len);
    Zero();
    return data_;
}

// The tail is the 32-bit little-endian word just behind the packet's length, read from the spare
// bytes kept behind it.
uint32_t CRuxBuff::GetTail() const { return cms::load_le32(data_ + len_); }

void CRuxBuff::SetTail(uint32_t id) { cms::store_le32(data_ + len_, id); }

int CRuxBuff::Attach(const unsigned char *data, int len)
{
    Bind(const_cast<unsigned char *>(data), len);
    size_t counted = 0;
    int rc = WireToHost(data_, static_cast<size_t>(len_), Layout(), &counted);
    // Any result other than kWireOk gives 0 for not-RUX and -1 for everything else; on success
    // len_ becomes the length WireToHost counted.
    if (rc != kWireOk) return rc == kWireNotRux ? 0 : -1;
    len_ = static_cast<int>(counted);
    return 1;
}

int CRuxBuff::AttachReceived(int len)
{
    // Refuses a negative length and any length that would leave fewer than kSpare bytes behind it,
    // so the tail stays readable.
    if (len < 0 || len + kSpare > cap_) return -1;
    len_ = len;
    size_t counted = 0;
    // Nothing is converted unless it is a whole RUX packet: anything else is
    // handed on as it arrived.
    int rc = WireToHost(data_, static_cast<size_t>(len_), Layout(), &counted);
    if (rc != kWireOk) return rc == kWireNotRux ? 0 : -1;
    len_ = static_cast<int>(counted);
    return 1;
}

int CRuxBuff::CheckSum() { return HeaderVerifies(data_, static_cast<size_t>(len_)) ? 1 : 0; }

CRuxBuff *CRuxBuff::PatchTimeCode()
{
    // The copy comes from a family-0 pool, sized for the packet plus a tail; the source buffer is
    // left in host order.
    CRuxBuff *w = lib_->GetEmptyRuxBuff(0);
    w->ChangePoint(len_ + static_cast<int>(kTailLen));
    // The storage keeps kSpare bytes behind the length, so a tail is always readable.
    int n = HostToWire(data_, static_cast<size_t>(len_), static_cast<size_t>(cap_ - len_), Layout(), w->data_,
                       static_cast<size_t>(w->len_));
    // A failed conversion leaves the copy empty, with length 0.
    w->len_ = n < 0 ? 0 : n;
    return w;
}

void CRuxBuff::SelfPatchTimeCode() { SelfToWire(data_, static_cast<size_t>(len_), Layout()); }

CRuxBuff *CRuxBuff::Clone()
{
    CRuxBuff *c = lib_->GetEmptyRuxBuff(0);
    // A tail is copied only when a header exists and its flags carry the layout's tail-behind bit:
    // len_ 100 with the bit copies 100 + kTailLen bytes, but the clone's length stays 100.
    bool tail = len_ >= static_cast<int>(kHeadLen) && (GetFlags() & Layout().tailBehindBit) != 0;
    int n = len_ + (tail ? static_cast<int>(kTailLen) : 0);
    c->ChangePoint(n);
    if (n > 0) memcpy(c->data_, data_, static_cast<size_t>(n));
    c->len_ = len_;
    c->recvSock = recvSock;
    c->sendSock = sendSock;
    c->serialCounter = serialCounter;
    c->channelLock = channelLock;
    c->from_ = from_;
    c->to_ = to_;
    // Atomics are copied value by value; lastSerial and packed are not copied.
    c->stamp.store(stamp.load());
    c->acked.store(acked.load());
    c->sendState.store(sendState.load());
    c->channelIndex = channelIndex;
    c->failures = failures;
    c->lossMark.store(lossMark.load());
    c->transmissions.store(transmissions.load());
    c->firstSends = firstSends;
    c->resent = resent;
    c->handOut = handOut;
    // The clone takes its own reference on the owner, when there is one.
    c->SetOwnerTcp(owner_);
    return c;
}

void CRuxBuff::OnSent(uint32_t now)
{
    const PacketLayout &L = Layout();
    // Flags are cleared only when a full header is present, so a short buffer is not written past
    // its bytes.
    if (len_ >= static_cast<int>(kHeadLen)) SetFlags(static_cast<uint16_t>(GetFlags() & ~L.sentClearMask));
    stamp.store(now, std::memory_order_relaxed);
    lossMark.store(0, std::memory_order_relaxed);
    if (L.countTransmissions) transmissions.fetch_add(1, std::memory_order_relaxed);
    // The state is stored last with release order, so a thread that reads kSendSent with acquire
    // also sees the stamp, the cleared loss mark and the count.
    sendState.store(kSendSent, std::memory_order_release);
}

}  // namespace RUX2
