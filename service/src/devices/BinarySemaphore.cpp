#include "BinarySemaphore.h"

#include <chrono>

void BinarySemaphore::lock()
{
    std::unique_lock<std::mutex> g(m_mutex);
    m_freed.wait(g, [this] { return !m_taken; });
    m_taken = true;
}

bool BinarySemaphore::lockUnless(const std::function<bool()> &abandon)
{
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
        if (abandon && abandon()) return false;
        if (!m_taken) break;
        m_freed.wait(g);
    }
    m_taken = true;
    return true;
}

void BinarySemaphore::wakeAll()
{
    // Taken and released so a waiter between its test and its wait cannot
    // miss the wake-up.
    {
        std::lock_guard<std::mutex> g(m_mutex);
    }
    m_freed.notify_all();
}

bool BinarySemaphore::tryLockFor(int timeoutMs)
{
    std::unique_lock<std::mutex> g(m_mutex);
    if (!m_freed.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return !m_taken; })) return false;
    m_taken = true;
    return true;
}

void BinarySemaphore::unlock()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_taken = false;
    }
    // All of them: a waiter that has given up must not swallow the wake-up.
    m_freed.notify_all();
}

bool BinarySemaphore::taken() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_taken;
}
