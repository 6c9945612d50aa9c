#ifndef ZENTOA_PROTOCOL_FACTORY_H
#define ZENTOA_PROTOCOL_FACTORY_H

// The maker behind Protocol::CreateProtocolIns. A test build installs its own
// to give clients scriptable protocols; clients made afterwards use it.

#include "Protocol.h"

namespace zentoa {

typedef Protocol *(*ProtocolMaker)(Protocol::_enProtocolType type);
// Null restores the built-in protocols.
void SetProtocolMaker(ProtocolMaker maker);
// The protocol's name as ProtoName gives it ("bubble" ... "websocket"), or null.
const char *ProtocolTypeName(int type);

}  // namespace zentoa

#endif
