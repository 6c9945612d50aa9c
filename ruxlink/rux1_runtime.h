#ifndef RUXLINK_RUX1_RUNTIME_H
#define RUXLINK_RUX1_RUNTIME_H

// The first generation's single instances: its own configuration (1.999),
// library reference, timer thread, tools and pools on the shared runtime.

#include "runtime/rux_library.h"
#include "ruxlink2/ruxlink2.h"

namespace RUX1 {

extern const RUX2::ServiceTraits kRux1Services;
extern const RUX2::CfgLayout kRux1CfgLayout;

RUX2::RuxLibrary &Rux1Library();

// A first-generation engine as the RUX2 class it is (the global classes share
// its slots), for the tools and tests of this tree that drive both generations.
RUX2::IRuxlink *CreateEngine();

}  // namespace RUX1

#endif
