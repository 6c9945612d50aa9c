#ifndef MIRELO_XWEBSOCKETSVR_H
#define MIRELO_XWEBSOCKETSVR_H

#include "ServiceSettings.h"

class DeviceMgr;
class LiveStreamClientFinder;
class P2PSDKDevice;
class WSServer;

// Owner of the service's two WebSocket media servers: the live server with a
// PreviewP2PDevice and the playback server with the playback stream device.
class XWebSocketSvr {
public:
    static constexpr unsigned kLivePort = 53892;
    static constexpr unsigned kPlayBackPort = 53893;

    // Ports of 0 take free ports (tests); see WSServer::Port().
    explicit XWebSocketSvr(DeviceMgr *mgr, unsigned livePort = kLivePort, unsigned playBackPort = kPlayBackPort,
                           const ServiceSettings &settings = ServiceSettings::fromEnvironment());
    // Stops and deletes the servers, then their devices.
    ~XWebSocketSvr();

    XWebSocketSvr(const XWebSocketSvr &) = delete;
    XWebSocketSvr &operator=(const XWebSocketSvr &) = delete;

    // Creates the live device over the live clients that finder knows and
    // serves it on the live port. The server, also when it could not listen;
    // null when an object could not be made.
    WSServer *startPreview(LiveStreamClientFinder *finder);
    // Serves the playback device (owned from here on, may be null when its
    // creation failed) on the playback port.
    WSServer *startPlayBack(P2PSDKDevice *device);

    WSServer *m_pLiveServer = nullptr;
    WSServer *m_pPlayServer = nullptr;

private:
    WSServer *serve(P2PSDKDevice *device, const char *version, unsigned port);

    DeviceMgr *m_pDeviceMgr;
    unsigned m_livePort;
    unsigned m_playBackPort;
    ServiceSettings m_settings;
    P2PSDKDevice *m_pLiveDevice = nullptr;
    P2PSDKDevice *m_pPlayDevice = nullptr;
};

#endif
