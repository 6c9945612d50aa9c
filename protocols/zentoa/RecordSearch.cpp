/*
 * Runs a record search as a task that pages through the device's record list.
 * qv_p2p_rec_FindFileTaskStart acquires the session, allocates the task and registers it as the
 * session's searchTask. On the virtual-connection road it sends one HTTP recsearch page and reads
 * the answer through the capturer. On the WebSocket road it asks the client for the list and waits
 * for handedOut to be cleared. qv_p2p_rec_FindFileNext hands out the held block once, then fetches
 * the next page over a new vcon. qv_p2p_rec_FindFileTaskClose detaches the task under recLock and
 * frees it. handedOut and searchTask are shared with the session under recLock.
 */
#include "RecordSearch.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>

#include "HandleTable.h"
#include "P2PSession.h"
#include "VconCapturer.h"
#include "cross_log.h"
#include "cross_util.h"
#include "soup_text.h"

namespace {

// This is the number of entries asked for per page (session_count), and the most read from one
// answer.
const int kPageSize = 200;
// This is the size of the answer buffer. One byte is kept for the terminating NUL.
const int kAnswerSize = 12500;
// A task spans at most one day, because the request carries only the start's date.
const int kDaySeconds = 86400;
// The SOUP road waits this long for the list at most.
const int kListWaitMs = 20000;
// The address the device expects in the Host line; it is not connected to.
const char kHostLine[] = "Host: 192.0.2.1:8088";

// Clamps an entry to the task window. For example, a task 100..200 and an entry 50..150 give
// 100..150.
void clipInto(PlaybackSearchRecord &r, const PlaybackSearchTask *task, long long start, long long end)
{
    r.start = start > task->start ? start : task->start;
    r.end = end < task->end ? end : task->end;
}

// Reads at most `limit` "<s>" entries into the block and answers their
// number. An entry that does not match keeps the numbers of the one before
// (keepPrevious) or reads as zeros.
int readEntries(PlaybackSearchTask *task, const char *text, int limit, bool keepPrevious)
{
    // The block is always refilled from index 0. n counts non-matching entries too, so nextIndex
    // moves past them.
    int n = 0;
    int x = 0, y = 0;
    long long s1 = 0, s2 = 0;
    for (const char *e = strstr(text, "<s>"); e != nullptr && n < limit; e = strstr(e + 1, "<s>")) {
        int a, b;
        long long from, to;
        if (sscanf(e, "<s>%*d|%*d|%d|%d|%lld|%lld</s>", &a, &b, &from, &to) == 4)
            x = a, y = b, s1 = from, s2 = to;
        else if (!keepPrevious)
            x = y = 0, s1 = s2 = 0;
        PlaybackSearchRecord &r = task->block.records[n++];
        r.a = x;
        r.b = y;
        clipInto(r, task, s1, s2);
    }
    // A cleared handedOut makes the next qv_p2p_rec_FindFileNext return this block without
    // fetching.
    task->handedOut = false;
    task->nextIndex += n;
    task->block.count = n;
    return n;
}

void releaseTask(PlaybackSearchTask *task)
{
    // masks may be null on a calloc'd task. free accepts that.
    if (task == nullptr) return;
    free(task->masks);
    free(task);
}

// One page over a new "spook" virtual connection: create, register, ask,
// unregister, destroy. False when the vcon could not be made.
bool fetchPage(P2PHandle handle, PlaybackSearchTask *task)
{
    P2PSession *s = static_cast<P2PSession *>(handle);
    _tagVconHandle *vcon = qv_p2p_vcon_create(handle, "spook");
    if (vcon == nullptr) {
        ZLOG_ERROR("search_task_vcon create failed");
        return false;
    }
    // Registering the vcon id lets the capturer keep its data for VconCapturerRead. The id is
    // cleared again before the vcon is destroyed.
    VconCapturerInsertVconId(s->capturer, vcon->id);
    task->vcon = vcon;
    task->capturer = s->capturer;
    // The outcome of the page shows only in task->total and block. True is returned even when the
    // page failed.
    FindFileRequest(task);
    VconCapturerClearVconId(s->capturer, vcon->id);
    qv_p2p_vcon_destroy(vcon);
    task->vcon = nullptr;
    return true;
}

}  // namespace

int MakeChannelsext(const char *channels, int count, uint32_t **masks)
{
    if (channels == nullptr || masks == nullptr) {
        ZLOG_ERROR("MakeChannelsext invalid param:chn:%p channelsext:%p", static_cast<const void *>(channels),
                   static_cast<void *>(masks));
        return -1;
    }
    // Channels are read as unsigned bytes. Channels {3, 40} give 2 words, with word 0 = 8 (bit 3)
    // and word 1 = 256 (bit 8). A count of 0 gives one zero word.
    const uint8_t *c = reinterpret_cast<const uint8_t *>(channels);
    int highest = 0;
    for (int i = 0; i < count; ++i)
        if (c[i] > highest) highest = c[i];
    int words = highest / 32 + 1;
    uint32_t *w = static_cast<uint32_t *>(calloc(static_cast<size_t>(words), sizeof *w));
    if (w == nullptr) return -1;
    for (int i = 0; i < count; ++i) w[c[i] / 32] |= 1u << (c[i] % 32);
    *masks = w;
    return words;
}

bool FormFindFileRequest(const PlaybackSearchTask *task, char **out, size_t *length)
{
    time_t from = static_cast<time_t>(task->start), to = static_cast<time_t>(task->end);
    struct tm a, b;
    // Both times are turned into UTC fields. The date comes from start only, and end contributes
    // just its time of day.
    if (QvGmtime_r(&from, &a) == nullptr || QvGmtime_r(&to, &b) == nullptr) return false;
    std::string attrs;
    char word[64];
    for (int i = 0; i < task->maskWords; ++i) {
        // The first word goes out as channels, and each later word i goes out as channelsext<i>.
        if (i == 0)
            snprintf(word, sizeof word, "channels=\"%u\" ", task->masks[0]);
        else
            snprintf(word, sizeof word, "channelsext%d=\"%u\" ", i, task->masks[i]);
        attrs += word;
    }
    // User and password are escaped; the whole request goes, however long.
    // Each channel attribute ends in a space and one more goes before
    // types=: the form devices have always been sent.
    std::string body = "<quor ver=\"\" squ=\"0\" dir=\"\"><recsearch usr=\"" + zentoa::soup::XmlEscape(task->user) +
                       "\" pwd=\"" + zentoa::soup::XmlEscape(task->password) + "\" " + attrs;
    char rest[256];
    snprintf(rest, sizeof rest,
             " types=\"%d\" date=\"%d-%02d-%02d\" begin=\"%02d:%02d:%02d\" end=\"%02d:%02d:%02d\" "
             "session_index=\"%d\" session_count=\"%d\" /></quor>",
             task->type, a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec, b.tm_hour, b.tm_min,
             b.tm_sec, task->nextIndex, kPageSize);
    body += rest;
    // Content-Length is the body's byte count. The caller frees *out, and *length excludes the
    // NUL.
    std::string req =
        "POST /cgi-bin/gw.cgi HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n" + kHostLine + "\r\n\r\n" + body;
    *out = strdup(req.c_str());
    *length = req.size();
    return *out != nullptr;
}

bool ParseFindFileAnswer(PlaybackSearchTask *task, const char *text)
{
    task->block.count = 0;
    // Without "200 OK" the page fails with total -1 and an empty block.
    if (strstr(text, "200 OK") == nullptr) {
        task->total = -1;
        return false;
    }
    int index = 0, count = 0, total = 0;
    const char *at = strstr(text, "session_index");
    if (at != nullptr) {
        // A missing or malformed session attribute set gives index, count and total of 0.
        if (sscanf(at, "session_index=\"%d\" session_count=\"%d\" session_total=\"%d\"", &index, &count, &total) != 3)
            index = count = total = 0;
    } else if ((at = strstr(text, "<quor")) != nullptr) {
        ZLOG_ERROR("search task occurs error: %s", at);
    }
    task->sessionIndex = index;
    task->sessionCount = count;
    task->total = total;
    readEntries(task, text, kPageSize, true);
    return true;
}

int FindFileRequest(PlaybackSearchTask *task)
{
    if (task == nullptr || task->vcon == nullptr) return -1;
    char *request = nullptr;
    size_t length = 0;
    if (!FormFindFileRequest(task, &request, &length)) return -1;
    qv_p2p_vcon_send(task->vcon, static_cast<int>(length), request);
    free(request);
    char *answer = static_cast<char *>(calloc(1, kAnswerSize));
    if (answer == nullptr) return -1;
    size_t held = 0;
    long last = 0;
    // Reading stops on a failed or empty read, on an answer without "200 OK", or once "</quor>"
    // has arrived. An answer without "200 OK" is passed on, and the parse fails it.
    do {
        last = VconCapturerRead(task->capturer, task->vcon->id, answer + held, kAnswerSize - 1 - held);
        if (last > 0) held += static_cast<size_t>(last);
        answer[held] = '\0';
    } while (last > 0 && strstr(answer, "200 OK") != nullptr && strstr(answer, "</quor>") == nullptr);
    // A read that ended without the whole answer (time-out, another id's
    // data, no room left) fails the page rather than hand out a part of it.
    if (last <= 0) {
        task->total = -1;
        task->block.count = 0;
    } else {
        ParseFindFileAnswer(task, answer);
    }
    free(answer);
    // 0 is returned whether the page was read or failed.
    return 0;
}

void ParseFetchRecLists(PlaybackSearchTask *task, const char *text, int count)
{
    // The WebSocket road gets the whole list at once, so total is count. Only the first 200
    // entries are kept, and an entry that does not match reads as zeros.
    task->sessionIndex = 0;
    task->sessionCount = count;
    task->total = count;
    int limit = count < kPageSize ? count : kPageSize;
    if (text != nullptr) {
        readEntries(task, text, limit, false);
    } else {
        // With no text, the block is empty but still counts as not handed out, which ends the wait
        // in qv_p2p_rec_FindFileTaskStart.
        task->handedOut = false;
        task->block.count = 0;
    }
}

PlaybackSearchTask *qv_p2p_rec_FindFileTaskStart(P2PHandle handle, char *channels, int count, int start, int end,
                                                 int type)
{
    if (!zentoa::InterfaceInitialised("qv_p2p_rec_FindFileTaskStart")) return nullptr;
    if (handle == nullptr) {
        ZLOG_ERROR("p2p_rec_FindFileTaskStart err:nil p2phandle");
        return nullptr;
    }
    zentoa::HandleTable &table = zentoa::HandleTable::Get();
    // The session stays acquired until Release below, which every path after this point reaches.
    P2PSession *s = table.Acquire(handle, zentoa::HandleTable::kListed);
    if (s == nullptr) return nullptr;
    PlaybackSearchTask *task = static_cast<PlaybackSearchTask *>(calloc(1, sizeof(PlaybackSearchTask)));
    if (task == nullptr) {
        table.Release(s);
        return nullptr;
    }
    task->session = s;
    s->CopyLogin(task->user, task->password, sizeof task->user);
    task->start = start;
    // Clamps end to within one day. For example, start 1000 and end 100000 differ by 99000, so end
    // becomes 1000+86399 = 87399.
    task->end = end - static_cast<int64_t>(start) >= kDaySeconds ? start + kDaySeconds - 1 : end;
    task->type = type;
    {
        std::lock_guard<std::mutex> hold(s->recLock);
        // The task is registered before asking, so a list arriving for the session can find it.
        s->searchTask = task;
    }
    bool ok;
    if (s->useVcon.load()) {
        task->maskWords = MakeChannelsext(channels, count, &task->masks);
        // MakeChannelsext gives -1 for null channels, and then no page is asked for. A page whose
        // answer failed still yields a task, with a count of -1.
        ok = task->maskWords > 0 && fetchPage(handle, task);
    } else {
        std::unique_lock<std::mutex> hold(s->recLock);
        // handedOut is set before the request, so the wait below ends only once the list has been
        // parsed or the session is no longer alive.
        task->handedOut = true;
        // recLock is not held during the client call.
        hold.unlock();
        s->client->FetchRecLists(channels, count, start, static_cast<long>(task->end), type, 0, 0);
        hold.lock();
        ok = s->recCv.wait_for(hold, std::chrono::milliseconds(kListWaitMs), [s, task] {
            return !s->alive.load() || !task->handedOut;
        }) && s->alive.load();
        if (!ok) ZLOG_ERROR("p2p_rec_FindFileTaskStart: no record list");
    }
    if (!ok) {
        {
            std::lock_guard<std::mutex> hold(s->recLock);
            // The registration is undone only if it still points at this task.
            if (s->searchTask == task) s->searchTask = nullptr;
        }
        releaseTask(task);
        task = nullptr;
    }
    table.Release(s);
    return task;
}

int qv_p2p_rec_FindFileCount(PlaybackSearchTask *task)
{
    if (!zentoa::InterfaceInitialised("qv_p2p_rec_FindFileCount")) return 0;
    // Returns 0 when the interface is not initialised and -1 for a null task. After a failed page
    // total is also -1.
    return task != nullptr ? task->total : -1;
}

PlaybackSearchBlock *qv_p2p_rec_FindFileNext(PlaybackSearchTask *task)
{
    if (!zentoa::InterfaceInitialised("qv_p2p_rec_FindFileNext") || task == nullptr) return nullptr;
    zentoa::HandleTable &table = zentoa::HandleTable::Get();
    P2PSession *s = table.Acquire(task->session, zentoa::HandleTable::kListed);
    if (s == nullptr) return nullptr;
    PlaybackSearchBlock *out = &task->block;
    {
        std::lock_guard<std::mutex> hold(s->recLock);
        // The first call after a page returns that page as it is.
        if (!task->handedOut) {
            task->handedOut = true;
            table.Release(s);
            return out;
        }
    }
    // The WebSocket road has already delivered every entry it keeps, so a further page is asked
    // for only on the vcon road. That fetch runs without recLock.
    if (task->nextIndex < task->total) {
        if (!s->useVcon.load()) {
            ZLOG_ERROR("never never gose here when use websocket!");
            out = nullptr;
        } else if (fetchPage(static_cast<P2PHandle>(s), task)) {
            task->handedOut = true;
        } else {
            out = nullptr;
        }
    } else {
        // Past the last entry a block with count 0 is returned, not null.
        task->block.count = 0;
        ZLOG_TRACE("No More file records!!");
    }
    table.Release(s);
    return out;
}

int qv_p2p_rec_FindFileTaskClose(PlaybackSearchTask **pointer)
{
    if (!zentoa::InterfaceInitialised("qv_p2p_rec_FindFileTaskClose") || pointer == nullptr || *pointer == nullptr)
        return -1;
    PlaybackSearchTask *task = *pointer;
    zentoa::HandleTable &table = zentoa::HandleTable::Get();
    // kListedOrPeerClosed lets a task be closed after its peer closed. The task is freed even when
    // no session is acquired.
    P2PSession *s = table.Acquire(task->session, zentoa::HandleTable::kListedOrPeerClosed);
    if (s != nullptr) {
        // After this a late list finds no task.
        std::lock_guard<std::mutex> hold(s->recLock);
        if (s->searchTask == task) s->searchTask = nullptr;
    }
    if (s != nullptr) table.Release(s);
    releaseTask(task);
    *pointer = nullptr;
    return 0;
}
