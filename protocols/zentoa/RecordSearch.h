#ifndef ZENTOA_RECORD_SEARCH_H
#define ZENTOA_RECORD_SEARCH_H

// Record search: over a "spook" virtual connection an HTTP request with a
// recsearch body, its answer read through the session's capturer; over the
// WebSocket relay the SOUP list fetch.

#include <stdint.h>

#include "qv_p2p.h"

class P2PSession;
struct VconCapturer;

struct PlaybackSearchTask {
    P2PSession *session;
    _tagVconHandle *vcon;
    VconCapturer *capturer;
    int sessionIndex;
    int sessionCount;
    int total;
    int nextIndex;
    bool handedOut;
    PlaybackSearchBlock block;
    char user[64];
    char password[64];
    int64_t start;
    int64_t end;
    int type;
    int maskWords;
    uint32_t *masks;
};

// Bit c mod 32 of word c / 32 for every channel c; answers the number of
// words (*masks allocated with malloc), -1 for null channels.
int MakeChannelsext(const char *channels, int count, uint32_t **masks);

// One page on the virtual-connection road: 0 when an answer was handled or
// failed (total -1), -1 when the task lacks what a request needs.
int FindFileRequest(PlaybackSearchTask *task);
// The request text of the next page (the whole HTTP request).
bool FormFindFileRequest(const PlaybackSearchTask *task, char **out, size_t *length);
// Reads a page answer into the task; false when it is not a good answer.
bool ParseFindFileAnswer(PlaybackSearchTask *task, const char *text);
void ParseFetchRecLists(PlaybackSearchTask *task, const char *text, int count);

#endif
