#include "AccountMatch.h"

namespace {

constexpr int kFieldSize = 64;  // the device clients' account fields

// 0 when both texts are equal in their first kFieldSize bytes; every byte
// position is looked at whatever the texts hold.
unsigned differs(const char *a, const char *b)
{
    unsigned diff = 0;
    bool endA = a == nullptr, endB = b == nullptr;
    for (int i = 0; i < kFieldSize; ++i) {
        const unsigned char ca = endA ? 0 : (unsigned char)a[i];
        const unsigned char cb = endB ? 0 : (unsigned char)b[i];
        diff |= (unsigned)(ca ^ cb);
        endA = endA || ca == 0;
        endB = endB || cb == 0;
    }
    return diff;
}

}  // namespace

bool SameAccount(const char *user, const char *password, const char *acceptedUser, const char *acceptedPassword)
{
    const unsigned diff = differs(user, acceptedUser) | differs(password, acceptedPassword);
    return diff == 0;
}
