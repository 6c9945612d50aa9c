// Control routes of devices and live view: channel count, local-network
// search, connecting channels, live-view control and pan/tilt/zoom.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CLog.h"
#include "CRequestAccept.h"
#include "ComClientInfo.h"
#include "DeviceMgr.h"
#include "PelkClient.h"
#include "RouteBody.h"
#include "cjson/cJSON.h"

namespace {

// Request channels are one-based (1 through kMaxDeviceChannels); each route subtracts one before
// calling DeviceMgr.
bool validChannel(int ch) { return ch >= 1 && ch <= kMaxDeviceChannels; }

// One element of /connect's channel list: "ch" a numeric text in 1..64 and
// "stream" a number.
bool readChannelElement(const cJSON *e, int &ch, int &stream)
{
    if (!cJSON_IsObject(e))
        return false;
    const cJSON *c = cJSON_GetObjectItem(e, "ch");
    const cJSON *s = cJSON_GetObjectItem(e, "stream");
    if (!cJSON_IsString(c) || c->valuestring == nullptr || s == nullptr)
        return false;
    // atoi stops at the first non-digit: "3x" reads as 3, while "x" reads as 0 and fails the range
    // check.
    ch = atoi(c->valuestring);
    // A numeric stream is used as given; true gives 1, and false, null or a string gives 0.
    stream = cJSON_IsNumber(s) ? s->valueint : cJSON_IsTrue(s) ? 1 : 0;
    return validChannel(ch);
}

} // namespace

int CRequestAccept::getChannelNum(const char *, const char *body)
{
    // hasKeys checks the raw text before parsing; a missing key answers RouteKeyError.
    if (!RouteBody::hasKeys(body, {"user", "pwd", "uid"}))
        return RouteKeyError();
    RouteBody b(body);
    std::string uid, user, pwd, name;
    // name is not in the hasKeys list, but if it is missing the request still ends here as a key
    // error.
    if (!b.parsed() || !b.text("uid", uid) || !b.text("user", user) || !b.text("pwd", pwd) ||
        !b.text("name", name))
        return RouteKeyError();
    if (!deviceMgr())
        return -1;

    int count = GetDeviceChannels(uid.c_str(), user.c_str(), pwd.c_str());

    // The request's own members stay in front; the answer repeats them.
    cJSON *root = b.root();
    cJSON_AddItemToObject(root, "channelnum", cJSON_CreateNumber(count));
    cJSON_AddItemToObject(root, "UID", cJSON_CreateString(uid.c_str()));
    cJSON_AddItemToObject(root, "user", cJSON_CreateString(user.c_str()));
    cJSON_AddItemToObject(root, "pwd", cJSON_CreateString(pwd.c_str()));
    cJSON_AddItemToObject(root, "Name", cJSON_CreateString(name.c_str()));
    char *printed = cJSON_Print(root);
    if (!printed)
        return -1;
    answerText(printed);
    cJSON_free(printed);
    return 0;
}

int CRequestAccept::searchLanDev(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"name"}))
        return RouteKeyError();
    RouteBody b(body);
    if (!b.parsed() || !b.member("name"))
        return RouteKeyError();

    // The found text is released with free; when there is none, the answer is the 13-character
    // {"Result":-1}.
    char *found = searchPelkLanDev();
    if (found) {
        answerText(found);
        free(found);
    } else {
        answerText("{\"Result\":-1}", 13);
    }
    return 0;
}

int CRequestAccept::connect_dev(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body,
                            {"user", "pwd", "address", "address_type", "port", "dev_id", "dev_type", "channel"}))
        return RouteKeyError();
    RouteBody b(body);
    if (!b.parsed())
        return RouteKeyError();
    _ComClientInfo base{};
    // Numeric members that fail to read give a key error, while text members that fail give a
    // value error.
    if (!b.number("address_type", base.addressType) || !b.number("port", base.port) ||
        !b.number("dev_type", base.devType) || !b.member("channel"))
        return RouteKeyError();
    if (!b.text("user", base.user, sizeof base.user) || !b.text("pwd", base.pwd, sizeof base.pwd) ||
        !b.text("address", base.address, sizeof base.address) ||
        !b.text("dev_id", base.dev_id, sizeof base.dev_id))
        return RouteValueError();

    // Every element is checked before any channel is connected, so a bad
    // one refuses the request whole instead of half-way.
    const cJSON *list = b.member("channel");
    // A channel member that is not an array counts as zero elements, so it is refused as a value
    // error.
    int n = cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0;
    if (n < 1)
        return RouteValueError();
    for (int i = 0; i < n; ++i) {
        int ch = 0, stream = 0;
        if (!readChannelElement(cJSON_GetArrayItem(list, i), ch, stream))
            return RouteValueError();
    }
    if (!deviceMgr())
        return -1;

    cJSON *results = cJSON_CreateArray();
    for (int i = 0; i < n; ++i) {
        int ch = 0, stream = 0;
        // This second read cannot fail, because every element was already checked.
        readChannelElement(cJSON_GetArrayItem(list, i), ch, stream);
        _ComClientInfo info = base;
        info.reqState = 0;
        info.mode = 1;
        // For example, {"ch":"3","stream":0} becomes zero-based channel 2 on stream 0.
        info.channel = ch - 1;
        info.stream = stream;
        // This is one more than the number of clients listed just before this one is added.
        info.clientNumber = deviceMgr()->LiveClientCount() + 1;
        // A failed channel does not stop the loop; each channel gets its own re of 0 or -1.
        int re = deviceMgr()->AddClient(info) ? 0 : -1;

        char text[64];
        // ch and re are integers, so the text always parses; a result looks like {"ch":"3",
        // "re":0}.
        snprintf(text, sizeof text, "{\"ch\":\"%d\", \"re\":%d}", ch, re);
        if (cJSON *item = cJSON_Parse(text))
            cJSON_AddItemToArray(results, item);
    }
    cJSON *answer = cJSON_CreateObject();
    // The answer has the form {"error":[{"ch":"3","re":0},...]}.
    cJSON_AddItemToObject(answer, "error", results);
    char *printed = cJSON_Print(answer);
    // Deleting answer also frees results, which was added to it as a member.
    cJSON_Delete(answer);
    if (!printed)
        return -1;
    CMS_LOG_INFO("[connect******]%s", printed);
    answerText(printed);
    cJSON_free(printed);
    return 0;
}

int CRequestAccept::preview_ctrl(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"dev_id", "channel", "action", "param"}))
        return RouteKeyError();
    RouteBody b(body);
    char devId[64];
    int channel = 0, action = 0, param = 0;
    if (!b.parsed() || !b.numericText("channel", channel) || !b.number("action", action) ||
        !b.number("param", param) || !b.member("dev_id"))
        return RouteKeyError();
    if (!b.text("dev_id", devId, sizeof devId))
        return RouteValueError();
    // Action 0 accepts any param; action 1 accepts only param 0, 1 or 2.
    if (!validChannel(channel) || !(action == 0 || (action == 1 && param >= 0 && param <= 2)))
        return RouteValueError();
    if (!deviceMgr())
        return -1;

    printf("~~~~~ m_pDeviceMgr->preview_ctrl nch(%d)\n", channel - 1);
    int rc = deviceMgr()->preview_ctrl(devId, channel - 1, action, param);
    printf("~~~~~ preview_ctrl nch(%d) answered\n", channel - 1);
    answerError(rc);
    printf("~~~~~ preview_ctrl nch(%d) sent\n", channel - 1);
    return 0;
}

int CRequestAccept::ptzctrl(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"dev_id", "channel", "action", "speed"}))
        return RouteKeyError();
    RouteBody b(body);
    char devId[64];
    int channel = 0, action = 0, speed = 0;
    if (!b.parsed() || !b.numericText("channel", channel) || !b.number("action", action) ||
        !b.number("speed", speed) || !b.member("dev_id"))
        return RouteKeyError();
    if (!b.text("dev_id", devId, sizeof devId))
        return RouteValueError();
    // action must be 0 through 7 and speed must not be negative; the channel goes to ptzCtrl
    // zero-based.
    if (!validChannel(channel) || action < 0 || action > 7 || speed < 0)
        return RouteValueError();
    if (!deviceMgr())
        return -1;

    answerError(deviceMgr()->ptzCtrl(devId, action, channel - 1, speed));
    return 0;
}
