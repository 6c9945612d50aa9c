#ifndef RUXLINK2_RELAY_RELAY_CHANNELS_H
#define RUXLINK2_RELAY_RELAY_CHANNELS_H

// The relay channels an engine has opened (the peer side of a relay). Each
// channel is registered with its relay server from the manager's thread, one
// pass over all channels per interval, until its registrations run out or a
// relayed handshake over it completes. A stream connected with a channel's
// name sends through that channel's server, its id in every packet's tail.

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <list>
#include <string>

#include "linux/rux_thread.h"
#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class CUdp;
class RuxLibrary;

struct RelayChannel {
    uint32_t id;
    sockaddr_in server;
    std::string name;
    int remaining;  // registrations still to send
};

class CRuxTransSessionM : public IRuxTrans, public IThreadCall {
public:
    explicit CRuxTransSessionM(RuxLibrary *lib);
    ~CRuxTransSessionM() override;

    // IRuxTrans
    void OpenChannel(char *server, unsigned short port, char *channel) override;
    void CloseChannel(char *server, unsigned short port, char *channel) override;
    void CloseAllChannels() override;

    uint32_t GetChannel(const char *name) const;
    // The server of the first channel of that name; out stays as it is when none.
    void GetChannelAddr(sockaddr_in &out, const char *name);
    // Removes the first channel of that id (a relayed handshake completed or gave up).
    void CloseChannel(uint32_t id);

    void SetUdp(CUdp *udp);
    void Start();
    void Stop();
    // One registration pass over all channels.
    void RegisterChannels();
    int ChannelCount();

    void DoThreadWork0() override;

    static const size_t kMaxName = 51;  // the channel record's field holds 51 characters

private:
    RuxLibrary *lib_;
    CLockBase lock_;
    CUdp *udp_ = nullptr;  // guarded by lock_
    CRuxInterEvent wake_;
    std::atomic<int> stop_{1};
    CCustCallThread<CRuxTransSessionM> thread_;
    std::list<RelayChannel> channels_;
};

// The 14-byte relay-register datagram (wire order) of a channel: header with
// the tail, tail-behind and to-be-forwarded flags and type 8, then the id.
int EncodeRelayRegister(uint8_t *buf, size_t size, uint32_t channelId, const struct PacketLayout &L);

}  // namespace RUX2

#endif
