#ifndef MIRELO_TEST_DEVICE_CHILD_E2E_H
#define MIRELO_TEST_DEVICE_CHILD_E2E_H

// What the device-client end-to-end tests share: a simulated device (a tool
// under tools/) in namespace 0, and this test program, run again as a child
// client, in namespace 1. The child prints KEY=value lines to client.out and
// writes the frames it received as records: a text line whose third field is
// the byte count, then those bytes.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "clips.h"
#include "netns.h"
#include "subprocess.h"
#include "wait.h"

namespace devtest {

// This program's absolute path, for its child runs.
inline std::string SelfPath(const char *argv0)
{
    std::string self = argv0 ? argv0 : "";
    if (self.empty() || self[0] != '/') {
        char path[4096];
        ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
        if (n > 0) self.assign(path, static_cast<size_t>(n));
    }
    return self;
}

// main(): the child when argv[1] is `flag`, else the tests (then `after`).
inline int ChildOrTests(int argc, char **argv, const char *flag, int (*child)(int, char **), std::string &self,
                        void (*after)() = nullptr)
{
    if (argc > 1 && strcmp(argv[1], flag) == 0) return child(argc, argv);
    self = SelfPath(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (after) after();
    return rc;
}

struct Record {
    std::string head;
    std::string data;
};

// The records of a frames file, up to the first that is cut or malformed.
inline std::vector<Record> ReadRecords(const std::string &path)
{
    std::vector<Record> records;
    std::string all = cms::test::ReadFile(path);
    size_t at = 0;
    while (at < all.size()) {
        size_t eol = all.find('\n', at);
        if (eol == std::string::npos) break;
        int type = 0;
        unsigned long long ts = 0;
        size_t len = 0;
        if (sscanf(all.c_str() + at, "%d %llu %zu", &type, &ts, &len) != 3 || eol + 1 + len > all.size()) break;
        records.push_back(Record{all.substr(at, eol - at), all.substr(eol + 1, len)});
        at = eol + 1 + len;
    }
    return records;
}

inline size_t CountOf(const std::string &text, const std::string &word)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; ++at) ++n;
    return n;
}

class DeviceChildE2E : public ::testing::Test {
protected:
    cms::test::TempDir dir;
    std::string video, audio;

    // clip.h264 (176x144) and clip.alaw, `seconds` long each.
    void MakeClips(int seconds, bool repeatHeaders)
    {
        video = dir.File("clip.h264");
        audio = dir.File("clip.alaw");
        ASSERT_TRUE(cms::test::MakeTestClip(video, "176x144", seconds, repeatHeaders));
        ASSERT_TRUE(cms::test::MakeAlawTone(audio, seconds));
    }

    // A device tool in namespace 0 printing to <name>.out; null unless it
    // says READY within 20 s.
    cms::test::Subprocess *StartDevice(cms::test::NetnsGroup &g, const std::string &name, std::vector<std::string> argv)
    {
        cms::test::SpawnOptions dev;
        dev.argv = std::move(argv);
        dev.stdout_path = dir.File(name + ".out");
        dev.stderr_path = dev.stdout_path;
        cms::test::Subprocess *p = g.Spawn(0, dev);
        if (p && !cms::test::WaitText(dev.stdout_path, "READY", 20000)) return nullptr;
        return p;
    }

    // This program as the client in namespace 1, printing to client.out.
    cms::test::Subprocess *StartChild(cms::test::NetnsGroup &g, std::vector<std::string> argv)
    {
        cms::test::SpawnOptions cli;
        cli.argv = std::move(argv);
        cli.stdout_path = dir.File("client.out");
        cli.stderr_path = cli.stdout_path;
        return g.Spawn(1, cli);
    }
};

}  // namespace devtest

#endif
