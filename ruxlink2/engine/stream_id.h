#ifndef RUXLINK2_ENGINE_STREAM_ID_H
#define RUXLINK2_ENGINE_STREAM_ID_H

// Hands out unused 16-bit stream ids, starting after a random one. The search
// is bounded: with all 65536 ids in use it answers -1 and the caller fails the
// connect or drops the request.

#include <stdint.h>

#include <bitset>

#include "linux/rux_lock.h"

namespace RUX2 {

class RuxLibrary;

class CStreamID : public CLockBase {
public:
    explicit CStreamID(RuxLibrary *lib);
    int GetNewStreamID();
    void RemoveID(uint16_t id);
    void Clear();
    int GetCount();
    bool InUse(uint16_t id);
    void SetLast(uint16_t last) { last_ = last; }

private:
    RuxLibrary *lib_;
    std::bitset<65536> used_;
    int count_ = 0;
    uint16_t last_ = 0;
};

}  // namespace RUX2

#endif
