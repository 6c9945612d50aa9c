#ifndef RUXLINK2_MULTCARD_MULT_RUX_CLIENT_H
#define RUXLINK2_MULTCARD_MULT_RUX_CLIENT_H

// One link of a RUX2 multi-card stream: a RUX2 stream, usually on an engine of
// the link's own that is bound to one local card, whose sink is this object.

#include "linux/rux_lock.h"
#include "mult_card_tcp.h"
#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class CMultRuxClient : public IMultLink, public IRuxTcpSink {
public:
    explicit CMultRuxClient(RuxLibrary *lib) : lib_(lib), lock_(1) {}
    ~CMultRuxClient() override;

    // IMultLink
    void SetOwner(CMultCardTcp *owner) override { owner_ = owner; }
    int BindAddListen(const char *ip, long port) override;
    int Connect(const char *ip, long port) override;
    int SynSendBuff(const unsigned char *data, int len) override;
    int InternalSendBuff(const unsigned char *data, int len) override;
    int IsConnected() override;
    int IsSameTcp(uint16_t streamId) override;
    void Close() override { CloseTcp(); }
    void CloseRuxBase() override;
    void SetState(int s) override;
    int GetState() override { return linkState_.load(); }

    // IRuxTcpSink
    void OnStreamConnect(IRuxTcp *t, int result) override;
    void OnStreamNeedMoreData(IRuxTcp *t, int n) override;
    void OnStreamChancetoFillBuff(IRuxTcp *t) override;

    void SetRuxTcp(IRuxTcp *t) override;
    void CloseTcp();
    int SentCount() const { return sentCount_.load(); }

private:
    RuxLibrary *lib_;  // the generation of the link's own engine
    CMultCardTcp *owner_ = nullptr;
    IRuxlink *engine_ = nullptr;
    IRuxTcp *link_ = nullptr;  // holds one life reference
    CLockBase lock_;
    int linkId_ = -1;
    std::atomic<int> sentCount_{0};
    std::atomic<uint8_t> linkState_{0};
};

}  // namespace RUX2

#endif
