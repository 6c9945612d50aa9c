#ifndef RUXLINK_RUX1_RUNTIME_H
#define RUXLINK_RUX1_RUNTIME_H

// The first generation's single instances: its own configuration (1.999),
// library reference, timer thread, tools and pools on the shared runtime.

#include "runtime/rux_library.h"

namespace RUX1 {

extern const RUX2::ServiceTraits kRux1Services;

RUX2::RuxLibrary &Rux1Library();

}  // namespace RUX1

#endif
