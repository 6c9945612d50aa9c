#ifndef RUXLINK2_RUNTIME_RUX_BUFF_H
#define RUXLINK2_RUNTIME_RUX_BUFF_H

// One RUX packet in memory, pooled by its library. It is held in host order
// from being received or built until it is transmitted; a transmission sends a
// wire-order copy, so a resend starts again from host order.
//
// Hand-over between a stream's worker and a sender thread: the worker writes
// the packet, marks it queued (send state 1) and queues it; the sender thread
// stamps the serial, sends and marks it sent (2). The worker touches the header
// of a packet only while it is not queued; the bookkeeping the two share is
// atomic.

#include <netinet/in.h>
#include <string.h>

#include <atomic>

#include "packet/rux_wire.h"
#include "smart_buff.h"

namespace RUX2 {

class RuxLibrary;
class CSubUdp;

enum SendState : uint8_t { kSendNew = 0, kSendQueued = 1, kSendSent = 2 };

// Event kinds of a record buffer handed to a stream.
enum EventKind : uint8_t { kEvDataRead = 0, kEvDataWritten = 1, kEvMsgRead = 2, kEvMsgWritten = 3 };

// Bytes a packet buffer holds without regrowing: a packet of any usual size.
static const int kPacketRoom = 2048;

class CRuxBuff : public CSmartBuff {
public:
    explicit CRuxBuff(RuxLibrary *lib) : lib_(lib) { ResetMembers(); }
    ~CRuxBuff() override;

    // A new packet buffer: with room for a whole packet.
    static CRuxBuff *NewPacket(RuxLibrary *lib);
    // A packet buffer that a full pool lets go is parked with the library,
    // storage and all, for the pools' next new one; others are deleted.
    void Delete() override;

    void Reset() override;

    const PacketLayout &Layout() const;
    RuxLibrary *Library() const { return lib_; }

    unsigned char *GetHead() { return data_; }
    unsigned char *GetTailHead() { return data_ + len_; }
    unsigned char *GetDataPoint() { return data_ + kHeadLen; }
    int GetDataLen() const { return len_ - static_cast<int>(kHeadLen); }
    unsigned char *ChangeDataPoint(int n) { return ChangePoint(n + static_cast<int>(kHeadLen)); }

    // Copies a received datagram and checks it: 1 a packet (now in host order),
    // 0 not a RUX packet, -1 a RUX packet too short for its header's claims.
    int Attach(const unsigned char *data, int len);
    // Room for a datagram of up to n bytes, received straight into this buffer.
    unsigned char *ReceiveRoom(int n) { return ChangePoint(n); }
    // As Attach, for len bytes received into ReceiveRoom: no copy.
    int AttachReceived(int len);
    int CheckSum();
    CRuxBuff *PatchTimeCode();
    void SelfPatchTimeCode();
    CRuxBuff *Clone();

    void SetOwnerTcp(CRef *owner);
    CRef *GetOwnerTcp() const { return owner_; }
    void SetFromAddr(const sockaddr *a) { memcpy(&from_, a, sizeof(from_)); }
    void SetToAddr(const sockaddr *a) { memcpy(&to_, a, sizeof(to_)); }
    sockaddr_in &FromAddr() { return from_; }
    sockaddr_in &ToAddr() { return to_; }
    void OnSent(uint32_t now);

    // host-order header fields
    uint16_t GetDes() const { return HostHead::Dest(data_); }
    uint16_t GetSerial() const { return HostHead::Serial(data_); }
    uint16_t GetIndex() const { return HostHead::Index(data_); }
    uint16_t GetFlags() const { return HostHead::Flags(data_); }
    void SetDes(uint16_t v) { HostHead::SetDest(data_, v); }
    void SetSerial(uint16_t v) { HostHead::SetSerial(data_, v); }
    void SetIndex(uint16_t v) { HostHead::SetIndex(data_, v); }
    void SetFlags(uint16_t v) { HostHead::SetFlags(data_, v); }
    int GetType() const { return PacketType(GetFlags(), Layout()); }
    void SetType(int t) { SetFlags(WithType(GetFlags(), t, Layout())); }
    int GetChannel() const { return PacketChannel(GetFlags(), Layout()); }
    void SetChannel(int ch) { SetFlags(WithChannel(GetFlags(), ch, Layout())); }
    uint32_t GetTail() const;
    void SetTail(uint32_t id);

    // Builds an empty packet of len bytes, zero-filled.
    unsigned char *MakeEmpty(int len);

    // bookkeeping
    CSubUdp *recvSock = nullptr;
    CSubUdp *sendSock = nullptr;
    std::atomic<uint16_t> *serialCounter = nullptr;
    CLockBase *channelLock = nullptr;
    std::atomic<uint32_t> stamp{0};  // tick of the last transmission, 0 before the first
    std::atomic<uint8_t> acked{0};
    std::atomic<uint8_t> sendState{kSendNew};
    uint8_t channelIndex = 0;
    uint8_t failures = 0;  // sender retries, or the event kind of a record
    std::atomic<uint8_t> lossMark{0};
    std::atomic<uint8_t> transmissions{0};
    uint8_t firstSends = 0;
    uint8_t resent = 0;  // the send pass sent it again
    uint16_t handOut = 0;
    std::atomic<uint16_t> lastSerial{0};  // serial of the last transmission
    // Queued by a sender's packing write: its bytes follow room for a header.
    uint8_t packed = 0;

private:
    void ResetMembers();

    RuxLibrary *lib_;
    CRef *owner_ = nullptr;
    sockaddr_in from_;
    sockaddr_in to_;
};

}  // namespace RUX2

#endif
