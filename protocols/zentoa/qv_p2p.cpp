// The exported qv_p2p_ calls: handles, connect, login, channel, close, and
// the calls that pass straight to the handle's client.

#include "qv_p2p.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "ClientInfo.h"
#include "HandleTable.h"
#include "P2PSession.h"
#include "cross_log.h"
#include "search_device.h"
#include "verify.h"

// The host's callback table, written only through storeCallbacks; each session points at it from
// newSession on.
P2PSDKClientCallBack gQvCallBack;
// The relay address and port handed to every new handle by qv_p2p_create_p2phandle; both are
// guarded by g_tcptLock.
char tcpt_server_addr[64];
unsigned short tcpt_server_port;

namespace {

using zentoa::HandleTable;

// Reported by qv_p2p_GetVersion, logged by qv_p2p_init and stored as client info under key 6.
const char kVersion[] = "0.8.3";
const unsigned short kDefaultRelayPort = 18888;
// The relay server set by qv_p2p_init unless the environment names another.
const char kDefaultRelayEnv[] = "ZENTOA_TCPT_SERVER";
const char kDefaultRelay[] = "192.0.2.40";

// Atomic so that initialised() can test it without a lock; g_initLock only serialises qv_p2p_init
// against qv_p2p_exit.
std::atomic<bool> gP2PSDK_INIT{false};
std::mutex g_initLock;
std::mutex g_tcptLock;

// A handle held for the length of one call.
class Held {
public:
    // Takes over one reference from HandleTable::Acquire or AcquireByVcon; a null pointer is
    // allowed and simply tests false.
    explicit Held(P2PSession *s) : s_(s) {}
    ~Held()
    {
        // Every Acquire must be paired with one Release; the destructor makes that hold on each
        // return path.
        if (s_ != nullptr) HandleTable::Get().Release(s_);
    }
    // Copying is deleted so that a handle can never be released twice.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    P2PSession *operator->() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }
    P2PSession *get() const { return s_; }

private:
    P2PSession *s_;
};

bool initialised(const char *call)
{
    if (gP2PSDK_INIT.load()) return true;
    ZLOG_ERROR("%s: p2p sdk not init", call);
    return false;
}

// A known handle with a client and a standing connection, held for the call.
P2PSession *aliveSession(P2PHandle handle)
{
    // Peer-closed handles are accepted here too, but they pass only if the client is still set and
    // alive is true.
    P2PSession *s = HandleTable::Get().Acquire(handle, HandleTable::kListedOrPeerClosed);
    if (s != nullptr && s->client != nullptr && s->alive.load()) return s;
    // The logged value is 0 both for an unknown handle and for a known one that is not alive.
    ZLOG_ERROR("session not alive :%d", s != nullptr ? static_cast<int>(s->alive.load()) : 0);
    // On refusal the reference taken above is given back, so callers release only what this
    // returns.
    if (s != nullptr) HandleTable::Get().Release(s);
    return nullptr;
}

void storeCallbacks(const P2PSDKClientCallBack *from)
{
    // Used when from is null, so that qv_p2p_exit can clear every callback.
    P2PSDKClientCallBack zero;
    memset(&zero, 0, sizeof zero);
    const P2PSDKClientCallBack &c = from != nullptr ? *from : zero;
// Each pointer is stored atomically with release order, so a thread reading a slot sees either the
// old pointer or the new one. The table is copied, so the host's own table need not outlive the
// call.
#define ZENTOA_STORE(name) __atomic_store_n(&gQvCallBack.name, c.name, __ATOMIC_RELEASE)
    ZENTOA_STORE(OnConnect);
    ZENTOA_STORE(OnDisconnect);
    ZENTOA_STORE(OnRecvFrame);
    ZENTOA_STORE(OnRecvFrameEx);
    ZENTOA_STORE(OnLoginResult);
    ZENTOA_STORE(OnPtzResult);
    ZENTOA_STORE(OnVconRecv);
    ZENTOA_STORE(OnVconEvent);
    ZENTOA_STORE(OnP2PError);
    ZENTOA_STORE(OnVconRecv2);
    ZENTOA_STORE(OnConnectReq);
    ZENTOA_STORE(OnOpenChannel);
    ZENTOA_STORE(OnRecvAlarmMsg);
#undef ZENTOA_STORE
}

void logCallbacks(const P2PSDKClientCallBack *c)
{
    const void *entries[] = {
        reinterpret_cast<const void *>(c->OnConnect),     reinterpret_cast<const void *>(c->OnDisconnect),
        reinterpret_cast<const void *>(c->OnRecvFrame),   reinterpret_cast<const void *>(c->OnRecvFrameEx),
        reinterpret_cast<const void *>(c->OnLoginResult), reinterpret_cast<const void *>(c->OnPtzResult),
        reinterpret_cast<const void *>(c->OnVconRecv),    reinterpret_cast<const void *>(c->OnVconEvent),
        reinterpret_cast<const void *>(c->OnP2PError),    reinterpret_cast<const void *>(c->OnVconRecv2),
        reinterpret_cast<const void *>(c->OnConnectReq),  reinterpret_cast<const void *>(c->OnOpenChannel),
        reinterpret_cast<const void *>(c->OnRecvAlarmMsg)};
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i)
        ZLOG_TRACE("P2PSDKClient callback[%u]:%p", static_cast<unsigned>(i), entries[i]);
}

// The client's 0 stays 0 (ok), its 1 becomes 2 (bad user or password), and any other value, such
// as -1 or 3, becomes 1 (failure).
int map_login_ret(int r) { return r == 0 ? 0 : r == 1 ? 2 : 1; }

// Codes without a case, for example 4 to 7 or 15 to 25, become PTZ_CMD_NONE.
Protocol::REMOTE_PTZ_CMD map_ptz_acttion(int action)
{
    switch (action) {
    case 0: return Protocol::PTZ_CMD_UP;
    case 1: return Protocol::PTZ_CMD_DOWN;
    case 2: return Protocol::PTZ_CMD_LEFT;
    case 3: return Protocol::PTZ_CMD_RIGHT;
    case 8: return Protocol::PTZ_CMD_AUTO;
    case 9: return Protocol::PTZ_CMD_IRIS_OPEN;
    case 10: return Protocol::PTZ_CMD_IRIS_CLOSE;
    case 11: return Protocol::PTZ_CMD_ZOOM_IN;
    case 12: return Protocol::PTZ_CMD_ZOOM_OUT;
    case 13: return Protocol::PTZ_CMD_FOCUS_FAR;
    case 14: return Protocol::PTZ_CMD_FOCUS_NEAR;
    case 26: return Protocol::PTZ_CMD_AUX1;
    case 27: return Protocol::PTZ_CMD_AUX2;
    default: return Protocol::PTZ_CMD_NONE;
    }
}

const char *alarmKindText(int kind)
{
    static const char *const texts[] = {"text", "audio", "small_img", "img", "large_img", "video"};
    // For example, kind 3 gives "img"; any kind outside 0 to 5 gives "alarm".
    return kind >= 0 && kind <= 5 ? texts[kind] : "alarm";
}

// Closes the session's client and answers how the close ended: 5 closed,
// 6 failed, 4 the client could not start its close (it closes its protocols
// when destroyed).
int closeClient(P2PSession *s)
{
    // Armed before Close so that AwaitClose has a close to wait for.
    s->ExpectClose();
    int rc = s->client->Close();
    if (rc == 4) {
        ZLOG_ERROR("[%p] client could not start its close", static_cast<void *>(s));
        return 4;
    }
    return s->AwaitClose();
}

// The client goes before the session that is its sink.
void destroySession(P2PSession *s)
{
    DestroyClient(s->client);
    s->client = nullptr;
    delete s;
}

P2PSession *newSession()
{
    // If either allocation fails, both are given back and no session is made.
    P2PSession *s = new (std::nothrow) P2PSession();
    IClient *c = CreateClient(0);
    if (s == nullptr || c == nullptr) {
        DestroyClient(c);
        delete s;
        return nullptr;
    }
    s->client = c;
    // The client reports its events to the session, which passes them to the host through the
    // callbacks pointer set next.
    c->setSink(s);
    s->callbacks.store(&gQvCallBack);
    return s;
}

}  // namespace

// Lets other units of the library apply the same init check and log.
bool zentoa::InterfaceInitialised(const char *call) { return initialised(call); }

int qv_p2p_init(const P2PSDKClientCallBack *callbacks)
{
    {
        std::lock_guard<std::mutex> hold(g_initLock);
        // A second init without qv_p2p_exit in between is refused, and the stored callbacks are
        // left as they were.
        if (gP2PSDK_INIT.load()) {
            ZLOG_ERROR("P2PSDKClient Init ERR:already init");
            return -1;
        }
        if (callbacks == nullptr) {
            ZLOG_ERROR("P2PSDKClient Init ERR:invalid callback");
            return -1;
        }
        ZLOG_START("P2PSDKClient Init!! version=\"%s\"", kVersion);
        logCallbacks(callbacks);
        storeCallbacks(callbacks);
        // No process-wide SIGPIPE handler: every send of the SDK passes
        // MSG_NOSIGNAL, and the host keeps its own signal dispositions.
        ClientInfo::SetClientInfo(kVersion, 6);
        gP2PSDK_INIT.store(true);
    }
    // A non-empty environment value replaces the default relay address; the port is always
    // kDefaultRelayPort. This runs after g_initLock is released because qv_p2p_set_tcpt_server
    // takes g_tcptLock.
    const char *relay = getenv(kDefaultRelayEnv);
    qv_p2p_set_tcpt_server(relay != nullptr && relay[0] != '\0' ? relay : kDefaultRelay, kDefaultRelayPort);
    return 0;
}

int qv_p2p_exit(void)
{
    // Bounded: each turn closes a handle or waits for another thread's close.
    for (int turn = 0; turn < 100000; ++turn) {
        bool others = false;
        // NextToClose either hands out a listed handle to close or, through others, reports that
        // closes are still running on other threads.
        P2PSession *s = HandleTable::Get().NextToClose(&others);
        if (s != nullptr) {
            qv_p2p_close(s);
        } else if (others) {
            HandleTable::Get().AwaitCloseEnd(100);
        } else {
            break;
        }
    }
    // Callbacks are cleared and the flag dropped only after the table is drained, so sessions
    // closed above can still report OnDisconnect.
    std::lock_guard<std::mutex> hold(g_initLock);
    storeCallbacks(nullptr);
    gP2PSDK_INIT.store(false);
    ZLOG_START("p2pSDK]] realease SDK resource_ okay!");
    return 0;
}

void qv_p2p_set_debug_level(int level) { SetDebugLevel(level); }

const char *qv_p2p_GetVersion() { return kVersion; }

int qv_p2p_set_tcpt_server(const char *address, unsigned short port)
{
    if (address == nullptr) return -1;
    std::lock_guard<std::mutex> hold(g_tcptLock);
    // At most 63 bytes are kept, so the stored address always ends in a NUL; the memset clears
    // what is left of any longer earlier address.
    size_t n = strnlen(address, sizeof tcpt_server_addr - 1);
    memcpy(tcpt_server_addr, address, n);
    memset(tcpt_server_addr + n, 0, sizeof tcpt_server_addr - n);
    tcpt_server_port = port;
    return 0;
}

P2PHandle qv_p2p_create_p2phandle(void)
{
    initialised("qv_p2p_create_p2phandle");
    P2PSession *s = newSession();
    if (s == nullptr) return nullptr;
    // The session is destroyed before anyone else can see it when the table has no room.
    if (HandleTable::Get().Add(s) != 0) {
        ZLOG_ERROR("qv_p2p_create_p2phandle: the handle table is full");
        destroySession(s);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_tcptLock);
    // An empty relay address leaves the client without a relay server.
    if (tcpt_server_addr[0] != '\0') s->client->SetTcptServer(tcpt_server_addr, tcpt_server_port);
    return s;
}

P2PHandle qv_p2p_connect(const char *deviceId, int)
{
    initialised("qv_p2p_connect");
    if (deviceId == nullptr) return nullptr;
    P2PSession *s = newSession();
    if (s == nullptr) return nullptr;
    char id[64];
    // The device id is cut to 63 characters.
    snprintf(id, sizeof id, "%s", deviceId);
    s->ExpectConnect();
    // This older form always connects without an address and on port 80.
    s->client->Connect(nullptr, id, 80);
    // A session that failed to connect is never put in the table; the host gets reason 3 with a
    // pointer that is destroyed right after.
    if (s->AwaitConnect() != P2PSession::kSucceeded) {
        s->Call(&P2PSDKClientCallBack::OnDisconnect, static_cast<P2PHandle>(s), 3);
        destroySession(s);
        return nullptr;
    }
    if (HandleTable::Get().Add(s) != 0) {
        ZLOG_ERROR("qv_p2p_connect: the handle table is full");
        // A connected client is closed before the session goes, because there is no handle to
        // close it through later.
        closeClient(s);
        destroySession(s);
        return nullptr;
    }
    s->Call(&P2PSDKClientCallBack::OnConnect, static_cast<P2PHandle>(s), "(what method?NOT IMP)success");
    // Set only after OnConnect returns, so calls that need a live session are refused until then.
    s->alive.store(true);
    return s;
}

int qv_p2p_connect3(P2PHandle handle, const char *deviceId, const char *address, unsigned short port)
{
    if (!initialised("qv_p2p_connect3") || handle == nullptr) return -1;
    if (deviceId == nullptr && address == nullptr) return -1;
    // A handle whose peer closed may be connected again through this call.
    Held s(HandleTable::Get().Acquire(handle, HandleTable::kListedOrPeerClosed));
    if (!s) {
        ZLOG_ERROR("qv_p2p_connect3: unknown handle %p", handle);
        return -1;
    }
    s->SetLabel(deviceId, address, port);
    s->ExpectConnect();
    s->client->Connect(const_cast<char *>(address), const_cast<char *>(deviceId), port);
    if (s->AwaitConnect() == P2PSession::kSucceeded) {
        s->Call(&P2PSDKClientCallBack::OnConnect, handle, static_cast<const char *>(s->client->ProtoName()));
        s->alive.store(true);
        // Every new connection needs a new login before qv_p2p_open_channel will open anything.
        s->loggedIn.store(false);
        if (s->client->UsedWebsocket()) s->useVcon.store(false);
        // Called on each success, including a reconnect of a handle whose peer had closed.
        HandleTable::Get().Relist(s.get());
        return 0;
    }
    s->Call(&P2PSDKClientCallBack::OnDisconnect, handle, 3);
    int hole = s->holeResult.load();
    // A stored hole-punching code of 9 gives -9; a code of 0 gives -1.
    return hole != 0 ? -hole : -1;
}

int qv_p2p_connect2(P2PHandle handle, const char *deviceId, const char *address, unsigned short port,
                    const char *verify)
{
    if (deviceId == nullptr || verify == nullptr) return -1;
    char user[64] = {0}, password[64] = {0};
    // A share string that cannot be decoded into user and password is reported as 2 before any
    // connect is tried.
    if (VerifyDecode(verify, user, password) != 0) return 2;
    if (qv_p2p_connect3(handle, deviceId, address, port) != 0) return -2;
    int r = qv_p2p_login(handle, user, password);
    // A login that failed with 1 is tried once more; a 2 is not retried.
    if (r == 1) r = qv_p2p_login(handle, user, password);
    // The decoded password is wiped from the stack once both logins are done.
    memset(password, 0, sizeof password);
    return r == 2 ? 2 : r == 1 ? 1 : 0;
}

int qv_p2p_login(P2PHandle handle, const char *user, const char *password)
{
    if (!initialised("qv_p2p_login")) return -1;
    Held s(aliveSession(handle));
    if (!s) return -1;
    // CheckUser's result is mapped by map_login_ret before it reaches the host.
    int r = map_login_ret(s->client->CheckUser(const_cast<char *>(user), const_cast<char *>(password)));
    s->Call(&P2PSDKClientCallBack::OnLoginResult, handle, r);
    // The user and password are stored only after a successful login.
    if (r == 0) s->StoreLogin(user, password);
    s->loggedIn.store(r == 0);
    return r;
}

const char *qv_p2p_GetConnectProto(P2PHandle handle)
{
    initialised("qv_p2p_GetConnectProto");
    Held s(HandleTable::Get().Acquire(handle, HandleTable::kListedOrPeerClosed));
    if (!s || s->client == nullptr) return nullptr;
    return s->client->ProtoName();
}

const char *qv_p2p_GetConnectStepStr(P2PHandle handle, const char *protocol)
{
    initialised("qv_p2p_GetConnectStepStr");
    if (protocol == nullptr) return nullptr;
    Held s(HandleTable::Get().Acquire(handle, HandleTable::kListedOrPeerClosed));
    if (!s || s->client == nullptr) return nullptr;
    return s->client->ConnectStepStr(protocol);
}

int qv_p2p_open_channel(P2PHandle handle, int channel, int stream, int open)
{
    if (!initialised("qv_p2p_open_channel")) return -1;
    // Only listed handles are accepted here, so a handle whose peer closed is refused with -1.
    Held s(HandleTable::Get().Acquire(handle, HandleTable::kListed));
    if (!s) {
        ZLOG_ERROR("open_channel err:session already closed!");
        return -1;
    }
    // A handle that is listed but not connected answers 0 rather than an error.
    if (s->client == nullptr || !s->alive.load()) return 0;
    if (!s->loggedIn.load() || channel < 0 || stream < 0) return -1;
    if (open == 1) {
        s->AddChannelToLabel(channel, stream);
        // Frames may follow the device's answer before the open returns:
        // taken from before the request goes, so the first key frame is kept.
        s->SetReceiving(true);
        return s->client->OpenChannel(channel, stream);
    }
    if (open == 0) {
        // Frames are stopped after the close request, in the reverse order of the open.
        s->client->CloseChannel();
        s->SetReceiving(false);
        return 0;
    }
    return -1;
}

int qv_p2p_ptz_ctrl(P2PHandle handle, int channel, int action, int start, int param1, int param2)
{
    if (!initialised("qv_p2p_ptz_ctrl")) return -1;
    Held s(aliveSession(handle));
    if (!s) return -1;
    // Both parameters are cut to a char, so values above 127 or below -128 do not arrive whole.
    s->client->ptzCtrl(channel, map_ptz_acttion(action), start != 0, static_cast<char>(param1),
                       static_cast<char>(param2));
    // OnPtzResult always gets 0, whatever the device did with the command.
    s->Call(&P2PSDKClientCallBack::OnPtzResult, handle, 0);
    return 0;
}

int qv_p2p_getChannelCount(P2PHandle handle)
{
    if (!initialised("qv_p2p_getChannelCount")) return -1;
    Held s(aliveSession(handle));
    return s ? s->client->getChannelCount() : -1;
}

void qv_p2p_close(P2PHandle handle)
{
    if (!initialised("qv_p2p_close") || handle == nullptr) return;
    HandleTable &table = HandleTable::Get();
    P2PSession *s = nullptr;
    // BeginClose lets only one thread close a handle; kBusy means another close is already under
    // way, so this call returns without waiting.
    switch (table.BeginClose(handle, &s)) {
    case HandleTable::kNotFound: ZLOG_ERROR("qv_p2p_close return[%p]:closed already!", handle); return;
    case HandleTable::kBusy: return;
    case HandleTable::kPeerClosedClose:
        // Its connection ended and was reported (a report still on its way
        // ends before the client goes); only the release is left.
        ZLOG_ERROR("qv_p2p_close return[%p]:closed already!", handle);
        table.Retire(s);
        destroySession(s);
        return;
    case HandleTable::kListedClose: break;
    }
    // A close that failed (6) sends no OnDisconnect; a close that ended (5) or could not start (4)
    // is reported with reason 4.
    if (closeClient(s) != 6) s->Call(&P2PSDKClientCallBack::OnDisconnect, handle, 4);
    // Detaches the session from the host's callback table before the handle is retired.
    s->callbacks.store(nullptr);
    // Calls still running on the handle end before it goes.
    table.Retire(s);
    destroySession(s);
}

_tagVconHandle *qv_p2p_vcon_create(P2PHandle handle, const char *application)
{
    if (!initialised("qv_p2p_vcon_create")) return nullptr;
    Held s(aliveSession(handle));
    if (!s) return nullptr;
    // The id the client gives is wrapped in a _tagVconHandle, and AddVcon registers it so that
    // AcquireByVcon can find the owner later.
    int id = s->client->VconCreate(application);
    _tagVconHandle *vh = s->AllocVcon(id);
    if (vh != nullptr) HandleTable::Get().AddVcon(vh);
    return vh;
}

int qv_p2p_vcon_send(_tagVconHandle *vcon, int length, const void *data)
{
    if (!initialised("qv_p2p_vcon_send") || length < 0) return -1;
    int id = 0;
    // Finds the owning session and the vcon id from the host's _tagVconHandle alone.
    Held s(HandleTable::Get().AcquireByVcon(vcon, &id));
    if (!s || s->client == nullptr || !s->alive.load()) return -1;
    return s->client->VconSend(id, data, static_cast<unsigned long>(length));
}

int qv_p2p_vcon_destroy(_tagVconHandle *vcon)
{
    if (!initialised("qv_p2p_vcon_destroy")) return -1;
    int id = 0;
    Held owner(HandleTable::Get().AcquireByVcon(vcon, &id));
    if (!owner) return -1;
    // A second, listed-only acquire refuses an owner whose peer closed.
    Held s(HandleTable::Get().Acquire(owner.get(), HandleTable::kListed));
    if (!s || s->client == nullptr || !s->alive.load()) return -1;
    int r = s->client->VconDestroy(id);
    // The vcon is taken out of the table before its id is freed, so no lookup can find a freed id.
    HandleTable::Get().RemoveVcon(vcon);
    s->FreeVcon(id);
    return r;
}

// This call does not check qv_p2p_init; it is passed straight to the search.
int qv_p2p_search_device(void (*callback)(SearchDeviceResult *result, void *user), void *user)
{
    return search_device(callback, user);
}

int qv_p2p_vop2p_call(P2PHandle handle, int talkChannel)
{
    if (!initialised("qv_p2p_vop2p_call")) return -1;
    Held s(aliveSession(handle));
    return s ? s->client->VoP2PCall(talkChannel) : -1;
}

int qv_p2p_vop2p_hangup(P2PHandle handle)
{
    if (!initialised("qv_p2p_vop2p_hangup")) return -1;
    Held s(aliveSession(handle));
    return s ? s->client->VoP2PHangup() : -1;
}

int qv_p2p_vop2p_talk_send(P2PHandle handle, void *data, size_t length, unsigned long long timestampMs,
                           const char *encoding, int sampleRate, int sampleWidth, int channels, float compress)
{
    if (!initialised("qv_p2p_vop2p_talk_send")) return -1;
    Held s(aliveSession(handle));
    return s ? s->client->VoP2PTalkSend(data, length, timestampMs, encoding, sampleRate, sampleWidth, channels,
                                        compress)
             : -1;
}

int qv_p2p_pull_alarmmsg(P2PHandle handle, int kind, int channel, long ticket)
{
    if (!initialised("qv_p2p_pull_alarmmsg")) return -1;
    Held s(aliveSession(handle));
    // The kind number is sent to the device as the text from alarmKindText.
    return s ? s->client->PullAlarmMsg(alarmKindText(kind), channel, ticket) : -1;
}

int qv_p2p_send_data(unsigned long handle, void *data, unsigned long length)
{
    if (!initialised("qv_p2p_send_data")) return -1;
    // The handle arrives as an integer and is turned back into a P2PHandle before lookup.
    Held s(aliveSession(reinterpret_cast<P2PHandle>(handle)));
    if (!s) return -1;
    // Receiving is switched on before the send, so an answer that comes back during the send is
    // not lost.
    s->SetReceiving(true);
    return s->client->SendData(data, length);
}

int qv_p2p_set_clienttype(int type)
{
    // Kept as a no-op that still answers 0; only the log names its replacement.
    ZLOG_ERROR("qv_p2p_set_clienttype(%d) is withdrawn: use qv_p2p_set_clientinfo_type", type);
    return 0;
}

// Client-info keys 1 to 5 are set here; key 6 holds the SDK version set by qv_p2p_init.
int qv_p2p_set_clientinfo_type(const char *text) { return ClientInfo::SetClientInfo(text, 1); }
int qv_p2p_set_clientinfo_imei(const char *text) { return ClientInfo::SetClientInfo(text, 2); }
int qv_p2p_set_clientinfo_isp(const char *text) { return ClientInfo::SetClientInfo(text, 3); }
int qv_p2p_set_clientinfo_bundleid(const char *text) { return ClientInfo::SetClientInfo(text, 4); }
int qv_p2p_set_clientinfo_version(const char *text) { return ClientInfo::SetClientInfo(text, 5); }
