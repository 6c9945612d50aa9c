/*
 * Runs a pool of threads whose counts of all workers and idle workers live in a State guarded by
 * one mutex. Each thread holds a shared_ptr to that State, so the State outlives the HttpWorkers
 * object. Start launches the first worker. Each worker calls wait; when it takes a descriptor and
 * no idle worker is left, it reserves a slot and launches another worker before serving. Counts
 * are raised before a thread is created and rolled back if creation throws.
 */
#include "HttpWorkers.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

struct HttpWorkers::State {
    const int maxWorkers;
    const int keepIdle;
    const Wait wait;
    const Serve serve;
    mutable std::mutex lock;
    // Threads running or reserved, busy or idle; never above maxWorkers except through Start.
    int workers = 0;
    int idle = 0;  // waiting for a connection, or about to
    bool stopping = false;

    State(int max, int keep, Wait w, Serve s) : maxWorkers(max), keepIdle(keep), wait(std::move(w)), serve(std::move(s))
    {
    }
};

namespace {

bool startWorker(const std::shared_ptr<HttpWorkers::State> &s);

void workerLoop(std::shared_ptr<HttpWorkers::State> s)
{
    pthread_setname_np(pthread_self(), "http-worker");
    for (;;) {
        // Wait runs outside the lock so that many workers can block in it at once.
        int fd = s->wait();
        bool another = false;
        {
            std::lock_guard<std::mutex> l(s->lock);
            // The worker counted itself idle while waiting, so both counts drop; a descriptor
            // taken after Stop is closed unserved.
            if (s->stopping || fd == HttpWorkers::kStopped) {
                --s->idle;
                --s->workers;
                if (fd >= 0) close(fd);
                return;
            }
            if (fd < 0) {
                // Idle a whole wait: one too many ends.
                if (s->idle > s->keepIdle) {
                    --s->idle;
                    --s->workers;
                    return;
                }
                continue;
            }
            --s->idle;
            // The next connection must find someone waiting for it.
            if (s->idle == 0 && s->workers < s->maxWorkers) {
                ++s->workers;
                ++s->idle;
                another = true;
            }
        }
        if (another && !startWorker(s)) {
            std::lock_guard<std::mutex> l(s->lock);
            --s->workers;
            --s->idle;
        }
        // Serve runs without the lock; afterwards the worker counts itself idle again and returns
        // to waiting.
        s->serve(fd);
        std::lock_guard<std::mutex> l(s->lock);
        ++s->idle;
    }
}

bool startWorker(const std::shared_ptr<HttpWorkers::State> &s)
{
    try {
        std::thread(workerLoop, s).detach();
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

}  // namespace

HttpWorkers::HttpWorkers(int maxWorkers, int keepIdle, Wait wait, Serve serve)
    : m_state(std::make_shared<State>(maxWorkers, keepIdle, std::move(wait), std::move(serve)))
{
}

HttpWorkers::~HttpWorkers() { Stop(); }

bool HttpWorkers::Start()
{
    {
        std::lock_guard<std::mutex> l(m_state->lock);
        // Start returns true with no new thread if a worker already runs, and false after Stop
        // when none is left.
        if (m_state->stopping || m_state->workers > 0) return m_state->workers > 0;
        ++m_state->workers;
        ++m_state->idle;
    }
    if (startWorker(m_state)) return true;
    std::lock_guard<std::mutex> l(m_state->lock);
    --m_state->workers;
    --m_state->idle;
    return false;
}

void HttpWorkers::Stop()
{
    std::lock_guard<std::mutex> l(m_state->lock);
    // Only sets the flag; each worker notices it when its wait returns.
    m_state->stopping = true;
}

int HttpWorkers::Workers() const
{
    std::lock_guard<std::mutex> l(m_state->lock);
    return m_state->workers;
}

int HttpWorkers::Idle() const
{
    std::lock_guard<std::mutex> l(m_state->lock);
    return m_state->idle;
}
