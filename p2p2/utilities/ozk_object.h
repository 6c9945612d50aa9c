#ifndef OZK_OBJECT_H
#define OZK_OBJECT_H

// Reference-counted objects with a table of operations (the connection
// manager and its connections), and the small memory and time helpers.

#include <stdint.h>

#include <atomic>

struct TObject;
typedef void (*TObjectDestroyFn)(TObject *object);

// Base of every reference-counted object; the first member of the object.
struct TObject {
    const void *methods;  // the object's operation table
    std::atomic<int32_t> refcount;
    TObjectDestroyFn destroy;
};

void TObject_init(TObject *object, const void *methods, TObjectDestroyFn destroy);
// Adds one reference; 0.
int TObject_incRef(TObject *object);
// Takes one reference and destroys the object with the last; 0.
int TObject_decRef(TObject *object);
// Adds a reference only while the object still has one; false otherwise.
bool TObject_tryIncRef(TObject *object);

// 0, or -58 when the memory cannot be had. The block is zeroed.
int ozk_mem_alloc(int size, void **out);
// Frees *p and clears it.
void ozk_mem_free(void **p);
// Time of day in microseconds; 0, or the system error number.
int ozk_get_current_time(uint64_t *out);
// Monotonic milliseconds (64 bits): time-outs and intervals run on it.
uint64_t ozk_monotonic_ms(void);

#endif
