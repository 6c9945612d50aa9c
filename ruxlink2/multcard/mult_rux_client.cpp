/*
 * Implements one link of a multi-card stream on an engine of its own: the engine's stream
 * callbacks land here and pass on to the owning CMultCardTcp. The link stream comes from a connect
 * the engine reports or from SetRuxTcp, and is kept with a life reference under lock_ until
 * CloseTcp destroys it.
 */
#include "mult_rux_client.h"

#include "engine/ruxlink_imp.h"
#include "runtime/rux_library.h"

namespace RUX2 {

static const int kLinkFloatSize = 1024000;

CMultRuxClient::~CMultRuxClient()
{
    CloseTcp();
    CloseRuxBase();
}

int CMultRuxClient::BindAddListen(const char *ip, long port)
{
    // Any earlier stream and engine go before a new engine is created, given one UDP send thread
    // and this object as sink, and bound.
    CloseTcp();
    CloseRuxBase();
    engine_ = CreateRuxlinkIn(*lib_);
    if (engine_ == nullptr) return 0;
    engine_->SetServerBlockSize(0);
    engine_->SetUdpSendThreadCount(1);
    engine_->SetSink(this);
    return engine_->Create(const_cast<char *>(ip), static_cast<unsigned short>(port));
}

int CMultRuxClient::Connect(const char *ip, long port)
{
    if (engine_ != nullptr)
        engine_->Connect(const_cast<char *>(ip), static_cast<unsigned short>(port), 0, 0, 0, 50, nullptr, owner_,
                         nullptr);
    return 1;
}

void CMultRuxClient::SetRuxTcp(IRuxTcp *t)
{
    CloseTcp();
    CSubLock g(lock_);
    t->AddLife();
    link_ = t;
    linkId_ = t->GetStreamID();
}

void CMultRuxClient::OnStreamConnect(IRuxTcp *t, int result)
{
    if (result != 0) return;  // a link that fails is left out
    CloseTcp();
    {
        CSubLock g(lock_);
        t->AddLife();
        // Each link stream accepts up to 1024000 bytes of unsent data.
        t->SetFloatDataSize(kLinkFloatSize);
        linkId_ = t->GetStreamID();
        link_ = t;
    }
    // The owner counts this link down; the last one to connect sends the join request.
    if (owner_ != nullptr) owner_->OnMultCardClientConnect(this);
}

int CMultRuxClient::SynSendBuff(const unsigned char *data, int len)
{
    CSubLock g(lock_);
    // Data goes out only after SetState has marked the link usable following the join;
    // InternalSendBuff skips that check so join messages can pass before it.
    if (link_ == nullptr || link_->IsConnected() == 0 || linkState_.load() == 0) return 0;
    if (link_->SendBuff(const_cast<unsigned char *>(data), len) == 0) return 0;
    ++sentCount_;
    return 1;
}

int CMultRuxClient::InternalSendBuff(const unsigned char *data, int len)
{
    CSubLock g(lock_);
    if (link_ == nullptr || link_->SendBuff(const_cast<unsigned char *>(data), len) == 0) return 0;
    ++sentCount_;
    return 1;
}

int CMultRuxClient::IsConnected()
{
    CSubLock g(lock_);
    return link_ != nullptr && link_->IsConnected() != 0 && linkState_.load() != 0 ? 1 : 0;
}

int CMultRuxClient::IsSameTcp(uint16_t streamId)
{
    CSubLock g(lock_);
    return link_ != nullptr && linkId_ == streamId ? 1 : 0;
}

void CMultRuxClient::SetState(int s)
{
    CSubLock g(lock_);
    if (link_ == nullptr || owner_ == nullptr) {
        if (owner_ != nullptr) owner_->Library()->Log("no tcp\n");
        return;
    }
    owner_->Library()->Log("MultTcp %d's Tcp %d set state %d\n", owner_->GetMultCardID(), linkId_, s);
    linkState_.store(static_cast<uint8_t>(s));
}

void CMultRuxClient::CloseTcp()
{
    IRuxTcp *t = nullptr;
    {
        CSubLock g(lock_);
        t = link_;
        link_ = nullptr;
        linkId_ = -1;
        sentCount_ = 0;
    }
    // The stream is destroyed only after lock_ is let go.
    if (t != nullptr) t->Destroy();
}

void CMultRuxClient::CloseRuxBase()
{
    IRuxlink *e = engine_;
    // The pointer is cleared before Destroy, so a second call finds nothing to close.
    engine_ = nullptr;
    if (e != nullptr) e->Destroy();
}

void CMultRuxClient::OnStreamNeedMoreData(IRuxTcp *t, int n)
{
    if (owner_ != nullptr) owner_->OnStreamNeedMoreData(t, n);
}

void CMultRuxClient::OnStreamChancetoFillBuff(IRuxTcp *)
{
    if (owner_ != nullptr) owner_->OnStreamChancetoFillBuff();
}

}  // namespace RUX2
