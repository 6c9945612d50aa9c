#ifndef ZENTOA_VCON_H
#define ZENTOA_VCON_H

// Virtual connections: byte streams between the client and a named
// application on the device, beside the live session. Two kinds:
//   0  one TCP connection of its own per virtual connection, to the device's
//      bubble address; the id is the socket's descriptor
//   1  the SOUP object of a protocol: vcon messages inside its session; the
//      id is a random number
// Received data of either kind goes to a VconSink (the owning protocol).

#include "VconSink.h"

class Vcon {
public:
    enum _enVconType { VCON_OVER_BUBBLE = 0, VCON_OVER_SOUP = 1 };

    virtual ~Vcon() = default;
    // The id of the new virtual connection, or -1.
    virtual int VconCreate(const char *application, void *context) = 0;
    virtual int VconSend(int id, const void *data, unsigned long length) = 0;
    virtual int VconDestroy(int id) = 0;
    virtual void SetVconSink(VconSink *sink) = 0;
};

// Kind 0: a new VconOverBubble (the caller destroys it with
// DestroyVconInstance); kind 1: the given object (a SOUP) itself; else null.
Vcon *CreateVconInstance(Vcon::_enVconType type, void *object);
// Kind 0 deletes *where; kind 1 only forgets it (the SOUP object belongs to
// its protocol); *where becomes null for both. Other kinds change nothing.
void DestroyVconInstance(Vcon::_enVconType type, Vcon **where);
// A fresh id for a virtual connection inside SOUP (0 or more); drawn from
// the SDK's random source, so nothing reseeds the process's rand().
int GenVconId();

#endif
