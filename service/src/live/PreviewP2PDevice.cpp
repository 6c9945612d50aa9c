#include "PreviewP2PDevice.h"

#include "CLog.h"

PreviewP2PDevice::PreviewP2PDevice(LiveStreamClientFinder *finder) : m_finder(finder) {}

void *PreviewP2PDevice::OnAttachStream(void *context, int channel, int stream)
{
    CMS_LOG_INFO("OnAttachStream-------------------------------");
    if (!context || (channel == kMsgSocketAttach && stream == kMsgSocketAttach) || !m_finder) return nullptr;
    // Only a live attach names a device and a session; the other kinds carry
    // other data (a local play's date and times) that must never be bound.
    auto *ctx = static_cast<StreamAttachContext *>(context);
    if (ctx->kind != STREAM_ATTACH_LIVE) {
        CMS_LOG_ERROR("not a live stream attach: kind %d", (int)ctx->kind);
        return nullptr;
    }
    const char *devId = static_cast<const char *>(ctx->p1);
    if (!devId) return nullptr;
    LiveStreamClient *client = m_finder->FindLiveClient(devId, channel, 1);  // sub stream first
    if (!client) client = m_finder->FindLiveClient(devId, channel, 0);
    if (!client) {
        CMS_LOG_ERROR("not found client!");
        return nullptr;
    }
    client->SetWebSocketHandle(ctx->p2);
    client->liveStreamRequire(true);
    client->SetRecordId(stream);
    m_finder->ReleaseLiveClient(client);
    return nullptr;
}

int PreviewP2PDevice::OnDetachStream(void *)
{
    CMS_LOG_INFO("PreviewP2PDevice::OnDetachStream!");
    return 0;
}

int PreviewP2PDevice::OnReadFrame(void *, P2PFrameHead *, uint8_t **, unsigned long) { return 0; }
