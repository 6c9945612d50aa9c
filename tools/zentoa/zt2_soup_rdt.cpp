#include "zt2_soup_rdt.h"

#include <stdio.h>

#include <string>

#include "rdt_api.h"
#include "soup_device.h"
#include "zentoa_p2p.h"

namespace {

// The client's transfer opens its end within this; a device that is slower
// to accept still finds it waiting.
const int kCreateMs = 30000;
// Only the bound of one read: a quiet stream is waited on while it lives.
const int kReadMs = 1000;

}  // namespace

bool SoupOverRdtConfigure(int argc, char **argv)
{
    return soupdev::Configure(argc, argv, [](const std::string &, const std::string &) { return false; });
}

void ServeSoupOverRdt(int sid)
{
    const int id = RDT_Create(sid, kCreateMs, 0);
    if (id < 0) {
        printf("SOUP_ERROR %d %d\n", sid, id);
        ZOLT_Session_Close(sid);
        return;
    }
    printf("SOUP_OPEN %d %d\n", sid, id);
    int end = 0;
    soupdev::Conn c;
    c.writeStream = [id](const void *data, size_t n) {
        const char *p = static_cast<const char *>(data);
        while (n > 0) {
            // The device sets no maximum send buffer: a write blocks while the
            // client's window is full and never answers "full".
            const int w = RDT_Write(id, p, static_cast<int>(n));
            if (w < 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    c.cut = [id] { RDT_Abort(id); };
    soupdev::ServeStream(c, [id, &end](void *data, size_t n) {
        char *p = static_cast<char *>(data);
        while (n > 0) {
            const int r = RDT_Read(id, p, static_cast<int>(n), kReadMs);
            if (r == RDT_ER_TIMEOUT) continue;
            if (r < 0) {
                end = r;
                return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    });
    RDT_Destroy(id);
    printf("SOUP_END %d %d\n", sid, end);
    ZOLT_Session_Close(sid);
}
