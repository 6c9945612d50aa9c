/*
 * Wraps the cms MD5 helpers as an incremental checksum whose Final gives 32 hex characters; GetMD5
 * hashes one buffer.
 */
#include "md5.h"

#include <string.h>

#include "md5_digest.h"

CMD5Checksum::CMD5Checksum()
{
    memset(buffer_, 0, sizeof(buffer_));
    cms::Md5Start(md5_, count_);
}

void CMD5Checksum::Update(const unsigned char *data, unsigned int len)
{
    cms::Md5Absorb(md5_, count_, buffer_, data, len);
}

std::string CMD5Checksum::Final()
{
    unsigned char digest[16];
    cms::Md5Finish(md5_, count_, buffer_, digest);
    // Only the 32 digits go into the string.
    char text[33];
    cms::Md5Hex(digest, text, false);
    return std::string(text, 32);
}

std::string CMD5Checksum::GetMD5(const unsigned char *data, unsigned int len)
{
    CMD5Checksum md5;
    md5.Update(data, len);
    return md5.Final();
}
