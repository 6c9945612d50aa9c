// A host program that loads the library with dlopen: the whole road from
// init to exit with scripted protocols (frames checked by their hashes), a
// device that goes away, and the shipped library reporting a connect to an
// address where no device answers as failed.

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "subprocess.h"
#include "wait.h"

namespace {

using cms::test::Contains;
using cms::test::CountLines;
using cms::test::HasLine;

// Runs the host under env with ZENTOA_FAKE_SCRIPT set to the script, passing the library path and
// then the commands. The test fails unless the host exits with 0 within 60 s, and the captured
// output is returned for line checks.
std::string Host(const std::vector<std::string> &commands, const std::string &library, const std::string &script)
{
    std::vector<std::string> argv = {"env", "ZENTOA_FAKE_SCRIPT=" + script, ZENTOA_HOST_PATH, library};
    argv.insert(argv.end(), commands.begin(), commands.end());
    std::string out;
    EXPECT_EQ(0, cms::test::RunCommand(argv, 60000, &out)) << out;
    return out;
}

// The fakes' frame pattern: byte i is i * 131 + 7.
std::string PatternHash(unsigned length)
{
    // A 64-bit FNV-1a hash of the pattern: each byte is XORed in, then the result is multiplied by
    // the prime. The unsigned char cast truncates each pattern value; for example byte 2 is
    // 2*131+7 = 269, which becomes 13.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(i * 131 + 7);
        h *= 1099511628211ULL;
    }
    char text[17];
    // Printed as 16 lowercase hex digits, the form the host uses in its frame lines.
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Three 65536-byte video frames give one line for frame type 1 and two for type 2, each with the
// same pattern hash. The close of the open connection adds exactly one disconnect with reason 4.
TEST(ZentoaHost, InitConnectLoginOpenCloseExit)
{
    std::string out =
        Host({"init", "create", "connect", "h0", "-",      "127.0.0.1", "64444", "login", "h0",    "u",  "p",   "open",
              "h0",   "0",      "0",       "1",  "frames", "h0",        "6",     "20000", "close", "h0", "exit"},
             ZENTOA_SCRIPTED_PATH, "stcp:connect=0,video=3,vbytes=65536,audio=3,abytes=640");
    EXPECT_TRUE(HasLine(out, "CB OnConnect h0 stcp")) << out;
    EXPECT_TRUE(HasLine(out, "CONNECT3 h0 0"));
    EXPECT_TRUE(HasLine(out, "LOGIN h0 0"));
    EXPECT_TRUE(HasLine(out, "FRAMES h0 6 ok"));
    std::string hash = PatternHash(65536);
    EXPECT_TRUE(HasLine(out, "CB OnRecvFrame h0 1 65536 " + hash)) << out;
    EXPECT_EQ(2, CountLines(out, "CB OnRecvFrame h0 2 65536 " + hash));
    EXPECT_TRUE(Contains(out, "CB OnRecvFrameEx h0 0 676 80 0x0 8000 16 1 G711A "));
    EXPECT_EQ(1, CountLines(out, "CB OnDisconnect h0 4"));
    EXPECT_TRUE(HasLine(out, "EXIT 0"));
}

// closeafter=2 drops the connection from the device side. That is reported once, with reason 5,
// and the two later closes add no reason-4 report.
TEST(ZentoaHost, DeviceGoingAwayIsReportedOnce)
{
    std::string out = Host({"init",         "create", "connect", "h0",    "-",  "127.0.0.1", "64444", "login",
                            "h0",           "u",      "p",       "open",  "h0", "0",         "0",     "1",
                            "disconnected", "h0",     "20000",   "close", "h0", "close",     "h0",    "exit"},
                           ZENTOA_SCRIPTED_PATH, "stcp:connect=0,video=10,vbytes=1000,closeafter=2");
    EXPECT_EQ(1, CountLines(out, "CB OnDisconnect h0 5")) << out;
    EXPECT_EQ(0, CountLines(out, "CB OnDisconnect h0 4"));
    EXPECT_TRUE(HasLine(out, "EXIT 0"));
}

// The empty script runs the shipped library against the address with nothing answering. The
// connect call returns -8, the failed attempt is reported with reason 3, and the close adds reason
// 4.
TEST(ZentoaHost, ShippedLibraryFailsAConnectThatNoDeviceAnswers)
{
    std::string out = Host({"init", "create", "connect", "h0", "-", "127.0.0.1", "64444", "close", "h0", "exit"},
                           ZENTOA_LIB_PATH, "");
    EXPECT_TRUE(HasLine(out, "INIT 0 0.8.3")) << out;
    EXPECT_TRUE(HasLine(out, "CB OnDisconnect h0 3"));
    EXPECT_TRUE(HasLine(out, "CONNECT3 h0 -8"));
    EXPECT_TRUE(HasLine(out, "CB OnDisconnect h0 4"));
}

}  // namespace
