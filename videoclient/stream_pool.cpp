#include "stream_pool.h"

#include <errno.h>
#include <time.h>

#include <utility>

#include "ws_client.h"

namespace orvane {

StreamPool::StreamPool(std::string host, std::string live_port, std::string remote_play_port, StreamCallbacks callbacks)
    : host_(std::move(host)), live_port_(std::move(live_port)), remote_play_port_(std::move(remote_play_port)),
      callbacks_(callbacks)
{
}

OrvaneHandle StreamPool::Stream(bool remote_play, int canvas_width, int canvas_height, const char *request,
                                uint8_t *out, uint8_t *audio, uint8_t *cut, int play_mode, int user_data)
{
    VideoClient *client = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (ended_) return 0;
        for (VideoClient *c : clients_)
            if (c->TryClaim()) {
                client = c;
                break;
            }
        if (!client) {
            client = new VideoClient(host_, callbacks_, &mu_);
            client->TryClaim();
            pthread_t thread;
            if (!client->Launch(&thread)) {
                delete client;
                return 0;
            }
            clients_.push_back(client);
            threads_.push_back(thread);
        }
        StreamStart s;
        s.port = remote_play ? remote_play_port_ : live_port_;
        s.route = remote_play ? kRemotePlayRoute : kLiveRoute;
        s.request = request ? request : "";
        s.canvas_width = canvas_width;
        s.canvas_height = canvas_height;
        s.out = out;
        s.audio = audio;
        s.cut = cut;
        s.play_mode = play_mode;
        s.user_data = user_data;
        // Started under the pool lock: an End racing with this call either
        // comes first (and nothing is started) or ends this session too.
        client->Start(s);
    }
    return client->handle();
}

void StreamPool::End(int wait_ms)
{
    std::vector<pthread_t> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (ended_) return;
        ended_ = true;
        // A session in progress is ended as well: after this call the host
        // can no longer stop it, and its buffers may be gone.
        for (VideoClient *c : clients_) c->Terminate();
        clients_.clear();
        threads.swap(threads_);
    }
    // Each thread frees its client; wait for them, unless called from one
    // of them (a callback), which cannot wait for itself.
    const pthread_t self = pthread_self();
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += wait_ms / 1000;
    deadline.tv_nsec += long(wait_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (pthread_t t : threads) {
        if (pthread_equal(t, self) || pthread_clockjoin_np(t, nullptr, CLOCK_MONOTONIC, &deadline) != 0)
            pthread_detach(t);
    }
}

}  // namespace orvane
