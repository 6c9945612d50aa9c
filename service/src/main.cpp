// mirelo: the local service. Brings up the log, the device registry, the HTTP
// control server and the WebSocket media servers, then only waits; it runs
// until the process is ended from outside.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>

#include "CLog.h"
#include "CWebServer.h"
#include "DeviceMgr.h"
#include "PlayBackP2PDevice.h"
#include "ServiceSettings.h"
#include "StartupLog.h"
#include "WSServer.h"
#include "XWebSocketSvr.h"

namespace {
const char kVersion[] = "cms_v1.0.1114.0";
}

int main(int, char **)
{
    // A peer that goes away while we write must never end the service.
    signal(SIGPIPE, SIG_IGN);

    initLog();
    CMS_LOG_INFO("\n\n\n**********mirelo(%s) start!**********\n", kVersion);

    // The order matters: the registry before the servers that look clients
    // up in it, HTTP (which creates clients) before the WebSocket servers
    // (which attach viewers to them).
    DeviceMgr deviceMgr;
    CWebServer webServer(&deviceMgr);
    XWebSocketSvr wsServers(&deviceMgr);
    WSServer *live = wsServers.startPreview(&deviceMgr);
    WSServer *playback = wsServers.startPlayBack(new (std::nothrow) PlayBackP2PDevice(&deviceMgr));

    // Whoever started the service learns where it listens and logs.
    const std::string host = ServiceSettings::fromEnvironment().listenAddress;
    auto url = [&](bool listening, const char *scheme, unsigned port, const char *path) {
        return listening ? std::string(scheme) + "://" + host + ":" + std::to_string(port) + path : std::string();
    };
    const std::string banner = StartupBanner(
        {{"HTTP control", url(webServer.listening(), "http", webServer.port(), "/")},
         {"live view", url(live && live->Listening(), "ws", live ? live->Port() : 0, "/stream")},
         {"playback", url(playback && playback->Listening(), "ws", playback ? playback->Port() : 0, "/remoteplay")}},
        ServiceLogPath());
    fputs(banner.c_str(), stdout);
    fflush(stdout);

    for (;;) sleep(1000);
}
