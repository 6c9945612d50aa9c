// MD5, AES, Base64, URL coding and the verify-string decoder, against the
// standards' vectors and against openssl, md5sum and base64 as oracles.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "subprocess.h"
#include "test_bytes.h"
#include "util_aes.h"
#include "util_base64.h"
#include "util_md5.h"
#include "util_url_converter.h"
#include "verify.h"
#include "verify_internal.h"
#include "verify_string.h"

namespace {

// Hashes the whole string in one MD5Update and returns the text MD52String writes. The 33-byte
// buffer holds 32 hex digits and a terminator, and the check expects a return of 16, the digest's
// byte count.
std::string md5Text(const std::string &in)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, in.data(), in.size());
    unsigned char d[16];
    MD5Final(&ctx, d);
    char text[33];
    EXPECT_EQ(16, MD52String(d, text, sizeof text));
    return text;
}

TEST(Md5, DigestTextIsUpperCase)
{
    // The digest is the shared MD5's (tested with its suite); the wrapper
    // writes it in upper case.
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", md5Text("abc"));
}

TEST(Md5, PiecewiseUpdatesMatchMd5sum)
{
    // The fixed seed makes the 100003 random bytes the same on every run. The length is no
    // multiple of 64, so MD5Final must also handle a partial last block.
    cms::test::TempDir dir;
    std::mt19937 rng(7);
    std::string data(100003, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    std::ofstream(dir.File("blob"), std::ios::binary) << data;
    std::string out;
    ASSERT_EQ(0, cms::test::RunCommand({"md5sum", dir.File("blob")}, 20000, &out)) << out;
    // md5sum prints 32 lower-case hex digits before the file name. Taking those and upper-casing
    // them matches MD52String's output.
    std::string expected = out.substr(0, 32);
    for (char &c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Uneven pieces cross the 64-byte block boundary in every way.
    MD5_CTX ctx;
    MD5Init(&ctx);
    size_t pos = 0, step = 1;
    while (pos < data.size()) {
        size_t n = std::min(step, data.size() - pos);
        MD5Update(&ctx, data.data() + pos, n);
        pos += n;
        // The piece sizes run 1, 4, 13, 40, 121, 167, 108, … and always stay between 1 and 197.
        // Pieces both shorter and longer than a block then start at many offsets inside one.
        step = step * 3 % 197 + 1;
    }
    unsigned char d[16];
    MD5Final(&ctx, d);
    char text[40];
    // Filling the buffer with 'x' first means the check on text[32] proves that MD52String wrote
    // the terminator itself.
    memset(text, 'x', sizeof text);
    MD52String(d, text, sizeof text);
    EXPECT_EQ(expected, text);
    EXPECT_EQ('\0', text[32]);
}

TEST(Aes, Fips197AppendixCBothWays)
{
    // The same plaintext is enciphered under 16-, 24- and 32-byte keys. The key's byte count is
    // what tells myAes which AES size to use.
    const std::string plain = "00112233445566778899aabbccddeeff";
    struct Case {
        std::string key;
        std::string cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> key = zt::Unhex(c.key), in = zt::Unhex(plain);
        myAes aes(static_cast<int>(key.size()), key.data());
        unsigned char out[16], back[16];
        EXPECT_EQ(16, aes.Cipher(in.data(), out));
        EXPECT_EQ(c.cipher, zt::Hex(out, 16)) << key.size();
        EXPECT_EQ(16, aes.InvCipher(out, back));
        EXPECT_EQ(plain, zt::Hex(back, 16)) << key.size();
    }
}

TEST(Aes, DefaultObjectIsAes128WithAZeroKey)
{
    myAes aes;
    unsigned char zero[16] = {0}, out[16];
    aes.Cipher(zero, out);
    // A default-constructed object must give AES-128's known output for an all-zero block under an
    // all-zero key.
    EXPECT_EQ("66e94bd4ef8a2c3b884cfa59ca342b2e", zt::Hex(out, 16));
}

TEST(Base64, Rfc4648VectorsAndBufferRules)
{
    // The largest encoding here is 8 characters plus a terminator, so 16-byte buffers are enough
    // in both directions.
    const char *vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (auto &v : vectors) {
        char out[16];
        int n = static_cast<int>(strlen(v[0]));
        EXPECT_EQ(static_cast<int>(strlen(v[1])), BASE64_encode(v[0], n, out, sizeof out));
        EXPECT_STREQ(v[1], out);
        unsigned char back[16];
        EXPECT_EQ(n, BASE64_decode(v[1], static_cast<int>(strlen(v[1])), back, sizeof back)) << v[1];
        EXPECT_EQ(0, memcmp(back, v[0], static_cast<size_t>(n)));
    }
    char out[8];
    memset(out, 'x', sizeof out);
    // Three input bytes need exactly four characters. With room for four, the call still succeeds
    // but writes no terminator. With room for three it fails, and a negative length is refused.
    EXPECT_EQ(4, BASE64_encode("foo", 3, out, 4));
    EXPECT_EQ(0, memcmp(out, "Zm9v", 4));
    EXPECT_EQ('x', out[4]);  // exactly full: no terminator
    EXPECT_EQ(-1, BASE64_encode("foo", 3, out, 3));
    EXPECT_EQ(-1, BASE64_encode("foo", -1, out, 8));
    unsigned char b[16];
    EXPECT_EQ(-1, BASE64_decode("Zm9v", -4, b, sizeof b));
    // Eight characters need 8 * 3 / 4 = 6 bytes of room. Five is refused even though the call
    // could stop early.
    EXPECT_EQ(-1, BASE64_decode("Zm9vYmFy", 8, b, 5));  // room below length * 3 / 4
    EXPECT_EQ(2, BASE64_decode("Zm8=", 4, b, sizeof b));
    // The space and the newline are skipped, so ten characters still yield the six bytes of
    // "foobar".
    EXPECT_EQ(6, BASE64_decode(" Zm9v\nYmFy", 10, b, sizeof b));  // blanks between groups
    EXPECT_EQ(3, BASE64_decode("Zm9v*mFy", 8, b, sizeof b));      // stops at a foreign character
    // DecodeByte marks padding with 128 and any character outside the alphabet with 64. Both
    // values lie outside the 0–63 range of real digits.
    EXPECT_EQ(128, DecodeByte('='));
    EXPECT_EQ(64, DecodeByte('*'));
}

TEST(Base64, AgreesWithTheBase64Tool)
{
    cms::test::TempDir dir;
    std::mt19937 rng(99);
    for (size_t len : {1u, 2u, 3u, 1000u, 4097u}) {
        std::string data(len, '\0');
        for (char &c : data) c = static_cast<char>(rng());
        std::ofstream(dir.File("in"), std::ios::binary) << data;
        std::string out;
        ASSERT_EQ(0, cms::test::RunCommand({"base64", "-w0", dir.File("in")}, 20000, &out));
        // The buffer is 4 * ceil(len / 3) plus one for the terminator; for 4097 bytes that is 4 *
        // 1366 + 1 = 5465. The returned count excludes the terminator, and -w0 keeps the tool from
        // wrapping its lines.
        std::vector<char> ours(4 * ((len + 2) / 3) + 1);
        ASSERT_EQ(static_cast<int>(ours.size() - 1),
                  BASE64_encode(data.data(), static_cast<int>(len), ours.data(), static_cast<int>(ours.size())));
        EXPECT_EQ(zt::Trimmed(out), ours.data()) << len;
        // Four spare bytes satisfy decode's room check. For len 1, four characters call for 3
        // bytes of room, and the buffer has 5.
        std::vector<unsigned char> back(len + 4);
        EXPECT_EQ(static_cast<int>(len), BASE64_decode(ours.data(), static_cast<int>(ours.size() - 1), back.data(),
                                                       static_cast<int>(back.size())));
        EXPECT_EQ(0, memcmp(back.data(), data.data(), len));
    }
}

TEST(Base64, QuotedPrintable)
{
    char text[] = "a=3Db=41=zz=4";
    // Decoding gives a, '=' (from =3D), b, 'A' (from =41), then a zero byte from =zz, which makes
    // five bytes. The sixth byte compared is the terminator written after them.
    EXPECT_EQ(5, QuotedPrintableDecode(text));  // =zz is no hex: a zero byte; =4 ends it
    EXPECT_EQ(std::string("a=bA\0", 6), std::string(text, 6));
}

TEST(Url, EncodeAndDecode)
{
    size_t n = 0;
    // Space becomes '+', and letters, digits and "-._" stay as they are. '/' and '~' become
    // upper-case percent codes. The result is freed with free, and n receives its length.
    char *enc = url_encode(" /~aZ09-._", 10, &n);
    ASSERT_NE(nullptr, enc);
    EXPECT_STREQ("+%2F%7EaZ09-._", enc);
    EXPECT_EQ(strlen(enc), n);
    EXPECT_EQ(10u, url_decode(enc, n));
    EXPECT_STREQ(" /~aZ09-._", enc);
    free(enc);
    char bytes[] = "\xff\x80";
    // A null length pointer is accepted, and bytes above 0x7f are coded just like other
    // characters.
    enc = url_encode(bytes, 2, nullptr);
    EXPECT_STREQ("%FF%80", enc);
    free(enc);
    char tail[] = "50%";
    // A '%' with no two hex digits after it stays literal, both at the end of the text and before
    // "g1". Hex in either case decodes, so nine characters become five.
    EXPECT_EQ(3u, url_decode(tail, 3));
    EXPECT_STREQ("50%", tail);
    char mixed[] = "%4a%4B%g1";
    EXPECT_EQ(5u, url_decode(mixed, strlen(mixed)));
    EXPECT_STREQ("JK%g1", mixed);
}

class Verify : public ::testing::Test {
protected:
    // Clearing the variable after each test lets later tests such as BuildKeyIsTheDefault decode
    // under the built-in key.
    void TearDown() override { unsetenv(ZENTOA_VERIFY_KEY_ENV); }
};

TEST_F(Verify, DecodesStringsMadeUnderTheConfiguredKey)
{
    const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    setenv(ZENTOA_VERIFY_KEY_ENV, key.c_str(), 1);
    struct Case {
        std::string text;
        int rc;
        const char *user;
        const char *password;
    } cases[] = {
        {"dev42&admin&secret&", 0, "admin", "secret"},
        {"x&us%20er&p%3Dss+w%2Fd&tail&more", 0, "us er", "p=ss w/d"},  // coded characters
        {"x&" + std::string(63, 'u') + "&" + std::string(63, 'p') + "&", 0, nullptr, nullptr},
        {"only&two&", -1, nullptr, nullptr},
        {"x&" + std::string(64, 'u') + "&pw&", -1, nullptr, nullptr},
        {"x&user&" + std::string(64, 'p') + "&", -1, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // With the "untouched" prefill, each failing case also shows that neither output buffer is
        // written on failure.
        char user[64] = "untouched", password[64] = "untouched";
        std::string verify = zt::MakeVerify(c.text, key);
        EXPECT_EQ(c.rc, VerifyDecode(verify.c_str(), user, password)) << c.text;
        if (c.rc != 0) {
            EXPECT_STREQ("untouched", user);
            EXPECT_STREQ("untouched", password);
        } else if (c.user != nullptr) {
            EXPECT_STREQ(c.user, user);
            EXPECT_STREQ(c.password, password);
        } else {
            EXPECT_EQ(63u, strlen(user));
            EXPECT_EQ(63u, strlen(password));
        }
    }
    // A trailing partial block is dropped.
    char user[64], password[64];
    std::string withTail = zt::MakeVerify("d&u1&p1&", key, "12345");
    ASSERT_EQ(0, VerifyDecode(withTail.c_str(), user, password));
    EXPECT_STREQ("u1", user);
    // Another key makes the text unreadable.
    setenv(ZENTOA_VERIFY_KEY_ENV, "00000000000000000000000000000000", 1);
    EXPECT_EQ(-1, VerifyDecode(zt::MakeVerify("d&u1&p1&", key).c_str(), user, password));
}

TEST_F(Verify, BuildKeyIsTheDefault)
{
    char user[64], password[64];
    std::string verify = zt::MakeVerify("id&operator&pa55&", "5a21acb62ead382ab239b4de06450052");
    ASSERT_EQ(0, VerifyDecode(verify.c_str(), user, password));
    EXPECT_STREQ("operator", user);
    EXPECT_STREQ("pa55", password);
    // An empty string, a string outside the alphabet and a null pointer each give -1.
    EXPECT_EQ(-1, VerifyDecode("", user, password));
    EXPECT_EQ(-1, VerifyDecode("****", user, password));
    EXPECT_EQ(-1, VerifyDecode(nullptr, user, password));
}

int g_released = 0;
int g_releasedDirty = 0;

TEST_F(Verify, WorkingBuffersAreWipedBeforeRelease)
{
    g_released = g_releasedDirty = 0;
    // The hook sees each working buffer just before it is released. It counts the buffers and also
    // counts any that still hold a nonzero byte.
    zentoa::g_verifyReleaseHook = [](const unsigned char *p, size_t n) {
        ++g_released;
        for (size_t i = 0; i < n; ++i)
            if (p[i] != 0) {
                ++g_releasedDirty;
                break;
            }
    };
    char user[64], password[64];
    std::string verify = zt::MakeVerify("id&operator&pa55&", "5a21acb62ead382ab239b4de06450052");
    EXPECT_EQ(0, VerifyDecode(verify.c_str(), user, password));
    // The hook is cleared before the checks so that no later decode counts into these globals.
    zentoa::g_verifyReleaseHook = nullptr;
    EXPECT_EQ(2, g_released);  // the decoded and the deciphered text
    EXPECT_EQ(0, g_releasedDirty);
}

TEST_F(Verify, MutatedStringsStayInBounds)
{
    std::string base = zt::MakeVerify("dev&someone&something-long-enough&", "5a21acb62ead382ab239b4de06450052");
    std::mt19937 rng(5);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= &%";
    // Each of the 5000 seeded rounds changes three characters to base64 or separator characters,
    // then cuts the string to between one character and its full length. Any accepted result must
    // still fit its buffer with a terminator.
    for (int round = 0; round < 5000; ++round) {
        std::string s = base;
        for (int k = 0; k < 3; ++k) s[rng() % s.size()] = alphabet[rng() % (sizeof alphabet - 1)];
        s.resize(1 + rng() % s.size());
        char user[64], password[64];
        int rc = VerifyDecode(s.c_str(), user, password);
        if (rc == 0) {
            ASSERT_LT(strlen(user), 64u);
            ASSERT_LT(strlen(password), 64u);
        }
    }
}

}  // namespace
