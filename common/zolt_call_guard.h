#ifndef ZOLT_CALL_GUARD_H
#define ZOLT_CALL_GUARD_H

// The one guard value shared by kestrix, the service's AV layer and the SDK's
// RDT layer. Guarded setters ignore callers that do not pass it.
#define ZOLT_CALL_GUARD 0x4B3A17C5u

#endif
