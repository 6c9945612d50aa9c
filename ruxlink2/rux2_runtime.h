#ifndef RUXLINK2_RUX2_RUNTIME_H
#define RUXLINK2_RUX2_RUNTIME_H

// The RUX2 library's single instances and its log line.

#include "runtime/rux_library.h"

namespace RUX2 {

// What the services around the RUX2 stream use (relay, hole punching, media push).
extern const ServiceTraits kRux2Services;

RuxLibrary &Rux2Library();

IRuxGlobalCfg *GetRuxGlobalCfg();
CRef *GetRuxRefInstance();
CTimerTick *GetTimerTick();
CRuxTools *GetRuxTools();
CTemplRefPool<CRuxBuff> *GetRuxPool(int family);
CRuxBuff *GetEmptyRuxBuff(int family);
void DebugStr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int Revision();

}  // namespace RUX2

#endif
