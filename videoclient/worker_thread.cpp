/*
 * Runs a body on a new pthread with a chosen stack size. Start moves the body into a
 * heap-allocated std::function and passes it to pthread_create. Run owns it on the new thread,
 * calls it, swallows any exception and frees it. The detached and joinable entry points differ
 * only in the detach state and in whether the handle is returned.
 */
#include "worker_thread.h"

#include <memory>

namespace orvane {

namespace {

void *Run(void *arg)
{
    // Taking ownership first frees the body even when it throws.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(arg));
    try {
        (*body)();
    } catch (...) {
        // No exception leaves a thread of the plug-in.
    }
    return nullptr;
}

bool Start(pthread_t *out, bool detached, std::function<void()> body, size_t stack_size)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // The stack size's result is not checked, so a size the system refuses leaves the default
    // stack.
    pthread_attr_setstacksize(&attr, stack_size);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto *arg = new std::function<void()>(std::move(body));
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, Run, arg);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // The thread never ran, so the body is still owned here and must be freed.
        delete arg;
        return false;
    }
    if (out) *out = thread;
    return true;
}

}  // namespace

bool StartDetachedThread(std::function<void()> body, size_t stack_size)
{
    return Start(nullptr, true, std::move(body), stack_size);
}

bool StartJoinableThread(pthread_t *thread, std::function<void()> body, size_t stack_size)
{
    if (!thread) return false;
    return Start(thread, false, std::move(body), stack_size);
}

}  // namespace orvane
