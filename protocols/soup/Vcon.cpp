/*
 * Creates and releases Vcon objects by kind. A bubble one is allocated here and deleted on
 * destroy. A SOUP object is only cast, handed back and later forgotten, and is never deleted here.
 */
#include "Vcon.h"

#include <new>

#include "Soup.h"
#include "VconOverBubble.h"
#include "cross_util.h"

Vcon *CreateVconInstance(Vcon::_enVconType type, void *object)
{
    switch (type) {
    case Vcon::VCON_OVER_BUBBLE: return new (std::nothrow) VconOverBubble();
    case Vcon::VCON_OVER_SOUP: return static_cast<SOUP *>(object);
    default: return nullptr;
    }
}

void DestroyVconInstance(Vcon::_enVconType type, Vcon **where)
{
    if (where == nullptr || *where == nullptr) return;
    switch (type) {
    case Vcon::VCON_OVER_BUBBLE:
        delete *where;
        *where = nullptr;
        break;
    case Vcon::VCON_OVER_SOUP: *where = nullptr; break;
    default: break;
    }
}

int GenVconId() { return randomGen(); }
