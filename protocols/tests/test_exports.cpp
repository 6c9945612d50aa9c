// libzentoa.so exports exactly the names of zentoa/exports/*.txt, and its own
// calls bind inside it: this program, acting as a host, defines its own
// GetTickCount, which the library must not pick up.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "exports.h"

extern "C" {
long long GetTickTockMs(unsigned long long *last);
void SetDebugLevel(int level);
extern int gDebugLevel;

// The host's own function of the same name.
__attribute__((visibility("default"))) unsigned long long GetTickCount(void) { return 42; }
}

namespace {

TEST(ZentoaExports, DefinedSymbolsAreExactlyTheListedOnes)
{
    std::set<std::string> actual;
    ASSERT_TRUE(cms::test::DefinedDynamicSymbols(std::string(ZT_BINARY_DIR) + "/protocols/libzentoa.so", &actual));
    std::set<std::string> expected = cms::test::ListedExports(std::string(ZT_SOURCE_DIR) + "/../zentoa/exports");
    ASSERT_TRUE(expected.count("gDebugLevel")) << "the export lists were not found";
    for (const auto &n : expected) EXPECT_TRUE(actual.count(n)) << "missing export " << n;
    for (const auto &n : actual) EXPECT_TRUE(expected.count(n)) << "unexpected export " << n;
}

TEST(ZentoaExports, LibraryCallsItsOwnClockNotTheHosts)
{
    unsigned long long last = 1;
    long long elapsed = GetTickTockMs(&last);
    // The library's clock is wall-clock ms since 1970; the host's answers 42.
    EXPECT_GT(last, 1500000000000ULL);
    EXPECT_GT(elapsed, 1500000000000LL);
}

TEST(ZentoaExports, HostSeesTheLibrarysDebugLevel)
{
    SetDebugLevel(1);
    EXPECT_EQ(1, gDebugLevel);
    SetDebugLevel(3);
    EXPECT_EQ(3, gDebugLevel);
}

}  // namespace
