/*
 * Hands out 16-bit stream ids from a bitset under a lock, scanning forward from a random start.
 */
#include "stream_id.h"

#include "runtime/rux_library.h"
#include "runtime/secure_random.h"

namespace RUX2 {

CStreamID::CStreamID(RuxLibrary *lib) : CLockBase(1), lib_(lib)
{
    last_ = static_cast<uint16_t>(SecureRandom32() % 65535u);
}

int CStreamID::GetNewStreamID()
{
    CSubLock g(*this);
    // The 65536 tries visit each value once, with last_ wrapping from 65535 to 0; -1 when all are
    // taken.
    for (int tries = 0; tries < 65536; ++tries) {
        ++last_;
        if (!used_.test(last_)) {
            used_.set(last_);
            ++count_;
            return last_;
        }
        lib_->Log("find stream id faild %d\n", last_);
    }
    return -1;
}

void CStreamID::RemoveID(uint16_t id)
{
    CSubLock g(*this);
    // Releasing an id that is not set changes nothing, so count_ matches the set bits.
    if (used_.test(id)) {
        used_.reset(id);
        --count_;
    }
}

void CStreamID::Clear()
{
    CSubLock g(*this);
    used_.reset();
    count_ = 0;
}

int CStreamID::GetCount()
{
    CSubLock g(*this);
    return count_;
}

bool CStreamID::InUse(uint16_t id)
{
    CSubLock g(*this);
    return used_.test(id);
}

}  // namespace RUX2
