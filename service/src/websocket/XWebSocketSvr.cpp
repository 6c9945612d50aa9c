/*
 * Builds and owns the live and playback WebSocket servers, each bound to its own device. serve
 * stamps each device with the same serial number, vendor and channel limit plus its own version
 * text, hands it the device manager, and starts a WSServer with the stored settings on the given
 * port. Once a server exists, later start calls return it unchanged. The destructor deletes
 * servers before devices.
 */
#include "XWebSocketSvr.h"

#include <new>

#include "CLog.h"
#include "PreviewP2PDevice.h"
#include "WSServer.h"

namespace {

const char kSerialNo[] = "QVH1250100015066";
const char kVendor[] = "QUOR@GZ";
constexpr uint32_t kMaxChannel = 49;

}  // namespace

XWebSocketSvr::XWebSocketSvr(DeviceMgr *mgr, unsigned livePort, unsigned playBackPort, const ServiceSettings &settings)
    : m_pDeviceMgr(mgr), m_livePort(livePort), m_playBackPort(playBackPort), m_settings(settings)
{
}

XWebSocketSvr::~XWebSocketSvr()
{
    // Sessions detach into their device as they end, so the servers go first.
    delete m_pLiveServer;
    delete m_pPlayServer;
    delete m_pLiveDevice;
    delete m_pPlayDevice;
}

WSServer *XWebSocketSvr::serve(P2PSDKDevice *device, const char *version, unsigned port)
{
    device->SetInfo(kSerialNo, version, kVendor, kMaxChannel);
    device->m_pDeviceMgr = m_pDeviceMgr;
    device->m_context = nullptr;
    // The nothrow new turns an allocation failure into a logged null answer instead of an
    // exception.
    WSServer *server = new (std::nothrow) WSServer(m_settings);
    if (!server) {
        CMS_LOG_ERROR("new WSServer error");
        return nullptr;
    }
    server->WSInit(device, port);
    return server;
}

WSServer *XWebSocketSvr::startPreview(LiveStreamClientFinder *finder)
{
    if (m_pLiveServer) return m_pLiveServer;
    m_pLiveDevice = new (std::nothrow) PreviewP2PDevice(finder);
    if (!m_pLiveDevice) {
        CMS_LOG_ERROR("new PreviewP2PDevice error");
        return nullptr;
    }
    m_pLiveServer = serve(m_pLiveDevice, "Preview160523", m_livePort);
    return m_pLiveServer;
}

WSServer *XWebSocketSvr::startPlayBack(P2PSDKDevice *device)
{
    if (m_pPlayServer) {
        // The device passed in is deleted, because the first device stays in use with the running
        // server.
        delete device;
        return m_pPlayServer;
    }
    if (!device) {
        CMS_LOG_ERROR("new PlayBackP2PDevice error");
        return nullptr;
    }
    m_pPlayDevice = device;
    m_pPlayServer = serve(m_pPlayDevice, "PlayBack160523", m_playBackPort);
    return m_pPlayServer;
}
