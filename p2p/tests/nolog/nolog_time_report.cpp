// The build without file logging takes no connect time stamps.

#include <gtest/gtest.h>

#include "zolt_connect.h"

TEST(NoLogTimeReport, NoStampsTaken)
{
    ZoltTimeStamp s{};
    zolt_StampOnce(&s);
    EXPECT_EQ(s.sec, 0u);
    EXPECT_EQ(s.usec, 0u);
}
