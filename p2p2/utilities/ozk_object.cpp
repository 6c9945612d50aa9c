/*
 * Intrusive atomic reference counting for TObject, plus a zeroing allocator and wall-clock and
 * monotonic time readers.
 */
#include "ozk_object.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

void TObject_init(TObject *object, const void *methods, TObjectDestroyFn destroy)
{
    object->methods = methods;
    object->refcount.store(1);
    object->destroy = destroy;
}

int TObject_incRef(TObject *object)
{
    if (object) object->refcount.fetch_add(1);
    return 0;
}

int TObject_decRef(TObject *object)
{
    // fetch_sub returns the old count, so 1 means this call dropped the last reference; without a
    // destroy function the object is simply left at zero.
    if (object && object->refcount.fetch_sub(1) == 1 && object->destroy) object->destroy(object);
    return 0;
}

bool TObject_tryIncRef(TObject *object)
{
    if (!object) return false;
    int32_t n = object->refcount.load();
    // On failure compare_exchange_weak reloads n, so the loop checks it again; once the count has
    // reached zero it is never raised.
    while (n > 0)
        if (object->refcount.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

int ozk_mem_alloc(int size, void **out)
{
    if (!out || size < 0) return -58;
    *out = calloc(1, size > 0 ? (size_t)size : 1);
    return *out ? 0 : -58;
}

void ozk_mem_free(void **p)
{
    if (!p) return;
    free(*p);
    *p = nullptr;
}

int ozk_get_current_time(uint64_t *out)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return errno;
    if (out) *out = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
    return 0;
}

uint64_t ozk_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
