/*
 * Sets and compares session random IDs: kind 1 keeps only the low 16 bits of value, and IDs of
 * different or unknown kinds never compare equal.
 */
#include "zolt_random_id.h"

void RandomIDValueUpdate(ZoltRandomID *id, uint32_t kind, uint32_t a, uint32_t b)
{
    if (!id) return;
    if (kind == 0) {
        id->value = a;
        id->value2 = b;
    } else if (kind == 1) {
        id->value = a & 0xFFFFu;
        id->value2 = 0;
    }
    id->kind = kind;
}

int RandomIDCompare(const ZoltRandomID *x, const ZoltRandomID *y)
{
    if (!x || !y || x->kind != y->kind) return 0;
    if (x->kind == 0) return x->value == y->value && x->value2 == y->value2;
    if (x->kind == 1) return x->value == y->value;
    return 0;
}
