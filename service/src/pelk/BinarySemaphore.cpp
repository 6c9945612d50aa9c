/*
 * A lock that any thread may give back, not only the one that took it: a taken flag under a mutex,
 * with a condition variable waking one waiter each time the flag clears.
 */
#include "BinarySemaphore.h"

#include <chrono>

void BinarySemaphore::lock()
{
    std::unique_lock<std::mutex> g(m_mutex);
    m_freed.wait(g, [this] { return !m_taken; });
    m_taken = true;
}

bool BinarySemaphore::tryLockFor(int timeoutMs)
{
    std::unique_lock<std::mutex> g(m_mutex);
    if (!m_freed.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return !m_taken; }))
        return false;
    m_taken = true;
    return true;
}

void BinarySemaphore::unlock()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_taken = false;
    }
    // The notify comes after the mutex is dropped, so the woken waiter can take the mutex at once.
    m_freed.notify_one();
}

bool BinarySemaphore::taken() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_taken;
}
