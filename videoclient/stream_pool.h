#ifndef ORVANE_STREAM_POOL_H
#define ORVANE_STREAM_POOL_H

// The pool of stream clients. A stream handle is a client's address; a
// client whose stream has ended is handed out again by the next Stream. The
// pool list is read and changed only under the pool lock, and the stream
// exports act on a client under that lock too, so a handle is never used
// after the pool has let its client go.

#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "video_client.h"

namespace orvane {

class StreamPool {
public:
    StreamPool(std::string host, std::string live_port, std::string remote_play_port, StreamCallbacks callbacks);
    StreamPool(const StreamPool &) = delete;
    StreamPool &operator=(const StreamPool &) = delete;

    // Takes a free client (or makes one) and starts its session; 0 when the
    // pool has ended or no thread could be made.
    OrvaneHandle Stream(bool remote_play, int canvas_width, int canvas_height, const char *request, uint8_t *out,
                        uint8_t *audio, uint8_t *cut, int play_mode, int user_data);

    // Runs fn on the client of handle under the pool lock; nothing when the
    // handle is not in the pool or the pool has ended.
    template <typename Fn>
    void With(OrvaneHandle handle, Fn fn)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (ended_) return;
        for (VideoClient *c : clients_)
            if (c->handle() == handle) {
                fn(*c);
                return;
            }
    }

    // Ends every client thread (running sessions included) and waits up to
    // wait_ms for them to be gone; afterwards the pool does nothing.
    void End(int wait_ms);

private:
    const std::string host_, live_port_, remote_play_port_;
    const StreamCallbacks callbacks_;

    std::mutex mu_;  // the pool lock; also the clients' exit gate
    std::vector<VideoClient *> clients_;
    std::vector<pthread_t> threads_;
    bool ended_ = false;
};

}  // namespace orvane

#endif
