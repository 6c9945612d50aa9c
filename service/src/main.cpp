// mirelo: the local service. Brings up the log, the device registry, the HTTP
// control server and the WebSocket media servers, then only waits; it runs
// until the process is ended from outside.
#include <signal.h>
#include <unistd.h>

#include <new>

#include "CLog.h"
#include "CWebServer.h"
#include "DeviceMgr.h"
#include "PlayBackP2PDevice.h"
#include "StartupLog.h"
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
    wsServers.startPreview(&deviceMgr);
    wsServers.startPlayBack(new (std::nothrow) PlayBackP2PDevice(&deviceMgr));

    for (;;) sleep(1000);
}
