// The route dispatch of the control interface: every path it serves is here.
#include <cstdio>
#include <cstring>

#include "CRequestAccept.h"
#include "LogSwitches.h"

namespace {

using Handler = int (CRequestAccept::*)(const char *query, const char *body);

struct Route {
    const char *path;
    Handler handler;  // null: counts as handled, nothing is sent
};

// Paths are compared exactly: case-sensitive, query cut off.
const Route kPostRoutes[] = {
    {"/channelnum", &CRequestAccept::getChannelNum},
    {"/searchdev", &CRequestAccept::searchLanDev},
    {"/connect", &CRequestAccept::connect_dev},
    {"/preview", &CRequestAccept::preview_ctrl},
    {"/ptzctrl", &CRequestAccept::ptzctrl},
    {"/recordconfig", &CRequestAccept::recordConfig},
    {"/record", &CRequestAccept::record},
    {"/localvideo", &CRequestAccept::localvideo},
    {"/remotevideo", &CRequestAccept::remotevideo},
    {"/remoteplay", &CRequestAccept::remoteplay},
    {"/playaction", &CRequestAccept::playaction},
    {"/remotebackup", &CRequestAccept::remotebackup},
    {"/remotebackupaction", &CRequestAccept::backupaction},
    {"/getrecordconfig", nullptr},
    {"/setrecordconfig", nullptr},
    {"/getrecordsetting", &CRequestAccept::getrecordsetting},
    {"/setrecordsetting", &CRequestAccept::setrecordsetting},
    {"/localbackup", &CRequestAccept::localbackup},
    {"/settinginit", &CRequestAccept::setting_init},
    {"/setting", &CRequestAccept::setting},
    {"/connectvnc", &CRequestAccept::remoteVNC},
    {"/vncaction", &CRequestAccept::actionVNC},
};

// GET routes that switch the trace logging: set bits, or 0 to clear them all.
struct LogSwitchRoute {
    const char *path;
    int bits;
};

// A non-zero bits value is OR-ed into g_nLogOnOffFlag, and 0 clears every bit.
const LogSwitchRoute kLogSwitchRoutes[] = {
    {"/previewlog", 1},
    {"/playbacklog", 2},
    {"/closelog", 0},
};

// Linear search with exact strcmp; the first match wins, and null means the path is unknown.
const Route *findRoute(const Route *table, size_t count, const char *path)
{
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(table[i].path, path) == 0) return &table[i];
    }
    return nullptr;
}

// Both "/" and "/hello" get the hello answer.
bool isHello(const char *path) { return strcmp(path, "/hello") == 0 || strcmp(path, "/") == 0; }

}  // namespace

int CRequestAccept::GET_Parse(int client, const char *path, const char * /*query*/, const char * /*body*/)
{
    if (path == nullptr) {
        bad_request(client);
        return -1;
    }
    if (isHello(path)) {
        headers(client);
        // 10 bytes are sent: the 9 characters plus the NUL.
        sendAll(client, "re: hello", 10);  // the terminating NUL goes too
        return 0;
    }
    for (const LogSwitchRoute &r : kLogSwitchRoutes) {
        if (strcmp(r.path, path) != 0) continue;
        // Example: with the flag at 1, /playbacklog runs fetch_or, which returns 1; 1|2 gives 3,
        // so the answer reads "g_nLogOnOffFlag=3;".
        int now = 0;
        if (r.bits == 0)
            g_nLogOnOffFlag.store(0);
        else
            now = g_nLogOnOffFlag.fetch_or(r.bits) | r.bits;
        char text[40];
        int n = snprintf(text, sizeof text, "g_nLogOnOffFlag=%d;", now);
        headers(client);
        sendAll(client, text, (size_t)n);
        return 0;
    }
    // An unknown GET path gets the 404 page but still returns 0.
    not_found(client);
    return 0;
}

int CRequestAccept::POST_Parse(int client, const char *path, const char *query, const char *body)
{
    // A POST with no path or body gets the 400 page and returns -1.
    if (path == nullptr || body == nullptr) {
        bad_request(client);
        return -1;
    }
    if (isHello(path)) {
        headers(client);
        // A POST to hello echoes the body back under a 200 header.
        sendAll(client, body, strlen(body));
        return 0;
    }
    const Route *route = findRoute(kPostRoutes, sizeof kPostRoutes / sizeof kPostRoutes[0], path);
    if (route == nullptr) {
        not_found(client);
        return 0;
    }
    // A null handler sends nothing at all, not even headers.
    if (route->handler == nullptr) return 0;
    // Any nonzero handler result is passed back to the caller, and the 503 page is sent.
    int rc = (this->*route->handler)(query, body);
    if (rc != 0) request_fail(client);
    return rc;
}
