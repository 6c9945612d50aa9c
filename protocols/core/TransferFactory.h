#ifndef ZENTOA_TRANSFER_FACTORY_H
#define ZENTOA_TRANSFER_FACTORY_H

// The transfers by kind. A new object is the caller's to delete (after its
// Close); the RUX kinds answer a shared instance that no caller deletes. A
// kind whose transfer this build does not hold answers null.
//
//   kind  transfer                 method number (GetTransferMethodType)
//   0     reliable UDP, TURN head  0
//   1     first-generation RUX     1
//   2     RUX2                     2
//   3     plain UDP                0
//   4     TCP with LTCP framing    4
//   5     RDT with LTCP framing    5
//   6     WebSocket to the relay   6

#include "Transfer.h"

Transfer *CreateTransferInstance(Transfer::_enTransferType type);

#endif
