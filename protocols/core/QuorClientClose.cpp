// Closing: the host's Close runs a disconnect thread that closes every
// protocol once the race threads have ended; a protocol that ends by itself
// is judged by a close-delay thread; the destructor waits for all of them.

#include <stdio.h>
#include <string.h>

#include <new>

#include "ClientInfo.h"
#include "QuorClient.h"
#include "cross_log.h"
#include "cross_util.h"

struct QuorClient::CloseDelayArg {
    QuorClient *client;
    Protocol *protocol;
    unsigned serial;  // the race the end came in (or after)
};

int QuorClient::Disconnect() { return Close(); }

int QuorClient::Close()
{
    {
        std::lock_guard<std::mutex> hold(statsLock_);
        if (statisticsTask_.kind == 1 && raceWon_) {
            unsigned long long bytes = bytesReceived_.load();
            uint64_t elapsed = zentoa::MonoMs() - raceEndMs_;
            char text[128];
            snprintf(text, sizeof text, "%.1fKB/s&t=%lluB&d=%llus&ct=%s&bid=%s&ver=%s&sdkv=%s",
                     static_cast<double>(static_cast<float>(bytes + 1) / static_cast<float>(elapsed + 1)), bytes,
                     static_cast<unsigned long long>(elapsed / 1000), ClientInfo::GetClientInfo(1),
                     ClientInfo::GetClientInfo(4), ClientInfo::GetClientInfo(5), ClientInfo::GetClientInfo(6));
            services_.statsAdd(&statisticsTask_, 2, text);
        }
    }
    std::unique_lock<std::mutex> lock(mu_);
    int status = status_.load();
    if (status == CLIENT_STATUS_DISCONNECTED) {
        lock.unlock();
        connectionStatusEvent(STATUS_EVENT_DISCONNECT_SUCCESS, 0);
        return 2;
    }
    if (status == CLIENT_STATUS_CLOSING) {
        lock.unlock();
        connectionStatusEvent(STATUS_EVENT_DISCONNECTING, 0);
        return 3;
    }
    status_.store(CLIENT_STATUS_CLOSING);
    // A race still running gives up; the disconnect thread waits for its threads.
    if (status == CLIENT_STATUS_CONNECTING) abandonRace_.store(true);
    ++disconnectThreads_;
    cv_.notify_all();
    lock.unlock();
    connectionStatusEvent(STATUS_EVENT_DISCONNECTING, 0);
    if (startThread("disconnect", DisconnectThreadEntry, this) != 0) {
        lock.lock();
        --disconnectThreads_;
        cv_.notify_all();
        return 4;
    }
    return 3;
}

void *QuorClient::DisconnectThreadEntry(void *self)
{
    static_cast<QuorClient *>(self)->DisconnectThread();
    return nullptr;
}

void QuorClient::closeProtocol(int index)
{
    Protocol *p = protocols_[index];
    ZLOG_TRACE("[%s]client[%p]disconnect thread force close  [%s]<%p>", label().text, static_cast<void *>(this),
               p->ProtoName(), static_cast<void *>(p));
    p->Close();
}

void QuorClient::DisconnectThread()
{
    ZLOG_START("[MILESTONE][%s] client[%p] close called, status:%d", label().text, static_cast<void *>(this),
               status_.load());
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (closing_) {
            --disconnectThreads_;
            cv_.notify_all();
            return;
        }
        closing_ = true;
        // No protocol is closed while a connect or connector thread may still use it.
        cv_.wait(lock, [this] { return raceThreads_ == 0; });
    }
    for (int i = 0; i < Protocol::kProtocolCount; ++i) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (protocolClosed_[i]) continue;
            reportPeerClose_ = false;
        }
        closeProtocol(i);
        std::lock_guard<std::mutex> lock(mu_);
        protocolClosed_[i] = true;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        currentProtocol_.store(nullptr);
        status_.store(CLIENT_STATUS_DISCONNECTED);
        closing_ = false;
        cv_.notify_all();
    }
    // The sink is detached as the end of the close is reported: later events
    // reach nobody until a sink is attached again, and a sink attached in
    // answer to this report stays.
    IClientSink *sink = sink_.exchange(nullptr);
    if (sink != nullptr) sink->OnConnectStatusChange(STATUS_EVENT_DISCONNECT_SUCCESS, 0);
    ZLOG_START("[MILESTONE][%s] client[%p] close success", label().text, static_cast<void *>(this));
    std::lock_guard<std::mutex> lock(mu_);
    --disconnectThreads_;
    cv_.notify_all();
}

void QuorClient::OnClose(void *protocol)
{
    CloseDelayArg *arg;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (destroying_) return;
        arg = new (std::nothrow) CloseDelayArg{this, static_cast<Protocol *>(protocol), connectSerial_};
        if (arg == nullptr) return;
        ++closeDelayThreads_;
    }
    if (startThread("closedelay", CloseDelayEntry, arg) != 0) {
        delete arg;
        std::lock_guard<std::mutex> lock(mu_);
        --closeDelayThreads_;
        cv_.notify_all();
        return;
    }
    ZLOG_TRACE("InitCloseThread :%p", protocol);
}

void *QuorClient::CloseDelayEntry(void *p)
{
    CloseDelayArg arg = *static_cast<CloseDelayArg *>(p);
    delete static_cast<CloseDelayArg *>(p);
    arg.client->CloseDelay(arg.protocol, arg.serial);
    return nullptr;
}

void QuorClient::CloseDelay(Protocol *protocol, unsigned serial)
{
    bool report = false;
    int status;
    {
        // A protocol that ends during the race is judged after it.
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !connectBusy_; });
        status = status_.load();
        // An end judged only after a later Connect belongs to the connection
        // before it: the same protocol may have won again meanwhile.
        if (serial != connectSerial_) {
            ZLOG_TRACE("[%p] end of %p belongs to an earlier connection", static_cast<void *>(this),
                       static_cast<void *>(protocol));
        } else if (currentProtocol_.load() == protocol) {
            currentProtocol_.store(nullptr);
            // Only a connection that stands can be closed by the peer; during
            // the client's own close the status stays with the close.
            if (status == CLIENT_STATUS_CONNECTED) {
                report = reportPeerClose_;
                status_.store(CLIENT_STATUS_DISCONNECTED);
            }
            reportPeerClose_ = true;
        }
    }
    if (report) {
        ZLOG_START("%p closed by peer %d", static_cast<void *>(this), status);
        connectionStatusEvent(STATUS_EVENT_CLOSED_BY_PEER, 0);
    }
    std::lock_guard<std::mutex> lock(mu_);
    --closeDelayThreads_;
    cv_.notify_all();
}

QuorClient::~QuorClient()
{
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !closing_ && disconnectThreads_ == 0; });
        destroying_ = true;
        abandonRace_.store(true);
        cv_.notify_all();
        // Race threads use the protocols; close-delay threads wait for the race.
        cv_.wait(lock, [this] { return raceThreads_ == 0 && closeDelayThreads_ == 0 && disconnectThreads_ == 0; });
    }
    // Protocols still open (no close ran, or its thread could not start) are
    // closed before they go.
    for (int i = 0; i < Protocol::kProtocolCount; ++i) {
        if (protocols_[i] != nullptr && !protocolClosed_[i]) protocols_[i]->Close();
        delete protocols_[i];
    }
    ZLOG_TRACE("~QuorClient[%p]", static_cast<void *>(this));
}
