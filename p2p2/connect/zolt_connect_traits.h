#ifndef ZOLT_CONNECT_TRAITS_H
#define ZOLT_CONNECT_TRAITS_H

// The second generation's traits of the shared connect engine: its message
// forms (version 0x11), periods, master ports and result codes.

#include "connect_engine.h"

const p2pconn::Traits &zolt2_ConnectTraits(void);

#endif
