/*
 * Holds what the hole and TURN protocols share. Construction takes the shared RUX transfers and
 * the cloud-server instance and creates the own reliable-UDP transfer. The destructor clears
 * transfer_ and session_ before the SOUP base runs, so the base never deletes a shared transfer;
 * only rudp_ and udp_ are deleted.
 */
#include "ProtocolOvix.h"

#include <arpa/inet.h>

#include "TransferFactory.h"
#include "TransferUdp.h"
#include "cross_util.h"

ProtocolOvix::ProtocolOvix()
{
    random_ = zentoa::Random32();
    ovix_ = COvixXml::getInstance();
    rux_ = CreateTransferInstance(Transfer::TRANSFER_RUX);
    rux2_ = CreateTransferInstance(Transfer::TRANSFER_RUX2);
    rudp_ = CreateTransferInstance(Transfer::TRANSFER_RUDP);
}

ProtocolOvix::~ProtocolOvix()
{
    // The RUX transfers are shared and stay; the base deletes nothing of ours.
    transfer_ = nullptr;
    session_ = nullptr;
    delete rudp_;
    delete udp_;
}

void ProtocolOvix::setOvixServer(unsigned ipv4, unsigned short port)
{
    ovixIPv4_.store(ipv4);
    // The port arrives in network order and is kept in host order; the address is kept as given.
    ovixPort_.store(ntohs(port));
}

void ProtocolOvix::OnConnect(void *, int error)
{
    if (error == 0) {
        setConnected(true);
        // Only a connect still in progress becomes kConnected; a state already set to disconnected
        // stays.
        if (state() == kConnecting) setState(kConnected);
    } else {
        setState(kDisconnected);
    }
}

Transfer *ProtocolOvix::freshUdp()
{
    // Each reliable-UDP negotiation replaces the previous plain-UDP transfer.
    delete udp_;  // an earlier connect's, its socket long handed over
    udp_ = new TransferUdp();
    return udp_;
}

int ProtocolOvix::takeUdpSocket() { return udp_ != nullptr ? udp_->GetSockFd() : -1; }

bool ProtocolOvix::waitStream(const std::atomic<bool> &stop, int ms)
{
    return waitFor([&] { return connected() || stop.load() || state() != kConnecting; }, ms);
}

void ProtocolOvix::closeSession()
{
    soup_.SetSession(nullptr, nullptr);
    // The sink is detached before Close, so the transfer reports nothing more for this session.
    if (transfer_ != nullptr && session_ != nullptr) {
        transfer_->SetSink(session_, nullptr);
        transfer_->Close(session_);
    }
    setConnected(false);
}
