// Control routes of recorded footage: the service's own recordings, record
// search on a device, playback and its control, backup into AVI files.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CLog.h"
#include "CRequestAccept.h"
#include "ComClientInfo.h"
#include "ConnectCancel.h"
#include "DeviceMgr.h"
#include "RouteBody.h"
#include "TimeFormat.h"
#include "cjson/cJSON.h"

namespace {

// Entries after the 64th are dropped without being checked.
constexpr size_t kMaxListedChannels = 64;
// Sent when a search returns null; sizeof minus 1 leaves out the NUL.
const char kNoFiles[] = "{\"files\":1}";

// A channel list as the device manager takes it: the first 64 entries,
// 0-based. False when an entry is not a channel of 1 to 64.
bool readChannels(const RouteBody &b, std::vector<int8_t> &out)
{
    std::vector<int> listed;
    if (!b.channelList("channel", listed)) return false;
    out.clear();
    // Example: [3, 70] pushes 2, then rejects the whole list at 70; a list of 70 valid entries
    // keeps only the first 64.
    for (size_t i = 0; i < listed.size() && i < kMaxListedChannels; ++i) {
        if (listed[i] < 1 || listed[i] > kMaxDeviceChannels) return false;
        out.push_back(static_cast<int8_t>(listed[i] - 1));
    }
    return true;
}

// The playback request record of /remotevideo, /remoteplay and /remotebackup.
bool readPlaybackRecord(const RouteBody &b, _ComClientInfo &info)
{
    // The record is reset first; reqState is 1 here, where /connect sets 0.
    info = _ComClientInfo{};
    info.reqState = 1;
    // Short-circuit order: the first missing or wrong member stops the read, so the record may be
    // left half filled.
    return b.number("mode", info.mode) && b.number("address_type", info.addressType) && b.number("port", info.port) &&
           b.number("dev_type", info.devType) && b.text("user", info.user, sizeof info.user) &&
           b.text("pwd", info.pwd, sizeof info.pwd) && b.text("address", info.address, sizeof info.address) &&
           b.text("dev_id", info.dev_id, sizeof info.dev_id);
}

// Joins the date and a clock time with one space, e.g. D and "00:00:00" give "D 00:00:00", and
// converts that text to a time value.
int64_t dayTime(const std::string &date, const char *time) { return FormatTimeC2I((date + " " + time).c_str(), 1); }

// Logs a search answer between its two marker lines.
void logSearchAnswer(const char *text)
{
    CMS_LOG_INFO("===================sss=====================");
    CMS_LOG_INFO("%s", text);
    CMS_LOG_INFO("===================eee=====================\n");
}

}  // namespace

int CRequestAccept::localvideo(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"date", "type"})) return RouteKeyError();
    RouteBody b(body);
    std::string date;
    int type = 0;
    if (!b.parsed() || !b.text("date", date) || !b.number("type", type)) return RouteKeyError();
    if (!deviceMgr()) return -1;
    // The search covers the whole day, from 00:00:00 to 23:59:59.
    char *found = deviceMgr()->PBLocalSearch(type, dayTime(date, "00:00:00"), dayTime(date, "23:59:59"), date.c_str());
    logSearchAnswer(found ? found : kNoFiles);
    if (found) {
        answerText(found);
        free(found);
    } else {
        answerText(kNoFiles, sizeof kNoFiles - 1);
    }
    return 0;
}

int CRequestAccept::remotevideo(const char *, const char *body)
{
    // Unlike the other routes, a missing key here returns -1, so POST_Parse sends the 503 page.
    if (!RouteBody::hasKeys(body, {"user", "pwd", "address", "address_type", "port", "dev_id", "dev_type", "channel",
                                   "date", "type", "mode", "index"})) {
        CMS_LOG_ERROR("Json Error!");
        return -1;
    }
    RouteBody b(body);
    _ComClientInfo info;
    std::string date;
    int type = 0, index = 0;
    std::vector<int8_t> channels;
    if (!b.parsed() || !readPlaybackRecord(b, info) || !b.text("date", date) || !b.number("type", type) ||
        !b.number("index", index) || !b.member("channel")) {
        CMS_LOG_ERROR("Json Error!");
        return -1;
    }
    // Only the type values 1, 2, 4, 8 and 15 pass.
    if (!readChannels(b, channels) || channels.empty() ||
        !(type == 1 || type == 2 || type == 4 || type == 8 || type == 15))
        return RouteValueError();
    if (!deviceMgr()) return -1;
    // Mode 1 puts the first listed channel in the record; other modes put 0 there and rely on the
    // list.
    info.channel = info.mode == 1 ? channels[0] : 0;
    // The returned text is malloc'd by the manager and released here with free.
    char *text = deviceMgr()->PBRemoteSearch(info, channels.data(), index, info.mode, type, dayTime(date, "00:00:00"),
                                             dayTime(date, "23:59:59"));
    logSearchAnswer(text ? text : kNoFiles);
    if (text) {
        answerText(text);
        free(text);
    } else {
        answerText(kNoFiles, sizeof kNoFiles - 1);
    }
    return 0;
}

int CRequestAccept::remoteplay(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"user", "pwd", "address", "address_type", "port", "dev_id", "dev_type", "channel",
                                   "date", "start", "end", "mode"}))
        return RouteKeyError();
    RouteBody b(body);
    _ComClientInfo info;
    std::string date, start, end;
    std::vector<int8_t> channels;
    if (!b.parsed() || !readPlaybackRecord(b, info) || !b.text("date", date) || !b.text("start", start) ||
        !b.text("end", end) || !b.member("channel"))
        return RouteKeyError();
    if (!readChannels(b, channels) || channels.empty()) return RouteValueError();
    if (!deviceMgr()) return -1;
    info.channel = info.mode == 1 ? channels[0] : 0;
    // Unlike the search routes, the range comes from the request's start and end times on the
    // given date.
    int64_t from = FormatTimeC2I((date + " " + start).c_str(), 1);
    int64_t to = FormatTimeC2I((date + " " + end).c_str(), 1);
    // The type passed is fixed at 15.
    answerError(deviceMgr()->PBRemoteGroupPlay(info, channels.data(), (int)channels.size(), info.mode, 15, from, to));
    return 0;
}

int CRequestAccept::playaction(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"dev_id", "channel", "action", "speed", "mode"})) return RouteKeyError();
    RouteBody b(body);
    char devId[64];
    int action = 0, mode = 0, speed = 1;
    std::vector<int8_t> channels;
    if (!b.parsed() || !b.number("action", action) || !b.number("mode", mode) || !b.member("dev_id") ||
        !b.member("channel"))
        return RouteKeyError();
    // Speed is read only for actions above 2 and otherwise stays 1. Example: action 1 with no
    // speed passes; action 4 with speed 3 fails the value check below.
    if (action > 2 && !b.number("speed", speed)) return RouteKeyError();
    if (!b.text("dev_id", devId, sizeof devId) || !readChannels(b, channels) || channels.empty() || action < 0 ||
        action > 5 || !(speed == 1 || speed == 2 || speed == 4 || speed == 8))
        return RouteValueError();
    if (!deviceMgr()) return -1;
    answerError(deviceMgr()->PBRemotePlayCtrl(devId, channels.data(), (int)channels.size(), mode, action, speed));
    return 0;
}

int CRequestAccept::remotebackup(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"user", "pwd", "address", "address_type", "port", "dev_id", "dev_type", "channel",
                                   "record_id", "savepath", "files", "mode"}))
        return RouteKeyError();
    RouteBody b(body);
    if (!b.parsed()) return RouteKeyError();
    _ComClientInfo info;
    char folder[256];
    std::vector<int8_t> channels;
    const cJSON *files = b.member("files");
    // "files" must be present but may be any JSON kind; it reaches the manager as printed text.
    if (!readPlaybackRecord(b, info) || !b.number("record_id", info.recordId) ||
        !b.text("savepath", folder, sizeof folder) || !files || !readChannels(b, channels) || channels.empty() ||
        (info.mode != 1 && info.mode != 2))
        return RouteValueError();
    if (!deviceMgr()) return -1;
    // Printed before the backup starts and freed once it returns, whichever way it ends.
    char *printed = cJSON_Print(files);
    if (!printed) return -1;
    info.channel = info.mode == 1 ? channels[0] : 0;
    // The backup runs as long as its client waits for the answer: one that
    // goes away cancels it (its unfinished file is removed).
    ConnectCancel cancel;
    int rc = -1;
    // rc is captured by reference and holds the manager's result only if the call ran.
    const bool stayed = RunWhileClientStays(cancel, [&] {
        rc =
            deviceMgr()->RemoteBackUp(info, channels.data(), (int)channels.size(), info.mode, folder, printed, &cancel);
    });
    cJSON_free(printed);
    if (!stayed) {
        CMS_LOG_ERROR("remotebackup: the client went away, its backup is cancelled");
        // Returning 0 keeps POST_Parse from sending the 503 page to a closed connection.
        return 0;  // nobody to answer
    }
    answerError(rc);
    return 0;
}

int CRequestAccept::backupaction(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"dev_id", "channel", "action", "record_id", "mode"})) return RouteKeyError();
    RouteBody b(body);
    char devId[64];
    int action = 0, recordId = 0, mode = 0;
    std::vector<int8_t> channels;
    if (!b.parsed() || !b.number("record_id", recordId) || !b.number("action", action) || !b.number("mode", mode) ||
        !b.member("channel"))
        return RouteKeyError();
    // Unlike the other playback routes, an empty channel list is accepted here and passed on with
    // count 0.
    if (!b.text("dev_id", devId, sizeof devId) || !readChannels(b, channels)) return RouteValueError();
    if (!deviceMgr()) return -1;
    answerError(deviceMgr()->RemoteBackUpCtrl(devId, channels.data(), (int)channels.size(), mode, recordId, action));
    return 0;
}
