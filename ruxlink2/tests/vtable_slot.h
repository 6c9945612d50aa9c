#ifndef RUXLINK2_TESTS_VTABLE_SLOT_H
#define RUXLINK2_TESTS_VTABLE_SLOT_H

// The slot of a virtual operation: in this ABI a pointer to a virtual member
// holds 1 + the slot's byte offset in the virtual table.

#include <string.h>

template <typename PMF>
long Slot(PMF f)
{
    static_assert(sizeof(PMF) >= sizeof(long), "pointer to member");
    long v = 0;
    memcpy(&v, &f, sizeof(v));
    return (v - 1) / static_cast<long>(sizeof(void *));
}

#endif
