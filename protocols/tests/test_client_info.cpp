// The client-information store and the shared layer declarations.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "ClientInfo.h"
#include "Protocol.h"
#include "Transfer.h"

namespace {

// The store is process-wide, so values set here, such as "bundle" in entry 4, are still present
// for the later tests.
TEST(ClientInfo, EntriesIndexesAndCapacities)
{
    EXPECT_STREQ("symmetric", ClientInfo::GetClientInfo(0));
    // Any index below 0 or from 7 up reads back as "nil" rather than failing.
    for (int bad : {-1, 7, 100}) EXPECT_STREQ("nil", ClientInfo::GetClientInfo(bad)) << bad;

    std::string imei(70, 'i');
    // An over-long text is cut rather than refused: 70 characters are stored as 63 in entry 2, and
    // 40 as 31 in entry 3.
    EXPECT_EQ(0, ClientInfo::SetClientInfo(imei.c_str(), 2));
    EXPECT_EQ(imei.substr(0, 63), ClientInfo::GetClientInfo(2));
    std::string isp(40, 's');
    EXPECT_EQ(0, ClientInfo::SetClientInfo(isp.c_str(), 3));
    EXPECT_EQ(isp.substr(0, 31), ClientInfo::GetClientInfo(3));
    EXPECT_EQ(0, ClientInfo::SetClientInfo("short", 2));
    EXPECT_STREQ("short", ClientInfo::GetClientInfo(2));

    EXPECT_EQ(-1, ClientInfo::SetClientInfo(nullptr, 4));
    EXPECT_EQ(0, ClientInfo::SetClientInfo("bundle", 4));
    // Index 9 is outside the table, yet the call returns 0. The loop below checks that no entry
    // received the text.
    EXPECT_EQ(0, ClientInfo::SetClientInfo("other", 9));
    EXPECT_STREQ("bundle", ClientInfo::GetClientInfo(4));
    for (int i = 0; i < ClientInfo::kEntries; ++i) EXPECT_STRNE("other", ClientInfo::GetClientInfo(i));
}

TEST(ClientInfo, ClientTypeNamesEntryOne)
{
    // The client type starts unset at -1. Types 1 and 2 are accepted and write their name into
    // entry 1 (2 gives "WEB", 1 gives "CMS"). A rejected value such as 3 or -1 leaves the type
    // unchanged.
    EXPECT_EQ(-1, ClientInfo::GetClientType());
    EXPECT_EQ(0, ClientInfo::SetClientType(2));
    EXPECT_EQ(2, ClientInfo::GetClientType());
    EXPECT_STREQ("WEB", ClientInfo::GetClientInfo(1));
    EXPECT_EQ(-1, ClientInfo::SetClientType(3));
    EXPECT_EQ(-1, ClientInfo::SetClientType(-1));
    EXPECT_EQ(2, ClientInfo::GetClientType());
    EXPECT_EQ(0, ClientInfo::SetClientType(1));
    EXPECT_STREQ("CMS", ClientInfo::GetClientInfo(1));
}

TEST(ClientInfo, ReadersNeverSeeAHalfWrittenText)
{
    // Two texts of the same length: a torn read would mix their letters.
    std::string a(63, 'a'), b(63, 'b');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The writer alternates the two texts into entry 4. The reader also accepts the "bundle"
        // left by the first test and an empty read.
        for (int i = 0; i < 20000 && !stop; ++i) ClientInfo::SetClientInfo((i & 1) ? a.c_str() : b.c_str(), 4);
    });
    int mixed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string seen = ClientInfo::GetClientInfo(4);
        if (seen != a && seen != b && seen != "bundle" && !seen.empty()) ++mixed;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(0, mixed);
}

TEST(LayerDeclarations, StreamDescriptionLayoutAndNames)
{
    // The sizes are asserted exactly so that any change to the fields shows up here.
    EXPECT_EQ(164u, sizeof(Protocol::_tagStreamDes));
    EXPECT_EQ(16u, sizeof(Protocol::_tagStreamDes::Entry));
    Protocol::_tagStreamDes des;
    memset(&des, 0, sizeof des);
    // StreamName must stop at the field's end when no terminator exists, so "H265main" comes back
    // whole.
    memcpy(des.entries[0].name, "H265main", 8);  // fills the field: no terminator
    des.entries[0].width = 1920;
    memcpy(des.entries[1].name, "H264", 4);
    EXPECT_EQ("H265main", Protocol::StreamName(des.entries[0]));
    EXPECT_EQ(1920, des.entries[0].width);
    EXPECT_EQ("H264", Protocol::StreamName(des.entries[1]));
    EXPECT_EQ(4, Protocol::PROTOCOL_SOUP_OVER_WEBSOCKET);
    EXPECT_EQ(13, Protocol::PTZ_CMD_NONE);
    EXPECT_EQ(6, Transfer::TRANSFER_WEBSOCKET);
}

}  // namespace
