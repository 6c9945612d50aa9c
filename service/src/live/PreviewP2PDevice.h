#ifndef MIRELO_PREVIEW_P2P_DEVICE_H
#define MIRELO_PREVIEW_P2P_DEVICE_H

#include "LiveStreamClient.h"
#include "P2PSDKDevice.h"

// The stream device of the live server: a /stream attach binds the requesting
// session to the live client that already receives the device channel and
// starts its device stream. Nothing is pulled; the live client pushes.
class PreviewP2PDevice : public P2PSDKDevice {
public:
    explicit PreviewP2PDevice(LiveStreamClientFinder *finder);

    // Always null: live sessions keep no stream handle.
    void *OnAttachStream(void *context, int channel, int stream) override;
    int OnDetachStream(void *stream) override;
    int OnReadFrame(void *stream, P2PFrameHead *head, uint8_t **data, unsigned long limit) override;

private:
    LiveStreamClientFinder *m_finder;
};

#endif
