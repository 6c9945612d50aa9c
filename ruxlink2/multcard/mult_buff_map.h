#ifndef RUXLINK2_MULTCARD_MULT_BUFF_MAP_H
#define RUXLINK2_MULTCARD_MULT_BUFF_MAP_H

// Sequence number to buffer, for the messages a multi-card stream has sent and
// not yet retired, or received ahead of the next one to deliver. Each entry
// holds a reference; the payload total leaves out the 3-byte data header.

#include <stdint.h>

#include <map>

#include "linux/rux_lock.h"

namespace RUX2 {

class CRuxBuff;
class RuxLibrary;

class CMultCardBuffMap : public CLockBase {
public:
    explicit CMultCardBuffMap(RuxLibrary *lib) : CLockBase(1), lib_(lib) {}
    ~CMultCardBuffMap() override { Clear(); }

    // 1 when the buffer's sequence number was not there yet.
    int AddBuff(uint16_t seq, CRuxBuff *b);
    // With a reference added, or null.
    CRuxBuff *GetBuff(uint16_t seq);
    void RemoveBuff(uint16_t seq);
    int GetBuffSize();
    int GetCount();
    void Clear();
    void Loop(int) {}

private:
    RuxLibrary *lib_;
    std::map<uint16_t, CRuxBuff *> map_;
    int count_ = 0;
    int total_ = 0;
};

}  // namespace RUX2

#endif
