/*
 * Checks the helpers that build and read the JSON around media frames. initFrameHead sets defaults
 * in a P2PFrameHead, and setFrameHeadCodec and plain field stores fill it in. renderFrameHeadJson
 * writes the head into a caller's buffer through one fixed text template. renderAuthAnswer,
 * renderVoP2PAnswer and jsonEscape build the answer texts. parseTalkFrameHead reads a parsed talk
 * head back into a P2PFrameHead and leaves it untouched when any member fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MediaMessages.h"
#include "cjson/cJSON.h"

namespace {

TEST(MediaMessages, FrameHeadRendersTheWholeTemplate)
{
    P2PFrameHead h;
    initFrameHead(&h);
    EXPECT_EQ(h.magic, 0x50325000u);
    EXPECT_EQ(h.version, 0x10000000u);
    h.frameType = 1;
    h.frameSize = 4096;
    // 1234000 × 1000000 is 1234000000000, well past 4294967296, so the expected ticket shows the
    // value is rendered as 64 bits and not cut.
    h.timeStamp = 1234000ULL * 1000000ULL;  // beyond 32 bits
    setFrameHeadCodec(&h, "H264");
    h.rate = 25;
    h.width = 1920;
    h.height = 1080;
    char buf[kFrameHeadJsonSize];
    int n = renderFrameHeadJson(buf, sizeof buf, h);
    // Members not set here (headtype, recchn, rectype, quality) render as 0 after initFrameHead,
    // and version renders as the text "0.1"; spacing and line breaks must match byte for byte.
    const std::string want = "{\"Live\":{\n"
                             "      \"cmd\" : \"data\",\n"
                             "      \"ticket\" : 1234000000000,    \"frameHead\" : {\n"
                             "        \"version\" : \"0.1\",\n"
                             "        \"headtype\" : 0,\n"
                             "        \"frametype\" : 1,\n"
                             "        \"framesize\" : 4096,\n"
                             "        \"av\" :{\n"
                             "                \"enc\" : \"H264\",\n"
                             "                \"fps\" : 25,\n"
                             "                \"width\" : 1920,\n"
                             "                \"height\" : 1080\n"
                             "            },\n"
                             "        \"recchn\" : 0,\n"
                             "        \"rectype\" : 0,\n"
                             "        \"quality\" : 0\n"
                             "    }\n"
                             "}\n"
                             "}";
    EXPECT_EQ(std::string(buf), want);
    // The result is the count of characters written, without the terminating NUL.
    EXPECT_EQ(n, (int)want.size());
}

TEST(MediaMessages, FrameHeadBoundsAndCodecNames)
{
    P2PFrameHead h;
    initFrameHead(&h);
    // A name longer than 7 characters is cut; the head stays terminated.
    setFrameHeadCodec(&h, "LONGCODECNAME");
    // Seven characters plus the NUL fill the codec field, so any longer name keeps only its first
    // seven.
    EXPECT_STREQ(h.codec, "LONGCOD");
    // A head whose codec bytes are not terminated still renders 7+1 chars at most.
    memset(h.codec, 'X', sizeof h.codec);
    char buf[kFrameHeadJsonSize];
    ASSERT_GT(renderFrameHeadJson(buf, sizeof buf, h), 0);
    // Eight X's come out, so rendering reads no more than the field's own bytes even without a
    // terminator.
    EXPECT_NE(std::string(buf).find("\"enc\" : \"XXXXXXXX\""), std::string::npos);

    // A small buffer gets a cut, terminated text and the length written.
    char small[16];
    memset(small, 0x55, sizeof small);
    // Unlike snprintf, the result is what was written (15 characters plus the NUL in 16 bytes),
    // not the length the whole text would need.
    EXPECT_EQ(renderFrameHeadJson(small, sizeof small, h), 15);
    EXPECT_EQ(small[15], '\0');
    // A null buffer or a zero size writes nothing and returns -1.
    EXPECT_EQ(renderFrameHeadJson(nullptr, 10, h), -1);
    EXPECT_EQ(renderFrameHeadJson(small, 0, h), -1);
}

TEST(MediaMessages, AuthAnswerEscapesTheUserName)
{
    EXPECT_EQ(renderAuthAnswer("admin", 1700000000L, true),
              "{\n    \"Auth\" : {\n      \"usr\" : \"admin\",\n      \"ticket\" : 1700000000,\n"
              "      \"error\" : \"success\"\n    }\n}");

    // A name made to break out of its string stays one string value.
    const char *evil = "x\", \"error\" : \"success\"}\n\\";
    std::string answer = renderAuthAnswer(evil, 5, false);
    cJSON *j = cJSON_Parse(answer.c_str());
    ASSERT_NE(j, nullptr) << answer;
    cJSON *auth = cJSON_GetObjectItemCaseSensitive(j, "Auth");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(auth, "usr")->valuestring, evil);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(auth, "error")->valuestring, "failed");
    // Exactly usr, ticket and error: an injected member would raise the count.
    EXPECT_EQ(cJSON_GetArraySize(auth), 3);
    cJSON_Delete(j);

    // Control characters become escapes too.
    EXPECT_EQ(jsonEscape("a\x01"
                         "b\tc"),
              "a\\u0001b\\tc");
    EXPECT_EQ(jsonEscape(nullptr), "");
}

TEST(MediaMessages, VoP2PAnswerByStatus)
{
    struct Case {
        int status;
        const char *word;
    } cases[] = {{0, "ok"}, {-1, "busy"}, {3, "failed"}, {-7, "failed"}};
    for (const Case &c : cases) {
        std::string a = renderVoP2PAnswer(42, c.status);
        EXPECT_EQ(a, std::string("{\n  \"VoP2P\" : {\n    \"cmd\" : \"answer\",\n    \"ticket\" : 42,\n"
                                 "    \"status\" : \"") +
                         c.word + "\"\n  }\n}")
            << c.status;
    }
}

TEST(MediaMessages, TalkHeadNeedsEveryMember)
{
    // The parser reads samplerate into rate, smaplewidth into width and channels into height, as
    // the checks below show; the key must be spelled smaplewidth.
    const char *full = R"({"headtype":0,"frametype":0,"framesize":320,
        "av":{"enc":"G711ALONGER","samplerate":8000,"smaplewidth":16,"channels":1,"compress":2.0}})";
    cJSON *j = cJSON_Parse(full);
    P2PFrameHead h;
    initFrameHead(&h);
    ASSERT_EQ(parseTalkFrameHead(j, &h), 0);
    EXPECT_EQ(h.frameSize, 320u);
    EXPECT_STREQ(h.codec, "G711ALO");
    EXPECT_EQ(h.rate, 8000u);
    EXPECT_EQ(h.width, 16u);
    EXPECT_EQ(h.height, 1u);
    EXPECT_FLOAT_EQ(h.compress, 2.0f);
    cJSON_Delete(j);

    // Each member missing, or of the wrong type, leaves the head as it was.
    const char *broken[] = {
        R"({"frametype":0,"framesize":1,"av":{"enc":"A","samplerate":1,"smaplewidth":1,"channels":1,"compress":1}})",
        R"({"headtype":0,"frametype":0,"framesize":"1","av":{"enc":"A","samplerate":1,"smaplewidth":1,"channels":1,"compress":1}})",
        R"({"headtype":0,"frametype":0,"framesize":1})",
        R"({"headtype":0,"frametype":0,"framesize":1,"av":{"enc":"A","samplerate":1,"samplewidth":1,"channels":1,"compress":1}})",
        R"({"headtype":0,"frametype":0,"framesize":1,"av":{"enc":7,"samplerate":1,"smaplewidth":1,"channels":1,"compress":1}})",
    };
    // The broken heads lack headtype, give framesize as a string, lack av, spell the width key
    // samplewidth, and give enc as a number.
    for (const char *b : broken) {
        cJSON *k = cJSON_Parse(b);
        // h still holds the successful parse, so an overwrite by any broken case would show.
        P2PFrameHead before = h;
        EXPECT_EQ(parseTalkFrameHead(k, &h), -1) << b;
        EXPECT_EQ(h.frameSize, before.frameSize) << b;
        EXPECT_STREQ(h.codec, before.codec) << b;
        EXPECT_EQ(h.rate, before.rate) << b;
        cJSON_Delete(k);
    }
}

}  // namespace
