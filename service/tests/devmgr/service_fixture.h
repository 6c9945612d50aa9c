#ifndef MIRELO_TEST_SERVICE_FIXTURE_H
#define MIRELO_TEST_SERVICE_FIXTURE_H

// The service in process: device manager, control server and live WebSocket
// server on free loopback ports, the device clients bound to the scripted
// device, and a log file of its own.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "CLog.h"
#include "CWebServer.h"
#include "DeviceMgr.h"
#include "PelkClient.h"
#include "PelkDeviceApi.h"
#include "LiveChannelView.h"
#include "WSServer.h"
#include "XWebSocketSvr.h"
#include "fake_device.h"
#include "http_test_client.h"

constexpr const char *kUid = "ABCDEFGHJKLMNPRSTUVW";
constexpr const char *kPassword = "Pa55-word_secret";

const std::string k503 = "HTTP/1.0 503 REQUEST FAIL\r\nContent-type: text/html\r\n\r\n"
                         "<P>server running error!\r\n";
const std::string k200Head = "HTTP/1.0 200 OK\r\nServer: talmor/0.1.0\r\nContent-Type: text/html\r\n"
                             "\r\n";

// A /connect body for the scripted device; channels as (ch, stream) pairs.
inline std::string connectBody(std::initializer_list<std::pair<const char *, int>> channels,
                               const char *devId = "dev-1")
{
    std::string list;
    for (const auto &c : channels) {
        if (!list.empty()) list += ",";
        list += std::string("{\"ch\":\"") + c.first + "\",\"stream\":" + std::to_string(c.second) + "}";
    }
    return std::string("{\"user\":\"admin\",\"pwd\":\"") + kPassword + "\",\"address\":\"" + kUid +
           "\",\"address_type\":1,\"port\":0,\"dev_id\":\"" + devId + "\",\"dev_type\":0,\"channel\":[" + list + "]}";
}

inline std::string previewBody(const char *ch, int action, int param, const char *devId = "dev-1")
{
    return std::string("{\"dev_id\":\"") + devId + "\",\"channel\":\"" + ch +
           "\",\"action\":" + std::to_string(action) + ",\"param\":" + std::to_string(param) + "}";
}

class ServiceFixture : public ::testing::Test {
protected:
    FakeDevice &dev = FakeDevice::Get();
    std::string dir_;
    std::string logPath_;
    std::unique_ptr<DeviceMgr> mgr;
    std::unique_ptr<CWebServer> web;
    std::unique_ptr<XWebSocketSvr> ws;
    WSServer *live = nullptr;

    void SetUp() override
    {
        char tmpl[] = "/tmp/devmgr_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        logPath_ = dir_ + "/service.log";
        g_pLog = new CLog(logPath_.c_str(), LOG_LEVEL_INFO);
        dev.Reset(2);
        ServiceSettings s;
        mgr = std::make_unique<DeviceMgr>();
        web = std::make_unique<CWebServer>(mgr.get(), 0, s);
        ASSERT_TRUE(web->listening());
        ws = std::make_unique<XWebSocketSvr>(mgr.get(), 0, 0, s);
        live = ws->startPreview(mgr.get());
        ASSERT_NE(live, nullptr);
    }

    void TearDown() override
    {
        // Live clients hold pointers to the WebSocket sessions, which belong
        // to the servers: the clients go first (the service itself never
        // tears down). Every viewer of a test has closed by now.
        web.reset();
        mgr.reset();  // stops and closes every live client left
        ws.reset();
        EXPECT_EQ(PelkDeviceCount(), 0) << "a device entry outlived its clients";
        PelkSetDeviceApi(nullptr);
        std::string text = log();
        EXPECT_EQ(text.find(kPassword), std::string::npos) << "the password reached the log";
        delete g_pLog;
        g_pLog = nullptr;
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }

    std::string post(const std::string &path, const std::string &body)
    {
        return exchange(web->port(), "POST " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\n\r\n" + body);
    }

    // The JSON after the 200 head, or "<status line>" when the answer is not a 200.
    std::string postJson(const std::string &path, const std::string &body)
    {
        std::string r = post(path, body);
        if (r.compare(0, k200Head.size(), k200Head) != 0) return "<" + r.substr(0, r.find("\r\n")) + ">";
        return r.substr(k200Head.size());
    }

    std::string log()
    {
        std::ifstream f(logPath_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // The live client of channel (0-based) and stream, with a reference the
    // holder gives back.
    struct Held {
        StreamTransfer *c = nullptr;
        ~Held()
        {
            if (c) c->Release();
        }
        StreamTransfer *operator->() const { return c; }
        explicit operator bool() const { return c != nullptr; }
    };
    void hold(Held &h, int channel, int stream, const char *devId = "dev-1")
    {
        h.c = mgr->GetClientHandle(devId, channel, 0, stream);
    }
};

#endif
