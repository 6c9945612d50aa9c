#ifndef AV_PAIR_FIXTURE_H
#define AV_PAIR_FIXTURE_H

// Both ends of an AV channel in one process over the fake session pair:
// client on session 0, device on session 1.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "avapi.h"
#include "av_fake_session.h"

inline int av_test_check_login(const char *account, const char *password)
{
    return std::strcmp(account, "admin") == 0 && std::strcmp(password, "s3cret") == 0;
}

class AvPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        avfake::install(2, 9, 0x02010003u);
        ASSERT_EQ(avInitialize(64), 64);
    }
    void TearDown() override
    {
        // A test's filter may capture its locals: drop it before the
        // datagrams still in flight are delivered.
        avfake::set_filter(nullptr);
        avfake::drain();
        avDeInitialize();
        avfake::uninstall();
    }

    // Server start on session 1 running beside a client start on session 0.
    struct Started {
        int client = -1;
        int server = -1;
        int client_resend = -1;
        int server_resend = -1;
        unsigned serv_type = 0;
    };
    Started start_pair(unsigned char ch = 0, bool client_resend = true, bool server_resend = true,
                       const char *password = "s3cret", int base = 0)
    {
        Started s;
        auto server = std::async(std::launch::async, [&] {
            if (server_resend) return avServStart3(base + 1, av_test_check_login, 10, 77, ch, &s.server_resend);
            return avServStart2(base + 1, av_test_check_login, 10, 77, ch);
        });
        if (client_resend)
            s.client = avClientStart2(base, "admin", password, 5, &s.serv_type, ch, &s.client_resend);
        else
            s.client = avClientStart(base, "admin", password, 5, &s.serv_type, ch);
        if (s.client < 0) avServExit(base + 1, ch);
        s.server = server.get();
        return s;
    }

    template <class F>
    static bool wait_for(F f, int ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return f();
    }
};

#endif
