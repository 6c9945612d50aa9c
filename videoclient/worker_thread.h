#ifndef ORVANE_WORKER_THREAD_H
#define ORVANE_WORKER_THREAD_H

// Threads of the plug-in's stream clients: started at once with a stack of
// their own size, detached or joinable.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace orvane {

constexpr size_t kClientStackSize = 4u << 20;

// Starts body on a new detached thread; false when no thread could be made.
// Whatever body throws ends the thread quietly, never the host process.
bool StartDetachedThread(std::function<void()> body, size_t stack_size = kClientStackSize);

// The same, joinable: *thread receives the handle for pthread_join.
bool StartJoinableThread(pthread_t *thread, std::function<void()> body, size_t stack_size = kClientStackSize);

}  // namespace orvane

#endif
