#ifndef ORVANE_TEST_SERVICE_E2E_FIXTURE_H
#define ORVANE_TEST_SERVICE_E2E_FIXTURE_H

// The plug-in's end-to-end fixture: a simulated device (a tool under tools/)
// in network namespace 0 and `mirelo` in namespace 1, where the test also
// loads the plug-in and runs curl. MIRELO_PROGRAM names the service program.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "media_fixture.h"
#include "netns.h"
#include "subprocess.h"

namespace orvane_test {

class ServiceE2E : public ::testing::Test {
protected:
    cms::test::TempDir dir;
    std::unique_ptr<cms::test::NetnsGroup> g;
    cms::test::Subprocess *service = nullptr;
    Clip clip;

    // The device tool in namespace 0, printing to <name>.out, until it says READY.
    void StartDevice(const std::string &name, std::vector<std::string> argv)
    {
        g = std::make_unique<cms::test::NetnsGroup>(2);
        ASSERT_TRUE(g->ok()) << g->error();
        cms::test::SpawnOptions dev;
        dev.argv = std::move(argv);
        dev.stdout_path = dev.stderr_path = dir.File(name + ".out");
        ASSERT_NE(g->Spawn(0, dev), nullptr);
        ASSERT_TRUE(WaitFor([&] { return Contains(cms::test::ReadFile(dev.stdout_path), "READY"); }, 20000))
            << cms::test::ReadFile(dev.stdout_path);
    }

    // The service in namespace 1, until it answers /hello.
    void StartService()
    {
        cms::test::SpawnOptions svc;
        svc.argv = {MIRELO_PROGRAM};
        svc.env = {"MIRELO_HOME=" + dir.File("home")};
        svc.stdout_path = svc.stderr_path = dir.File("service.out");
        service = g->Spawn(1, svc);
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(WaitFor([&] { return Contains(Curl("/hello", ""), "re: hello"); }, 30000))
            << cms::test::ReadFile(dir.File("service.out"));
    }

    void TearDown() override
    {
        if (!service) return;
        EXPECT_TRUE(service->Running() && !service->Wait(0)) << "the service ended";
        const std::string out = cms::test::ReadFile(dir.File("service.out"));
        EXPECT_FALSE(Contains(out, "AddressSanitizer")) << out;
        EXPECT_FALSE(Contains(out, "runtime error:")) << out;
    }

    // GET (empty body) or POST inside the service's namespace.
    std::string Curl(const std::string &path, const std::string &body)
    {
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "60"};
        if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
        argv.push_back("http://127.0.0.1:53891" + path);
        std::string out;
        g->Run(1, argv, &out, 70000);
        return out;
    }
};

}  // namespace orvane_test

#endif
