#ifndef MIRELO_CONNECT_CANCEL_H
#define MIRELO_CONNECT_CANCEL_H

#include <atomic>
#include <functional>
#include <list>
#include <mutex>

// The cancellation of a request's device work (its connects, a backup),
// handed down to their waits. Each wait registers a hook that ends it (stops the library connect,
// ends the AV login, wakes a condition); Cancel runs the hooks once, and a
// hook registered after it runs at once. A hook runs under the token's lock:
// it must be short, and its registrant must not hold a lock the hook takes
// while registering or unregistering. Cancelled() takes no lock, so a wait's
// condition may ask it under the lock its hook takes.
class ConnectCancel {
public:
    ConnectCancel() = default;
    ConnectCancel(const ConnectCancel &) = delete;
    ConnectCancel &operator=(const ConnectCancel &) = delete;

    void Cancel()
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_cancelled.exchange(true)) return;
        for (auto &h : m_hooks) h();
    }

    bool Cancelled() const { return m_cancelled.load(); }

    // A hook for as long as it lives; a null token is never cancelled.
    class Hook {
    public:
        Hook(ConnectCancel *token, std::function<void()> fn) : m_token(token)
        {
            if (!m_token) return;
            std::lock_guard<std::mutex> g(m_token->m_lock);
            if (m_token->m_cancelled) {
                fn();
                m_token = nullptr;
                return;
            }
            m_it = m_token->m_hooks.insert(m_token->m_hooks.end(), std::move(fn));
        }
        ~Hook()
        {
            if (!m_token) return;
            std::lock_guard<std::mutex> g(m_token->m_lock);
            m_token->m_hooks.erase(m_it);
        }
        Hook(const Hook &) = delete;
        Hook &operator=(const Hook &) = delete;

    private:
        ConnectCancel *m_token;
        std::list<std::function<void()>>::iterator m_it;
    };

private:
    std::mutex m_lock;
    std::atomic<bool> m_cancelled{false};
    std::list<std::function<void()>> m_hooks;
};

inline bool IsCancelled(const ConnectCancel *c) { return c && c->Cancelled(); }

#endif
