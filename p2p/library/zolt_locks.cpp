#include "zolt_locks.h"

#include "zolt_layers.h"

pthread_mutex_t gSessionLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t gDeviceInfoLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t gServerListLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t gMasterStatusLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t gConnectLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t gKeyedConnectLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t gThreadCountLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t gTryPortLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t gLanSearchTaskLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t gDeviceSearchLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {
// The dispatcher entries are exported and work before an initialisation, so
// the library attaches to its lower layers when it is loaded. (Here, beside
// the lock every part of the library uses, so that no link leaves it out.)
__attribute__((constructor)) void attachAtLoad() { zolt_AttachLayers(); }
}  // namespace
