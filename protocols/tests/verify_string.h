#ifndef ZT_VERIFY_STRING_H
#define ZT_VERIFY_STRING_H

// Verify strings made the way their issuer makes them, with openssl and
// base64 as the tools: URL-coded text, zero padded to whole blocks,
// AES-128-ECB under the key, then Base64.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "subprocess.h"

namespace zt {

inline std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// extra: cipher bytes appended behind the whole blocks.
inline std::string MakeVerify(const std::string &text, const std::string &keyHex, const std::string &extra = "")
{
    cms::test::TempDir dir;
    std::string padded = text;
    padded.resize((text.size() + 15) / 16 * 16, '\0');
    std::ofstream(dir.File("plain"), std::ios::binary) << padded;
    std::string out;
    EXPECT_EQ(0, cms::test::RunCommand({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", keyHex, "-in",
                                        dir.File("plain"), "-out", dir.File("cipher")},
                                       20000, &out))
        << out;
    std::ofstream(dir.File("cipher"), std::ios::binary | std::ios::app) << extra;
    EXPECT_EQ(0, cms::test::RunCommand({"base64", "-w0", dir.File("cipher")}, 20000, &out));
    return Trimmed(out);
}

}  // namespace zt

#endif
