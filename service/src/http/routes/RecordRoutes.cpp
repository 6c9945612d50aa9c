// Control routes of the service's own AVI recording: the folder, and
// recording a channel on and off.
#include <string>

#include "CLog.h"
#include "CRequestAccept.h"
#include "ComClientInfo.h"
#include "DeviceMgr.h"
#include "RouteBody.h"

// The body needs "savepath" as a JSON string that fits the DeviceMgr's record-folder field. The
// DeviceMgr stores the folder for clients created later and hands it to the listed ones, and
// answerError reports the result.
int CRequestAccept::recordConfig(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"savepath"})) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    RouteBody b(body);
    char folder[DeviceMgr::kRecordFolderSize];
    if (!b.parsed() || !b.text("savepath", folder, sizeof folder)) {
        CMS_LOG_ERROR("Json vale Error!\n");
        return -1;
    }
    if (!deviceMgr()) return -1;
    answerError(deviceMgr()->RecordConfig(folder));
    return 0;
}

// This route starts or stops an AVI recording on the channel of a device's client.
int CRequestAccept::record(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"dev_id", "channel", "stream_type", "action"})) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    RouteBody b(body);
    char devId[64];
    int channel = 0, streamType = 0, action = 0;
    // channel must be a JSON string read as a number, while stream_type and action are plain
    // numbers, where true counts as 1. dev_id only has to be present here; its kind is checked
    // below.
    if (!b.parsed() || !b.numericText("channel", channel) || !b.number("stream_type", streamType) ||
        !b.number("action", action) || !b.member("dev_id")) {
        CMS_LOG_ERROR("Json Error!\n");
        return -1;
    }
    // The wire channel is 1-based: "3" passes and reaches RecordCtrl as 2, while "0" or "65" are
    // refused. stream_type 0 picks a live client and 1 a playback client. For a live client,
    // action 0 starts and 1 finishes the file.
    if (!b.text("dev_id", devId, sizeof devId) || channel < 1 || channel > kMaxDeviceChannels ||
        (action != 0 && action != 1) || (streamType != 0 && streamType != 1)) {
        CMS_LOG_ERROR("Json vale Error!\n");
        return -1;
    }
    if (!deviceMgr()) return -1;
    answerError(deviceMgr()->RecordCtrl(devId, channel - 1, streamType, action));
    return 0;
}
