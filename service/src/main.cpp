// mirelo: the local service. Brings up the log, the device registry, the HTTP
// control server and the WebSocket media servers, then only waits; it runs
// until the process is ended from outside.
#include <signal.h>
#include <unistd.h>

#include "CLog.h"
#include "CWebServer.h"
#include "DeviceMgr.h"
#include "StartupLog.h"

namespace {
const char kVersion[] = "cms_v1.0.1114.0";
}

int main(int, char **)
{
    // A peer that goes away while we write must never end the service.
    signal(SIGPIPE, SIG_IGN);

    initLog();
    CMS_LOG_INFO("\n\n\n**********mirelo(%s) start!**********\n", kVersion);

    DeviceMgr deviceMgr;
    CWebServer webServer(&deviceMgr);

    for (;;)
        sleep(1000);
}
