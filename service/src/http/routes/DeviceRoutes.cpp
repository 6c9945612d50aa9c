// Control routes of devices and live view: channel count, local-network
// search, connecting channels, live-view control and pan/tilt/zoom.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CLog.h"
#include "CRequestAccept.h"
#include "ComClientInfo.h"
#include "ConnectCancel.h"
#include "DeviceMgr.h"
#include "PelkClient.h"
#include "RouteBody.h"
#include "SecretMask.h"
#include "cjson/cJSON.h"

namespace {

bool validChannel(int ch) { return ch >= 1 && ch <= kMaxDeviceChannels; }

// One element of /connect's channel list: "ch" a numeric text in 1..64 and
// "stream" a number.
bool readChannelElement(const cJSON *e, int &ch, int &stream)
{
    if (!cJSON_IsObject(e)) return false;
    const cJSON *c = cJSON_GetObjectItem(e, "ch");
    const cJSON *s = cJSON_GetObjectItem(e, "stream");
    if (!cJSON_IsString(c) || c->valuestring == nullptr || s == nullptr) return false;
    ch = RouteBody::IntText(c->valuestring);
    stream = cJSON_IsNumber(s) ? s->valueint : cJSON_IsTrue(s) ? 1 : 0;
    return validChannel(ch);
}

// Channels of one /connect connected at the same time; the rest wait for a
// free place. Channels of one device share its connect, so more would only
// wait on each other.
constexpr int kConnectsAtOnce = 8;
// After a cancel, the connects end within a library poll pass; the request
// waits that long for them at most before it leaves them to end alone.
constexpr int kCancelGraceMs = 5000;

// The channels of one /connect request, connected on threads of their own;
// shared with them, so a request that leaves early leaves nothing dangling.
struct ConnectJob {
    DeviceMgr *mgr = nullptr;
    int probeTimeoutMs = 0;
    std::vector<_ComClientInfo> infos;
    ConnectCancel cancel;
    std::mutex lock;
    std::vector<int> results;  // per channel: 0, -1, or 1 while not done
    size_t next = 0;
    int running = 0;
    bool deviceFailed = false;  // the device itself could not be connected
    int done = -1;              // eventfd: the last thread has finished

    ~ConnectJob()
    {
        if (done >= 0) close(done);
    }

    void run()
    {
        for (;;) {
            size_t i;
            bool skip;
            {
                std::lock_guard<std::mutex> g(lock);
                if (next >= infos.size()) break;
                i = next++;
                skip = deviceFailed;
            }
            int re = -1;
            if (!skip && !cancel.Cancelled()) {
                LiveConnect how;
                how.cancel = &cancel;
                how.probeTimeoutMs = probeTimeoutMs;
                re = mgr->AddClient(infos[i], &how) ? 0 : -1;
                if (how.result == kPelkDeviceFailed) {
                    // Every channel is of that device: those under way
                    // would only fail later.
                    {
                        std::lock_guard<std::mutex> g(lock);
                        deviceFailed = true;
                    }
                    cancel.Cancel();
                }
            }
            std::lock_guard<std::mutex> g(lock);
            results[i] = re;
        }
        std::lock_guard<std::mutex> g(lock);
        if (--running == 0) {
            uint64_t one = 1;
            (void)!write(done, &one, sizeof one);
        }
    }

    bool finished()
    {
        std::lock_guard<std::mutex> g(lock);
        return running == 0;
    }
};

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int CRequestAccept::getChannelNum(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"user", "pwd", "uid"})) return RouteKeyError();
    RouteBody b(body);
    std::string uid, user, pwd, name;
    if (!b.parsed() || !b.text("uid", uid) || !b.text("user", user) || !b.text("pwd", pwd) || !b.text("name", name))
        return RouteKeyError();
    if (!deviceMgr()) return -1;

    int count = GetDeviceChannels(uid.c_str(), user.c_str(), pwd.c_str());

    // The request's own members stay in front; the answer repeats them, all
    // but the password, which the front end has and no answer needs to carry.
    cJSON *root = b.root();
    for (cJSON *m = root->child; m;) {
        cJSON *next = m->next;
        if (m->string && isSecretName(m->string, strlen(m->string))) cJSON_Delete(cJSON_DetachItemViaPointer(root, m));
        m = next;
    }
    cJSON_AddItemToObject(root, "channelnum", cJSON_CreateNumber(count));
    cJSON_AddItemToObject(root, "UID", cJSON_CreateString(uid.c_str()));
    cJSON_AddItemToObject(root, "user", cJSON_CreateString(user.c_str()));
    cJSON_AddItemToObject(root, "Name", cJSON_CreateString(name.c_str()));
    char *printed = cJSON_Print(root);
    if (!printed) return -1;
    answerText(printed);
    cJSON_free(printed);
    return 0;
}

int CRequestAccept::searchLanDev(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"name"})) return RouteKeyError();
    RouteBody b(body);
    if (!b.parsed() || !b.member("name")) return RouteKeyError();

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
    if (!RouteBody::hasKeys(body, {"user", "pwd", "address", "address_type", "port", "dev_id", "dev_type", "channel"}))
        return RouteKeyError();
    RouteBody b(body);
    if (!b.parsed()) return RouteKeyError();
    _ComClientInfo base{};
    if (!b.number("address_type", base.addressType) || !b.number("port", base.port) ||
        !b.number("dev_type", base.devType) || !b.member("channel"))
        return RouteKeyError();
    if (!b.text("user", base.user, sizeof base.user) || !b.text("pwd", base.pwd, sizeof base.pwd) ||
        !b.text("address", base.address, sizeof base.address) || !b.text("dev_id", base.dev_id, sizeof base.dev_id))
        return RouteValueError();

    // Every element is checked before any channel is connected, so a bad
    // one refuses the request whole instead of half-way.
    const cJSON *list = b.member("channel");
    int n = cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0;
    if (n < 1) return RouteValueError();
    for (int i = 0; i < n; ++i) {
        int ch = 0, stream = 0;
        if (!readChannelElement(cJSON_GetArrayItem(list, i), ch, stream)) return RouteValueError();
    }
    if (!deviceMgr()) return -1;

    // The channels connect in parallel, all within one bound; a client that
    // goes away meanwhile cancels what is still under way and gets nothing.
    auto job = std::make_shared<ConnectJob>();
    job->mgr = deviceMgr();
    job->probeTimeoutMs = settings().deviceProbeTimeoutMs;
    job->done = eventfd(0, EFD_CLOEXEC);
    if (job->done < 0) return -1;
    std::vector<int> chs;
    const int clientNumber = deviceMgr()->LiveClientCount() + 1;
    for (int i = 0; i < n; ++i) {
        int ch = 0, stream = 0;
        readChannelElement(cJSON_GetArrayItem(list, i), ch, stream);
        _ComClientInfo info = base;
        info.reqState = 0;
        info.mode = 1;
        info.channel = ch - 1;
        info.stream = stream;
        info.clientNumber = clientNumber;
        job->infos.push_back(info);
        chs.push_back(ch);
    }
    job->results.assign(job->infos.size(), 1);
    const int threads = std::min<int>(kConnectsAtOnce, (int)job->infos.size());
    int started = 0;
    for (; started < threads; ++started) {
        {
            std::lock_guard<std::mutex> g(job->lock);
            ++job->running;
        }
        try {
            std::thread([job] { job->run(); }).detach();
        } catch (const std::system_error &) {
            std::lock_guard<std::mutex> g(job->lock);
            --job->running;
            break;
        }
    }
    if (started == 0) return -1;  // nothing can be connected
    const int64_t deadline = nowMs() + settings().connectTimeoutMs;
    bool gone = false;
    while (!job->finished()) {
        int64_t left = deadline - nowMs();
        if (left <= 0) break;
        if (WaitForClientGone(job->done, (int)left)) {
            gone = true;
            break;
        }
    }
    if (!job->finished()) {
        if (gone)
            CMS_LOG_ERROR("connect: the client went away, its connects are cancelled");
        else
            CMS_LOG_ERROR("connect: not done within %d ms, the rest is cancelled", settings().connectTimeoutMs);
        job->cancel.Cancel();
        const int64_t grace = nowMs() + kCancelGraceMs;
        for (int64_t left; !job->finished() && (left = grace - nowMs()) > 0;) {
            pollfd p{job->done, POLLIN, 0};
            poll(&p, 1, (int)left);
        }
    }
    if (gone) return 0;  // nobody to answer

    cJSON *results = cJSON_CreateArray();
    for (size_t i = 0; i < chs.size(); ++i) {
        int re;
        {
            std::lock_guard<std::mutex> g(job->lock);
            re = job->results[i] == 0 ? 0 : -1;
        }
        char text[64];
        snprintf(text, sizeof text, "{\"ch\":\"%d\", \"re\":%d}", chs[i], re);
        if (cJSON *item = cJSON_Parse(text)) cJSON_AddItemToArray(results, item);
    }
    cJSON *answer = cJSON_CreateObject();
    cJSON_AddItemToObject(answer, "error", results);
    char *printed = cJSON_Print(answer);
    cJSON_Delete(answer);
    if (!printed) return -1;
    CMS_LOG_INFO("[connect******]%s", printed);
    answerText(printed);
    cJSON_free(printed);
    return 0;
}

int CRequestAccept::preview_ctrl(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"dev_id", "channel", "action", "param"})) return RouteKeyError();
    RouteBody b(body);
    char devId[64];
    int channel = 0, action = 0, param = 0;
    if (!b.parsed() || !b.numericText("channel", channel) || !b.number("action", action) || !b.number("param", param) ||
        !b.member("dev_id"))
        return RouteKeyError();
    if (!b.text("dev_id", devId, sizeof devId)) return RouteValueError();
    if (!validChannel(channel) || !(action == 0 || (action == 1 && param >= 0 && param <= 2))) return RouteValueError();
    if (!deviceMgr()) return -1;

    ConsoleLog("~~~~~ m_pDeviceMgr->preview_ctrl nch(%d)\n", channel - 1);
    int rc = deviceMgr()->preview_ctrl(devId, channel - 1, action, param);
    ConsoleLog("~~~~~ preview_ctrl nch(%d) answered\n", channel - 1);
    answerError(rc);
    ConsoleLog("~~~~~ preview_ctrl nch(%d) sent\n", channel - 1);
    return 0;
}

int CRequestAccept::ptzctrl(const char *, const char *body)
{
    if (!RouteBody::hasKeys(body, {"dev_id", "channel", "action", "speed"})) return RouteKeyError();
    RouteBody b(body);
    char devId[64];
    int channel = 0, action = 0, speed = 0;
    if (!b.parsed() || !b.numericText("channel", channel) || !b.number("action", action) || !b.number("speed", speed) ||
        !b.member("dev_id"))
        return RouteKeyError();
    if (!b.text("dev_id", devId, sizeof devId)) return RouteValueError();
    if (!validChannel(channel) || action < 0 || action > 7 || speed < 0) return RouteValueError();
    if (!deviceMgr()) return -1;

    answerError(deviceMgr()->ptzCtrl(devId, action, channel - 1, speed));
    return 0;
}
