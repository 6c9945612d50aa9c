#include "ProtocolFactory.h"

#include <atomic>
#include <new>

#include "ProtocolBubble.h"
#include "ProtocolHole.h"
#include "ProtocolSoupOverTcp.h"
#include "ProtocolSoupOverWebSocket.h"
#include "ProtocolTurn.h"

namespace zentoa {

namespace {

std::atomic<ProtocolMaker> g_maker{nullptr};

// A protocol not built into this library: its connect fails at once and
// every other operation answers a failure.
class ProtocolUnbuilt : public Protocol {
public:
    explicit ProtocolUnbuilt(_enProtocolType type) : type_(type) {}
    int PtzCtrl(int, REMOTE_PTZ_CMD, bool, char, char) override { return -1; }
    int OpenChannel(int, int, bool) override { return -1; }
    int ConnectToServer(const char *, unsigned short, char *) override { return -1; }
    int CheckUser(char *, char *) override { return -1; }
    int Close() override { return 0; }
    void setOvixServer(unsigned, unsigned short) override {}
    void setSink(ProtocolSink *) override {}
    int getChannelCount() override { return -1; }
    int startMotionDetection() override { return -1; }
    int stopMotionDetection() override { return -1; }
    int getStreamDes(_tagStreamDes &) override { return -1; }
    int VconCreate(const char *) override { return -1; }
    int VconSend(int, const void *, unsigned long) override { return -1; }
    int VconDestroy(int) override { return -1; }
    const char *ProtoName() override { return ProtocolTypeName(type_); }
    const char *ConnectStepStr() override { return "not built"; }
    int VoP2PCall(int) override { return -1; }
    int VoP2PHangup() override { return -1; }
    int VoP2PTalkSend(void *, unsigned long, unsigned long long, const char *, int, int, int, float) override
    {
        return -1;
    }
    int PullAlarmMsg(const char *, int, long) override { return -1; }
    int SendData(void *, unsigned long) override { return -1; }
    int FetchRecLists(char *, int, long, long, int, int, int) override { return -1; }
    int Replay(const char *, char *, int, int, int, int) override { return -1; }

private:
    _enProtocolType type_;
};

}  // namespace

void SetProtocolMaker(ProtocolMaker maker) { g_maker.store(maker); }

const char *ProtocolTypeName(int type)
{
    static const char *const names[Protocol::kProtocolCount] = {"bubble", "hole", "turn", "stcp", "websocket"};
    return type >= 0 && type < Protocol::kProtocolCount ? names[type] : nullptr;
}

}  // namespace zentoa

Protocol *Protocol::CreateProtocolIns(_enProtocolType type)
{
    if (static_cast<int>(type) < 0 || static_cast<int>(type) >= kProtocolCount) return nullptr;
    zentoa::ProtocolMaker maker = zentoa::g_maker.load();
    if (maker != nullptr) return maker(type);
    if (type == PROTOCOL_SOUP_OVER_TCP) return new (std::nothrow) ProtocolSoupOverTcp();
    if (type == PROTOCOL_BUBBLE) return new (std::nothrow) ProtocolBubble();
    if (type == PROTOCOL_HOLE) return new (std::nothrow) ProtocolHole();
    if (type == PROTOCOL_TURN) return new (std::nothrow) ProtocolTurn();
    if (type == PROTOCOL_SOUP_OVER_WEBSOCKET) return new (std::nothrow) ProtocolSoupOverWebSocket();
    return new (std::nothrow) zentoa::ProtocolUnbuilt(type);
}
