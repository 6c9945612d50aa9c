#ifndef MIRELO_HTTP_WORKERS_H
#define MIRELO_HTTP_WORKERS_H

// The threads that take and serve the control server's connections. Each
// idle worker waits for the next connection itself (a blocking accept, so
// the kernel wakes one of them and nothing is handed from thread to
// thread); the worker that takes one starts another when no idle worker is
// left, up to the limit, so a route that blocks its connection for minutes
// (a device connect, a backup) never holds up the next connection. Threads
// are kept between connections; idle ones beyond keepIdle end when their
// wait times out.
//
// The pool's state outlives its owner: Stop() lets idle workers end at their
// next wake and busy ones after their connection, without waiting for them.

#include <functional>
#include <memory>

class HttpWorkers {
public:
    static constexpr int kStopped = -2;
    static constexpr int kTimedOut = -1;
    // Blocks until the next connection: its descriptor, kTimedOut, or
    // kStopped. Runs on many workers at once.
    using Wait = std::function<int()>;
    // Serves one connection and closes it.
    using Serve = std::function<void(int fd)>;

    HttpWorkers(int maxWorkers, int keepIdle, Wait wait, Serve serve);
    ~HttpWorkers();  // Stop()
    HttpWorkers(const HttpWorkers &) = delete;
    HttpWorkers &operator=(const HttpWorkers &) = delete;

    // Starts the first worker; false when it cannot be started.
    bool Start();
    // No connection is taken any more; the caller also ends the waits (a
    // connection taken meanwhile is closed unserved).
    void Stop();

    int Workers() const;  // running, busy or idle
    int Idle() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

#endif
