// The device, live-view, PTZ and recording routes over HTTP, with the device
// manager's bookkeeping behind them and the scripted device under the live
// device client.

#include <algorithm>
#include <sys/stat.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "IOCtrlMessages.h"
#include "service_fixture.h"

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Json parse(const std::string &text) { return Json(cJSON_Parse(text.c_str()), &cJSON_Delete); }

// The (ch, re) pairs of a /connect answer.
std::vector<std::pair<std::string, int>> connectResults(const std::string &answer)
{
    std::vector<std::pair<std::string, int>> out;
    Json j = parse(answer);
    cJSON *list = j ? cJSON_GetObjectItem(j.get(), "error") : nullptr;
    for (int i = 0; list && i < cJSON_GetArraySize(list); ++i) {
        cJSON *e = cJSON_GetArrayItem(list, i);
        cJSON *ch = cJSON_GetObjectItem(e, "ch");
        cJSON *re = cJSON_GetObjectItem(e, "re");
        out.emplace_back(cJSON_IsString(ch) ? ch->valuestring : "?", cJSON_IsNumber(re) ? re->valueint : 99);
    }
    return out;
}

const std::string kOk = "{\n\t\"error\":\t0\n}";
const std::string kFail = "{\n\t\"error\":\t-1\n}";

class LiveRoutes : public ServiceFixture {
protected:
    // The payloads of one message type the device received, in order.
    std::vector<std::vector<uint8_t>> sentOf(unsigned int type)
    {
        std::lock_guard<std::mutex> g(dev.mu);
        std::vector<std::vector<uint8_t>> out;
        for (const FakeMessage &m : dev.sent)
            if (m.type == type) out.push_back(m.payload);
        return out;
    }
    size_t countOf(unsigned int type) { return sentOf(type).size(); }
};

TEST_F(LiveRoutes, RefusedBodiesAnswerExactlyThe503Page)
{
    const std::string longText(64, 'x');  // one more than a 64-byte field holds
    struct Case {
        const char *name;
        const char *path;
        std::string body;
        const char *logLine;
    } cases[] = {
        {"connect without dev_type", "/connect",
         R"({"user":"a","pwd":"b","address":"U","address_type":1,"port":0,"dev_id":"d","channel":[]})", "Json Error!"},
        {"connect key only inside a value", "/connect",
         R"({"user":"address_type","pwd":"b","address":"U","port":0,"dev_id":"d","dev_type":0,"channel":[{"ch":"1","stream":0}]})",
         "Json Error!"},
        {"connect empty channel list", "/connect", connectBody({}), "Json vale Error!"},
        {"connect channel 0", "/connect", connectBody({{"0", 0}}), "Json vale Error!"},
        {"connect channel 65", "/connect", connectBody({{"1", 0}, {"65", 0}}), "Json vale Error!"},
        {"connect channel -3", "/connect", connectBody({{"-3", 0}}), "Json vale Error!"},
        {"connect element without stream", "/connect",
         R"({"user":"a","pwd":"b","address":"U","address_type":1,"port":0,"dev_id":"d","dev_type":0,"channel":[{"ch":"1"}]})",
         "Json vale Error!"},
        {"connect ch as a number", "/connect",
         R"({"user":"a","pwd":"b","address":"U","address_type":1,"port":0,"dev_id":"d","dev_type":0,"channel":[{"ch":1,"stream":0}]})",
         "Json vale Error!"},
        {"connect user not a text", "/connect",
         R"({"user":5,"pwd":"b","address":"U","address_type":1,"port":0,"dev_id":"d","dev_type":0,"channel":[{"ch":"1","stream":0}]})",
         "Json vale Error!"},
        {"connect dev_id too long", "/connect", connectBody({{"1", 0}}, longText.c_str()), "Json vale Error!"},
        {"connect not JSON", "/connect", "user pwd address address_type port dev_id dev_type channel", "Json Error!"},
        {"preview action 1 param 3", "/preview", previewBody("1", 1, 3), "Json vale Error!"},
        {"preview action 2", "/preview", previewBody("1", 2, 0), "Json vale Error!"},
        {"preview channel 0", "/preview", previewBody("0", 0, 0), "Json vale Error!"},
        {"preview channel 65", "/preview", previewBody("65", 0, 0), "Json vale Error!"},
        {"preview channel as a number", "/preview", R"({"dev_id":"d","channel":1,"action":0,"param":0})",
         "Json Error!"},
        {"ptz action 8", "/ptzctrl", R"({"dev_id":"dev-1","channel":"1","action":8,"speed":1})", "Json vale Error!"},
        {"ptz negative speed", "/ptzctrl", R"({"dev_id":"dev-1","channel":"1","action":1,"speed":-1})",
         "Json vale Error!"},
        {"ptz channel 99", "/ptzctrl", R"({"dev_id":"dev-1","channel":"99","action":1,"speed":1})", "Json vale Error!"},
        {"channelnum without name", "/channelnum", R"({"uid":"U","user":"a","pwd":"b"})", "Json Error!"},
        {"searchdev without name", "/searchdev", R"({"nam":1})", "Json Error!"},
        {"record action 2", "/record", R"({"dev_id":"d","channel":"1","stream_type":0,"action":2})",
         "Json vale Error!"},
        {"record stream_type 2", "/record", R"({"dev_id":"d","channel":"1","stream_type":2,"action":0})",
         "Json vale Error!"},
        {"record channel 65", "/record", R"({"dev_id":"d","channel":"65","stream_type":0,"action":0})",
         "Json vale Error!"},
        // Numbers beyond int's range are refused, never wrapped to a channel.
        {"connect channel 2^32+1", "/connect", connectBody({{"4294967297", 0}}), "Json vale Error!"},
        {"preview channel 2^32+1", "/preview", previewBody("4294967297", 0, 0), "Json vale Error!"},
        {"ptz channel 2^32+2", "/ptzctrl", R"({"dev_id":"dev-1","channel":"4294967298","action":1,"speed":1})",
         "Json vale Error!"},
        {"record channel -2^32+1", "/record", R"({"dev_id":"d","channel":"-4294967295","stream_type":0,"action":0})",
         "Json vale Error!"},
        {"recordconfig path not a text", "/recordconfig", R"({"savepath":7})", "Json vale Error!"},
        {"recordconfig path too long", "/recordconfig", "{\"savepath\":\"/" + std::string(255, 'p') + "\"}",
         "Json vale Error!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = log().size();
        EXPECT_EQ(post(c.path, c.body), k503);
        EXPECT_NE(log().find(c.logLine, before), std::string::npos);
    }
    EXPECT_EQ(dev.getSessionCalls, 0) << "a refused request reached the device";
    EXPECT_EQ(mgr->LiveClientCount(), 0);
}

TEST_F(LiveRoutes, ConnectAnswersPerChannelAndSharesTheDevice)
{
    // Channel 1 in both streams: two live clients over one device session.
    std::string a = postJson("/connect", connectBody({{"1", 0}, {"1", 1}}));
    EXPECT_EQ(connectResults(a), (std::vector<std::pair<std::string, int>>{{"1", 0}, {"1", 0}}));
    EXPECT_NE(a.find("\"ch\":\t\"1\""), std::string::npos) << a;  // cJSON's formatted print
    EXPECT_EQ(mgr->LiveClientCount(), 2);
    EXPECT_EQ(dev.connectCalls, 1);
    EXPECT_EQ(PelkDeviceUseCount(kUid), 2);

    // Again: found, not connected anew; only the mode bits are added.
    a = postJson("/connect", connectBody({{"1", 1}}));
    EXPECT_EQ(connectResults(a), (std::vector<std::pair<std::string, int>>{{"1", 0}}));
    EXPECT_EQ(mgr->LiveClientCount(), 2);
    EXPECT_EQ(dev.connectCalls, 1);
    EXPECT_EQ(PelkDeviceUseCount(kUid), 2);

    // Another device id is another live client, even for the same UID.
    a = postJson("/connect", connectBody({{"2", 0}}, "dev-2"));
    EXPECT_EQ(connectResults(a), (std::vector<std::pair<std::string, int>>{{"2", 0}}));
    EXPECT_EQ(mgr->LiveClientCount(), 3);
    EXPECT_EQ(PelkDeviceUseCount(kUid), 3);
    EXPECT_NE(log().find("[connect******]"), std::string::npos);
}

TEST_F(LiveRoutes, FailedConnectIsReportedPerChannelAndListsNothing)
{
    dev.connectCode = -90;
    std::string a = postJson("/connect", connectBody({{"1", 0}, {"3", 1}}));
    EXPECT_EQ(connectResults(a), (std::vector<std::pair<std::string, int>>{{"1", -1}, {"3", -1}}));
    EXPECT_EQ(mgr->LiveClientCount(), 0);
    EXPECT_EQ(PelkDeviceUseCount(kUid), -1);
}

TEST_F(LiveRoutes, ConnectOfAClientWhoseDeviceSideEndedConnectsAnew)
{
    // Channel 1 in both streams over one session; then the device side of
    // the main-stream client ends (code 0: the client gives its device
    // entry back, as a failed stream start does; otherwise the library
    // reports the session closed or timed out). /connect again must answer
    // a real connect, not the dead client.
    using Results = std::vector<std::pair<std::string, int>>;
    struct Case {
        const char *name;
        int code;
        bool cameraBack;
        int re;
        int connectCalls;  // a new session only when the old one ended, at most one per channel
        int clients;
    } cases[] = {
        {"client gave its entry back", 0, true, 0, 1, 2},
        {"session closed by the camera", -22, true, 0, 2, 2},
        {"session timed out", -23, true, 0, 2, 2},
        {"session closed, camera unreachable", -22, false, -1, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dev.Reset(2);
        ASSERT_EQ(connectResults(postJson("/connect", connectBody({{"1", 0}, {"1", 1}}))),
                  (Results{{"1", 0}, {"1", 0}}));
        int sid = -1;
        {
            std::lock_guard<std::mutex> g(dev.mu);
            ASSERT_EQ(dev.reservedSlots.size(), 1u);
            sid = *dev.reservedSlots.begin();
        }
        if (c.code == 0) {
            Held h;
            hold(h, 0, 0);
            ASSERT_TRUE(h);
            h->Close();
            EXPECT_TRUE(h->DeviceGone());
        } else {
            onSessionStatusCB(sid, c.code);
        }
        if (!c.cameraBack) dev.connectCode = -90;

        std::string a = postJson("/connect", connectBody({{"1", 0}, {"1", 1}}));
        EXPECT_EQ(connectResults(a), (Results{{"1", c.re}, {"1", c.re}})) << a;
        // Channels that connect together share the attempt under way; one
        // that comes after it failed may try once more, or be cancelled.
        if (c.cameraBack) {
            EXPECT_EQ(dev.connectCalls, c.connectCalls);
        } else {
            EXPECT_GE(dev.connectCalls, 2);
            EXPECT_LE(dev.connectCalls, c.connectCalls);
        }
        EXPECT_EQ(mgr->LiveClientCount(), c.clients);
        EXPECT_EQ(PelkDeviceUseCount(kUid), c.clients ? c.clients : -1);
        {
            std::lock_guard<std::mutex> g(dev.mu);
            // The ended session is given back first; after it only the slots
            // of attempts cancelled before their connect (each reserved, never
            // connected) are given back, once each.
            const std::vector<int> ended = c.code ? std::vector<int>{sid} : std::vector<int>{};
            ASSERT_GE(dev.closedSessions.size(), ended.size());
            EXPECT_TRUE(std::equal(ended.begin(), ended.end(), dev.closedSessions.begin()))
                << "the ended session was not given back, or a live one was";
            EXPECT_EQ(dev.closedSessions.size() - ended.size(),
                      static_cast<size_t>(dev.getSessionCalls - dev.connectCalls))
                << "a slot was given back that was not ours";
        }
        if (c.re == 0) {
            for (int stream : {0, 1}) {
                Held h;
                hold(h, 0, stream);
                ASSERT_TRUE(h);
                EXPECT_FALSE(h->DeviceGone());
            }
            Held h;
            hold(h, 0, 0);
            EXPECT_EQ(h->liveStreamRequire(true), 0);  // what a viewer's attach does
        }
        mgr->RemoveClient("dev-1", 0, 0, 0);
        mgr->RemoveClient("dev-1", 0, 0, 1);
        ASSERT_EQ(PelkDeviceCount(), 0);
    }
}

TEST_F(LiveRoutes, PreviewActionsSendTheirIOControls)
{
    using namespace devwire;
    ASSERT_EQ(connectResults(postJson("/connect", connectBody({{"2", 0}}))).at(0).second, 0);
    {
        Held c;
        hold(c, 1, 0);
        ASSERT_TRUE(c);
        ASSERT_EQ(c->liveStreamRequire(true), 0);  // what a viewer's attach does
    }
    ASSERT_EQ(countOf(IOTYPE_USER_IPCAM_START), 1u);

    // Sub stream: the same client turns to stream 1; the device is told.
    EXPECT_EQ(postJson("/preview", previewBody("2", 1, 1)), kOk);
    EXPECT_EQ(sentOf(IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ).back(), (std::vector<uint8_t>{1, 1, 0, 0}));
    Held sub;
    hold(sub, 1, 1);
    ASSERT_TRUE(sub);
    EXPECT_EQ(mgr->LiveClientCount(), 1);

    // Pause: frames stop reaching the viewer; the device is asked for the main stream.
    EXPECT_EQ(postJson("/preview", previewBody("2", 1, 2)), kOk);
    EXPECT_TRUE(sub->Paused());
    EXPECT_EQ(sentOf(IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ).back(), (std::vector<uint8_t>{1, 0, 0, 0}));

    // Main stream resumes the same client, now on stream 0.
    EXPECT_EQ(postJson("/preview", previewBody("2", 1, 0)), kOk);
    EXPECT_FALSE(sub->Paused());
    EXPECT_EQ(sub->Stream(), 0);

    // Stop: the device stream ends and the client is removed.
    EXPECT_EQ(postJson("/preview", previewBody("2", 0, 0)), kOk);
    EXPECT_EQ(countOf(IOTYPE_USER_IPCAM_AUDIOSTOP), 1u);
    EXPECT_EQ(countOf(IOTYPE_USER_IPCAM_STOP), 1u);
    EXPECT_EQ(mgr->LiveClientCount(), 0);
    sub.c->Release();  // the last reference: the removed client goes now
    sub.c = nullptr;
    EXPECT_EQ(PelkDeviceCount(), 0);
    EXPECT_EQ(postJson("/preview", previewBody("2", 0, 0)), kFail);
    EXPECT_NE(log().find("not found client!"), std::string::npos);
}

TEST_F(LiveRoutes, PreviewChoosesBetweenTheStreamsOfAChannel)
{
    // Stop with both streams connected removes the sub-stream client only.
    postJson("/connect", connectBody({{"1", 0}, {"1", 1}}));
    EXPECT_EQ(postJson("/preview", previewBody("1", 0, 0)), kOk);
    EXPECT_EQ(mgr->LiveClientCount(), 1);
    {
        Held main, sub;
        hold(main, 0, 0);
        hold(sub, 0, 1);
        EXPECT_TRUE(main);
        EXPECT_FALSE(sub);
    }
    // Main stream with only an unpaused main-stream client: nothing to switch.
    EXPECT_EQ(postJson("/preview", previewBody("1", 1, 0)), kFail);

    // Main stream with both: the viewer moves to the main-stream client and
    // the sub-stream client goes.
    postJson("/connect", connectBody({{"1", 1}}));
    WSSession viewer;  // a session object of no connection stands for the viewer
    {
        Held sub;
        hold(sub, 0, 1);
        ASSERT_TRUE(sub);
        sub->SetWebSocketHandle(&viewer);
    }
    EXPECT_EQ(postJson("/preview", previewBody("1", 1, 0)), kOk);
    EXPECT_EQ(mgr->LiveClientCount(), 1);
    Held main;
    hold(main, 0, 0);
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->HasViewer());
    EXPECT_EQ(main->StreamMode() & 1, 1);
    main->SetWebSocketHandle(nullptr);  // the stand-in goes with this scope
}

TEST_F(LiveRoutes, PtzGoesToTheChannelsClient)
{
    EXPECT_EQ(postJson("/ptzctrl", R"({"dev_id":"dev-1","channel":"2","action":7,"speed":3})"), kFail);
    postJson("/connect", connectBody({{"2", 0}}));
    EXPECT_EQ(postJson("/ptzctrl", R"({"dev_id":"dev-1","channel":"2","action":7,"speed":3})"), kOk);
    EXPECT_EQ(postJson("/ptzctrl", R"({"dev_id":"dev-1","channel":"2","action":0,"speed":0})"), kOk);
    auto ptz = sentOf(devwire::IOTYPE_USER_IPCAM_PTZ_COMMAND);
    ASSERT_EQ(ptz.size(), 2u);
    EXPECT_EQ(ptz[0], (std::vector<uint8_t>{23, 3, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(ptz[1], (std::vector<uint8_t>{9, 0, 0, 0, 0, 1, 0, 0}));
}

TEST_F(LiveRoutes, ChannelNumRepeatsTheRequestAndAddsTheCount)
{
    dev.channelCount = 16;
    std::string a =
        postJson("/channelnum", std::string(R"({"uid":")") + kUid + R"(","user":"admin","pwd":"pw","name":"Hall"})");
    Json j = parse(a);
    ASSERT_TRUE(j) << a;
    std::vector<std::string> keys;
    for (cJSON *m = j->child; m; m = m->next) keys.push_back(m->string);
    // Everything but the password comes back.
    EXPECT_EQ(keys, (std::vector<std::string>{"uid", "user", "name", "channelnum", "UID", "user", "Name"}));
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "channelnum")->valueint, 16);
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "Name")->valuestring, "Hall");

    dev.connectCode = -90;
    j = parse(postJson("/channelnum", R"({"uid":"U","user":"admin","pwd":"pw","name":"Hall"})"));
    ASSERT_TRUE(j);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "channelnum")->valueint, -1);
}

TEST_F(LiveRoutes, SearchDevAnswersTheSearchText)
{
    PelkFoundDevice d;
    snprintf(d.uid, sizeof d.uid, "%s", kUid);
    snprintf(d.ip, sizeof d.ip, "10.1.2.3");
    d.port = 32761;
    snprintf(d.name, sizeof d.name, "cam");
    d.isNew = 1;
    dev.found.push_back(d);
    Json j = parse(postJson("/searchdev", R"({"name":""})"));
    ASSERT_TRUE(j);
    cJSON *result = cJSON_GetObjectItem(j.get(), "Result");
    ASSERT_TRUE(cJSON_IsObject(result));
    EXPECT_EQ(cJSON_GetObjectItem(result, "num")->valueint, 1);
    cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItem(result, "Devices"), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(first, "UID")->valuestring, kUid);
}

TEST_F(LiveRoutes, RecordingStartsAndStopsOnTheChannelsClient)
{
    const std::string folder = dir_ + "/rec";
    const std::string record = R"({"dev_id":"dev-1","channel":"1","stream_type":0,"action":)";
    EXPECT_EQ(postJson("/record", record + "0}"), kFail);  // no live client yet
    EXPECT_EQ(postJson("/recordconfig", "{\"savepath\":\"" + folder + "\"}"), kOk);
    postJson("/connect", connectBody({{"1", 1}}));

    EXPECT_EQ(postJson("/record", record + "0}"), kOk);
    struct stat st;
    EXPECT_EQ(stat(folder.c_str(), &st), 0) << "the configured folder was not used";
    {
        Held c;
        hold(c, 0, 1);
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->Recording());
    }
    EXPECT_EQ(postJson("/record", record + "1}"), kOk);
    EXPECT_EQ(postJson("/record", record + "1}"), kFail);  // nothing runs any more
    EXPECT_NE(log().find("m_pRecordDat is NULL!"), std::string::npos);
    // Playback recording: no playback client exists.
    EXPECT_EQ(postJson("/record", R"({"dev_id":"dev-1","channel":"1","stream_type":1,"action":0})"), kFail);
}

}  // namespace
