/*
 * Tests the WebSocket codec: the SHA-1 and Base64 helpers, the opening-handshake parser and its
 * answer, and the frame builder, parser and length peek. A handshake struct is set up with
 * nullHandshake, filled by wsParseHandshake from the whole request text so far, and released with
 * freeHandshake; wsGetHandshakeAnswer builds the 101 reply only from a struct that parsed as an
 * opening. Frames are built with wsMakeFrame into a caller buffer whose capacity goes in and
 * written length comes out. wsParseInputFrame unmasks the payload in place, and wsPeekFrameLength
 * reports a frame's full size against a room limit before all of it has arrived.
 */
#include "WsProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two lower-case digits per byte, high nibble first, so 0xAF becomes "af".
std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// sha1 fills a 20-byte digest, which is rendered as the 40 hex digits the cases compare against.
std::string sha1Hex(const std::string &in)
{
    uint8_t digest[20];
    sha1(digest, in.data(), in.size());
    return hex(digest, 20);
}

// The count base64 returns is used as the string length, so no terminator is relied on; 64
// characters hold every encoding this file asks for.
std::string b64(const std::string &in)
{
    char out[64];
    size_t n = base64(out, sizeof out, in.data(), in.size());
    return std::string(out, n);
}

// Reinterprets the string's own bytes for the uint8_t entry points; the string must outlive the
// call.
const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

}  // namespace

TEST(Sha1, KnownDigests)
{
    // A million bytes runs the compression over many blocks.
    std::string million(1000000, 'a');
    std::string sixtyFour;
    // Ten copies of a 64-character string make 640 bytes, exactly ten 64-byte blocks.
    for (int i = 0; i < 10; ++i) sixtyFour += "0123456701234567012345670123456701234567012345670123456701234567";
    const struct {
        std::string in;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {sixtyFour, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        // Padding boundaries: 55 fits one block, 56 needs a second.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
    };
    // The input length is printed on failure because the long inputs cannot be shown usefully.
    for (const auto &c : cases) EXPECT_EQ(sha1Hex(c.in), c.digest) << "input length " << c.in.size();
}

TEST(Base64, CallsThroughAndKeepsItsCapacityRule)
{
    // The coding is the shared Base64's (tested with the standard's vectors);
    // this is the wrapper's: bytes by length, a NUL included, and capacity.
    EXPECT_EQ(b64(std::string("\xff\xfe\x00", 3)), "//4A");

    // Pre-filled with 'x' so that any write, even a partial one, shows up.
    char out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    // "foobar" is two 3-byte groups of 4 characters each, so 8 are needed; a capacity of 7 is one
    // short, and only the needed size comes back.
    EXPECT_EQ(base64(out, 7, "foobar", 6), 8u) << "answers the size it needs";
    EXPECT_EQ(std::string(out, 8), "xxxxxxxx") << "writes nothing when it does not fit";
    // Capacity of exactly 8 is enough, which shows no terminator is written or counted.
    EXPECT_EQ(base64(out, 8, "foobar", 6), 8u);
    EXPECT_EQ(std::string(out, 8), "Zm9vYmFy");
}

namespace {

// Holds every header the parser requires; each case below changes one piece of it.
const char kGoodRequest[] = "GET /stream HTTP/1.1\r\n"
                            "Host: 127.0.0.1:53892\r\n"
                            "Origin: http://localhost\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n"
                            "Connection: Upgrade\r\n"
                            "Upgrade: websocket\r\n"
                            "\r\n";

// Only the first occurrence is replaced; when `from` is absent the text comes back unchanged, so a
// mistyped case would test the good request.
std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Ties nullHandshake and freeHandshake to scope, so each case starts from a fresh struct and its
// parsed strings are released.
struct Handshake {
    handshake hs;
    Handshake() { nullHandshake(&hs); }
    ~Handshake() { freeHandshake(&hs); }
    // The whole text is passed on every call; the tests below feed ever-longer prefixes rather
    // than the new bytes only.
    wsFrameType parse(const std::string &s) { return wsParseHandshake(u8(s), s.size(), &hs); }
};

}  // namespace

TEST(WsHandshake, AcceptsAndRefusesByTheRules)
{
    const std::string good = kGoodRequest;
    const struct {
        const char *what;
        std::string request;
        wsFrameType expected;
    } cases[] = {
        {"well-formed", good, WS_OPENING_FRAME},
        {"HTTP/1.0 request line", replaced(good, "HTTP/1.1", "HTTP/1.0"), WS_OPENING_FRAME},
        {"no version line", replaced(good, "Sec-WebSocket-Version: 13\r\n", ""), WS_OPENING_FRAME},
        {"keep-alive, Upgrade", replaced(good, "Connection: Upgrade", "Connection: keep-alive, Upgrade"),
         WS_OPENING_FRAME},
        {"mixed-case upgrade value", replaced(good, "Upgrade: websocket", "Upgrade: WebSocket"), WS_OPENING_FRAME},
        {"no empty line yet", replaced(good, "\r\n\r\n", "\r\n"), WS_INCOMPLETE_FRAME},
        {"lower-case method", replaced(good, "GET", "get"), WS_ERROR_FRAME},
        {"POST", replaced(good, "GET", "POST"), WS_ERROR_FRAME},
        {"no second space", replaced(good, "/stream HTTP/1.1", "/stream"), WS_ERROR_FRAME},
        {"lower-case Connection name", replaced(good, "Connection:", "connection:"), WS_ERROR_FRAME},
        {"connection not upgraded", replaced(good, "Connection: Upgrade", "Connection: close"), WS_ERROR_FRAME},
        {"other upgrade", replaced(good, "Upgrade: websocket", "Upgrade: h2c"), WS_ERROR_FRAME},
        {"sub-protocol",
         replaced(good, "Upgrade: websocket\r\n", "Upgrade: websocket\r\nSec-WebSocket-Protocol: chat\r\n"),
         WS_ERROR_FRAME},
        {"version 8", replaced(good, "Version: 13", "Version: 8"), WS_ERROR_FRAME},
        {"no host", replaced(good, "Host: 127.0.0.1:53892\r\n", ""), WS_ERROR_FRAME},
        {"no key", replaced(good, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", ""), WS_ERROR_FRAME},
        {"empty key", replaced(good, "dGhlIHNhbXBsZSBub25jZQ==", ""), WS_ERROR_FRAME},
        {"256-character host", replaced(good, "127.0.0.1:53892", std::string(256, 'h')), WS_ERROR_FRAME},
        {"headers after the empty line ignored",
         replaced(good, "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
                  "Upgrade: websocket\r\n\r\nConnection: Upgrade\r\n\r\n"),
         WS_ERROR_FRAME},
    };
    // A new Handshake per case keeps one case's fields from reaching the next.
    for (const auto &c : cases) {
        Handshake h;
        EXPECT_EQ(h.parse(c.request), c.expected) << c.what;
        // An incomplete parse need not set frameType, so only final answers are checked for
        // agreement between the return value and the stored type.
        if (c.expected != WS_INCOMPLETE_FRAME) {
            EXPECT_EQ(h.hs.frameType, c.expected) << c.what;
        }
    }

    // After acceptance, the parsed fields are readable as C strings in the struct.
    Handshake h;
    ASSERT_EQ(h.parse(good), WS_OPENING_FRAME);
    EXPECT_STREQ(h.hs.resource, "/stream");
    EXPECT_STREQ(h.hs.host, "127.0.0.1:53892");
    EXPECT_STREQ(h.hs.origin, "http://localhost");
    EXPECT_STREQ(h.hs.key, "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST(WsHandshake, SplitOverReadsAndRetriedAfterRefusal)
{
    const std::string good = kGoodRequest;
    // One struct serves every cut; the longest prefix tried is one byte short, lacking only the
    // final '\n' of the empty line.
    Handshake h;
    // Every prefix short of the empty line is incomplete; the whole text passes.
    for (size_t cut = 0; cut + 1 < good.size(); ++cut)
        ASSERT_EQ(h.parse(good.substr(0, cut)), WS_INCOMPLETE_FRAME) << cut;
    // After incomplete parses only, the struct still reports WS_EMPTY_FRAME, and the full text
    // then succeeds on that same struct.
    EXPECT_EQ(h.hs.frameType, WS_EMPTY_FRAME);
    EXPECT_EQ(h.parse(good), WS_OPENING_FRAME);

    // A refused attempt leaves nothing that completes the next one.
    Handshake r;
    // Two different refusals in a row on one struct, then the good request passes, so a refusal is
    // not sticky.
    ASSERT_EQ(r.parse(replaced(good, "Version: 13", "Version: 8")), WS_ERROR_FRAME);
    EXPECT_EQ(r.parse(replaced(good, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "")), WS_ERROR_FRAME);
    EXPECT_EQ(r.parse(good), WS_OPENING_FRAME);
}

TEST(WsHandshake, AnswerCarriesTheAcceptKeyOfTheStandard)
{
    Handshake h;
    ASSERT_EQ(h.parse(kGoodRequest), WS_OPENING_FRAME);
    // len carries the capacity in and the written length out.
    uint8_t out[256];
    size_t len = sizeof out;
    wsGetHandshakeAnswer(&h.hs, out, &len);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len),
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");

    // 40 bytes is less than the answer needs, so the length comes back as zero.
    size_t small = 40;
    wsGetHandshakeAnswer(&h.hs, out, &small);
    EXPECT_EQ(small, 0u) << "an answer that does not fit is not written";

    // A struct whose parse was refused yields no answer even with ample room.
    Handshake refused;
    refused.parse(replaced(kGoodRequest, "Version: 13", "Version: 8"));
    len = sizeof out;
    wsGetHandshakeAnswer(&refused.hs, out, &len);
    EXPECT_EQ(len, 0u);
}

TEST(WsFrame, BuiltHeadersByLength)
{
    // 0x82 is FIN plus the binary opcode. Lengths up to 125 sit in the second byte; 126 marks a
    // 16-bit big-endian length, so 126 and 65535 take four header bytes; 65536 no longer fits 16
    // bits and takes the 127 marker plus eight bytes.
    const struct {
        size_t payload;
        std::vector<uint8_t> header;
    } cases[] = {
        {0, {0x82, 0x00}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0x00, 126}},
        {65535, {0x82, 126, 0xFF, 0xFF}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> payload(c.payload, 0x5A);
        // WS_MAX_OUT_HEADER of spare room lets every header form fit.
        std::vector<uint8_t> out(c.payload + WS_MAX_OUT_HEADER);
        size_t len = out.size();
        wsMakeFrame(payload.data(), payload.size(), out.data(), &len, WS_BINARY_FRAME);
        ASSERT_EQ(len, c.header.size() + c.payload) << c.payload;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.header.size()), c.header);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + c.header.size()));

        // The parser reads back what was built, unmasked.
        uint8_t *data = nullptr;
        size_t dataLen = 0;
        // Frames from wsMakeFrame carry no mask, and the parser takes them unmasked, except the
        // 64-bit-length form, which it refuses.
        wsFrameType t = wsParseInputFrame(out.data(), len, &data, &dataLen);
        if (c.payload > 65535) {
            EXPECT_EQ(t, WS_ERROR_FRAME) << "64-bit lengths are refused";
        } else {
            EXPECT_EQ(t, WS_BINARY_FRAME);
            EXPECT_EQ(dataLen, c.payload);
        }

        size_t frameLen = 0;
        // The largest frame here is 65536 + 10 bytes, within the room, and peek reports the whole
        // frame length.
        EXPECT_EQ(wsPeekFrameLength(out.data(), len, 102400 - 1, &frameLen), 1);
        EXPECT_EQ(frameLen, len);
    }

    // 12 payload bytes plus a 2-byte header make 14; a capacity of 13 is one short and nothing is
    // written.
    uint8_t out[16];
    size_t len = sizeof out;
    wsMakeFrame(reinterpret_cast<const uint8_t *>("0123456789ab"), 12, out, &len, WS_TEXT_FRAME);
    EXPECT_EQ(len, 14u);
    EXPECT_EQ(out[0], 0x81);
    len = 13;
    wsMakeFrame(reinterpret_cast<const uint8_t *>("0123456789ab"), 12, out, &len, WS_TEXT_FRAME);
    EXPECT_EQ(len, 0u) << "a frame that does not fit is not written";
    len = sizeof out;
    // The opcode occupies four bits, so 0x10 cannot be encoded.
    wsMakeFrame(nullptr, 0, out, &len, (wsFrameType)0x10);
    EXPECT_EQ(len, 0u) << "opcodes stop at 0x0F";
    len = sizeof out;
    wsMakeFrame(nullptr, 0, out, &len, WS_CLOSING_FRAME);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), (std::vector<uint8_t>{0x88, 0x00}));
}

TEST(WsFrame, ParsesMaskedAndUnmaskedFramesOfEveryOpcode)
{
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    // RFC 6455 section 5.7: "Hello", unmasked and masked.
    std::vector<uint8_t> unmasked = {0x81, 0x05, 'H', 'e', 'l', 'l', 'o'};
    std::vector<uint8_t> masked = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
    // Both frames decode to data pointing at their own last five bytes, so the masked frame's
    // payload was rewritten inside its buffer.
    for (auto *frame : {&unmasked, &masked}) {
        uint8_t *data = nullptr;
        size_t len = 0;
        ASSERT_EQ(wsParseInputFrame(frame->data(), frame->size(), &data, &len), WS_TEXT_FRAME);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), "Hello");
        EXPECT_EQ(data, frame->data() + frame->size() - 5) << "unmasked in place";
    }

    // Byte 0 carries FIN in the top bit, three reserved bits, then the opcode. Text, binary,
    // close, ping and pong with FIN set are accepted; continuation, the reserved opcodes 3 and
    // 0xB, FIN clear, or any reserved bit set are refused.
    const struct {
        uint8_t byte0;
        wsFrameType expected;
    } opcodes[] = {
        {0x81, WS_TEXT_FRAME},  {0x82, WS_BINARY_FRAME}, {0x88, WS_CLOSING_FRAME},
        {0x89, WS_PING_FRAME},  {0x8A, WS_PONG_FRAME},   {0x80, WS_ERROR_FRAME},  // continuation
        {0x83, WS_ERROR_FRAME}, {0x8B, WS_ERROR_FRAME},  {0x01, WS_ERROR_FRAME},  // FIN clear
        {0x02, WS_ERROR_FRAME}, {0xC1, WS_ERROR_FRAME},  {0xA1, WS_ERROR_FRAME},  // RSV set
        {0x91, WS_ERROR_FRAME},
    };
    for (const auto &c : opcodes) {
        for (bool mask : {false, true}) {
            // Length 3, with the mask bit added for the masked variant.
            std::vector<uint8_t> f = {c.byte0, (uint8_t)(mask ? 0x83 : 0x03)};
            if (mask) f.insert(f.end(), key, key + 4);
            // Header and key take 6 bytes, so f.size() - 6 is the payload index: 'a' is pushed at
            // size 6 and uses key[0], 'b' key[1], 'c' key[2].
            for (uint8_t b : {'a', 'b', 'c'}) f.push_back(mask ? (uint8_t)(b ^ key[f.size() - 6]) : b);
            uint8_t *data = nullptr;
            size_t len = 0;
            EXPECT_EQ(wsParseInputFrame(f.data(), f.size(), &data, &len), c.expected)
                << std::hex << (int)c.byte0 << " mask " << mask;
            // Values below 0x10 are opcodes, so only accepted frames have their payload checked.
            if (c.expected < 0x10) {
                EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), "abc");
            }
        }
    }

    // An empty payload answers the opcode and leaves the outputs alone.
    uint8_t close[] = {0x88, 0x80, 1, 2, 3, 4};
    // Sentinel values that must survive a zero-length payload untouched.
    uint8_t *data = close;
    size_t len = 99;
    EXPECT_EQ(wsParseInputFrame(close, sizeof close, &data, &len), WS_CLOSING_FRAME);
    EXPECT_EQ(data, close);
    EXPECT_EQ(len, 99u);
}

TEST(WsFrame, SplitFramesWaitForTheirBytes)
{
    // 300-byte masked binary frame (126 form) delivered in every possible cut.
    std::vector<uint8_t> payload(300);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)i;
    const uint8_t key[4] = {1, 2, 3, 4};
    // Mask bit with the 126 form; 0x012C is 300, and the 4 header bytes plus the 4 key bytes put
    // the payload at offset 8.
    std::vector<uint8_t> frame = {0x82, 0x80 | 126, 0x01, 0x2C};
    frame.insert(frame.end(), key, key + 4);
    // The key repeats every four bytes, so byte i is masked with key[i & 3].
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ key[i & 3]);

    for (size_t cut = 0; cut < frame.size(); ++cut) {
        std::vector<uint8_t> part(frame.begin(), frame.begin() + cut);
        size_t frameLen = 0;
        int peek = wsPeekFrameLength(part.data(), part.size(), 102399, &frameLen);
        // Peek needs the 8 header and key bytes, and from there on reports the full 308 bytes
        // though the payload is still short.
        if (cut < 8) {
            EXPECT_EQ(peek, 0) << "header still incomplete at " << cut;
        } else {
            EXPECT_EQ(peek, 1);
            EXPECT_EQ(frameLen, frame.size());
        }
        uint8_t *data = nullptr;
        size_t len = 0;
        ASSERT_EQ(wsParseInputFrame(part.data(), part.size(), &data, &len), WS_INCOMPLETE_FRAME) << cut;
    }
    uint8_t *data = nullptr;
    size_t len = 0;
    ASSERT_EQ(wsParseInputFrame(frame.data(), frame.size(), &data, &len), WS_BINARY_FRAME);
    EXPECT_EQ(std::vector<uint8_t>(data, data + len), payload);

    // The 127 form needs its ten bytes before it is refused.
    uint8_t big[10] = {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0};
    // The 64-bit length here is 65536; each of the first nine prefixes waits, and only the full
    // 10-byte header draws the refusal.
    for (size_t cut = 0; cut < sizeof big; ++cut)
        EXPECT_EQ(wsParseInputFrame(big, cut, &data, &len), WS_INCOMPLETE_FRAME);
    EXPECT_EQ(wsParseInputFrame(big, sizeof big, &data, &len), WS_ERROR_FRAME);
}

TEST(WsFrame, PeekRefusesLengthsBeyondTheBuffer)
{
    const size_t room = 102400 - 1;
    // 125 plus 2 gives 127, and 4 mask bytes make 131; 65535 plus 4 is 65539. A masked 102386 plus
    // 14 is 102400, one over the room. 0xFFFFFFFFFFFFFFF7 plus 10 would wrap to 1, yet it is still
    // refused.
    const struct {
        std::vector<uint8_t> header;
        int expected;
        size_t frameLength;
    } cases[] = {
        {{0x82, 125}, 1, 127},
        {{0x82, 0x80 | 125, 0, 0, 0, 0}, 1, 131},
        {{0x82, 126, 0xFF, 0xFF}, 1, 65539},
        {{0x82, 127, 0, 0, 0, 0, 0, 1, 0x8F, 0xF5}, 1, room},  // 102389 + 10 fills it exactly
        {{0x82, 127, 0, 0, 0, 0, 0, 1, 0x8F, 0xF6}, -1, 0},    // one byte too many
        {{0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0x8F, 0xF2, 9, 9, 9, 9}, -1, 0},
        {{0x82, 127, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, 0},  // would wrap
        {{0x82, 127, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF7}, -1, 0},
        {{0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 0},  // mask bytes missing: wait
    };
    for (const auto &c : cases) {
        size_t frameLen = 0;
        EXPECT_EQ(wsPeekFrameLength(c.header.data(), c.header.size(), room, &frameLen), c.expected);
        // A length is only reported for accepted headers.
        if (c.expected == 1) {
            EXPECT_EQ(frameLen, c.frameLength);
        }
    }
}

TEST(WsCodec, MutatedInputNeverLeavesItsBuffer)
{
    // Every byte of a handshake and of a masked frame set to a few telling
    // values; run under the sanitizers this shows no read or write outside.
    const std::string request = kGoodRequest;
    // Line breaks, a space, a control byte and high-bit bytes, the values most likely to confuse a
    // text scanner.
    const uint8_t values[] = {0x00, '\r', '\n', ' ', 0x7F, 0x80, 0xFF};
    for (size_t i = 0; i < request.size(); ++i) {
        for (uint8_t v : values) {
            std::vector<uint8_t> m(request.begin(), request.end());
            m[i] = v;
            handshake hs;
            nullHandshake(&hs);
            wsFrameType t = wsParseHandshake(m.data(), m.size(), &hs);
            // However a byte is changed, the parser must end in one of its three outcomes.
            EXPECT_TRUE(t == WS_OPENING_FRAME || t == WS_ERROR_FRAME || t == WS_INCOMPLETE_FRAME);
            freeHandshake(&hs);
        }
    }

    // The 126 form holding a length of only 6, then key 9 8 7 6 and six payload bytes: 14 bytes in
    // all.
    const std::vector<uint8_t> frame = {0x82, 0x80 | 126, 0x00, 0x06, 9, 8, 7, 6, 1, 2, 3, 4, 5, 6};
    for (size_t i = 0; i < frame.size(); ++i) {
        // Every value at every position, then every prefix of the result, including empty and
        // whole.
        for (int v = 0; v < 256; ++v) {
            std::vector<uint8_t> m(frame);
            m[i] = (uint8_t)v;
            for (size_t cut = 0; cut <= m.size(); ++cut) {
                // The exact size puts the buffer's end against the heap boundary, so a read one
                // byte past it is reported.
                std::vector<uint8_t> part(m.begin(), m.begin() + cut);  // exact-size heap copy
                uint8_t *data = nullptr;
                size_t len = 0;
                wsFrameType t = wsParseInputFrame(part.data(), part.size(), &data, &len);
                // Any payload the parser points at must lie inside the bytes it was given.
                if (data) {
                    EXPECT_LE(data + len, part.data() + part.size());
                    EXPECT_GE(data, part.data());
                }
                EXPECT_TRUE(t < 0x10 || t == WS_ERROR_FRAME || t == WS_INCOMPLETE_FRAME);
                size_t frameLen = 0;
                // Any length peek accepts must stay within the room it was told.
                if (wsPeekFrameLength(part.data(), part.size(), 102399, &frameLen) == 1) {
                    EXPECT_LE(frameLen, 102399u);
                }
            }
        }
    }
}
