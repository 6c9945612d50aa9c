#include "ProtocolSoupOverTcp.h"

#include <string.h>

#include "TransferFactory.h"
#include "cross_log.h"

ProtocolSoupOverTcp::ProtocolSoupOverTcp() = default;

ProtocolSoupOverTcp::~ProtocolSoupOverTcp() = default;

int ProtocolSoupOverTcp::ConnectToServer(const char *host, unsigned short port, char *deviceId)
{
    if (deviceId == nullptr) return -1;
    setState(kConnecting);
    ZLOG_TRACE("SoupOverTcp:%s/%s:%u", deviceId, host != nullptr ? host : "", static_cast<unsigned>(port));
    // A transfer left by an earlier failed connect goes; each connect makes its own.
    releaseTransfer();
    if (strlen(deviceId) == 20) {
        transfer_ = CreateTransferInstance(Transfer::TRANSFER_RDT);
        if (transfer_ != nullptr) session_ = transfer_->Connect(nullptr, 0, nullptr, deviceId);
    } else {
        transfer_ = CreateTransferInstance(Transfer::TRANSFER_TCP);
        if (transfer_ != nullptr) session_ = transfer_->Connect(host, port, nullptr, nullptr);
    }
    if (transfer_ == nullptr || session_ == nullptr) {
        setState(kDisconnected);
        return -1;
    }
    soup_.SetSession(transfer_, session_);
    // Connected before the sink is set: an end that comes at once is then
    // reported as a disconnect, not overwritten.
    setConnected(true);
    setState(kConnected);
    transfer_->SetSink(session_, this);
    // The device may have closed already: its end was just reported.
    return state() == kConnected ? 0 : -1;
}

int ProtocolSoupOverTcp::CheckUser(char *user, char *password)
{
    ZLOG_TRACE("stcp check usr");
    return ProtocolSoup::CheckUser(user, password);
}

int ProtocolSoupOverTcp::Close()
{
    releaseTransfer();
    setConnected(false);
    setState(kDisconnected);
    return 0;
}

int ProtocolSoupOverTcp::SoupAuth(const SOUP::_tagSoupAuthAck &ack)
{
    int r = ProtocolSoup::SoupAuth(ack);
    ZLOG_TRACE("STCP on Auth done:%d", ack.errorCode == 0 ? 1 : 0);
    return r;
}
