#ifndef ORVANE_BACK_PLAY_CLIENT_H
#define ORVANE_BACK_PLAY_CLIENT_H

// TBackPlayClient: the one backwards player of the process. Each BP_Play
// wakes its thread, which asks the service over HTTP to play backwards
// (/playaction action 5, then /remoteplay), opens the playback WebSocket and
// collects the frames of each window (closed by a header of frame type 4)
// into a list for the decoder. Status 3 is reported whenever a playback
// attempt fails or its stream ends.

#include <cstdint>
#include <mutex>
#include <string>

#include "auto_reset_event.h"
#include "back_play_decoder.h"
#include "back_play_player.h"
#include "back_play_shared.h"
#include "block_socket.h"

namespace orvane {

struct BackPlayRequest {
    uint8_t *out = nullptr;
    std::string http_port, ws_port, dev_id, date, start, end;
    int channel = 0;
    int canvas_width = 0, canvas_height = 0;
    TBackPlayCallBack status = nullptr;
    TBackPlayDecodeCallBack decode = nullptr;
    int user_data = 0;
};

// The request bodies, with device id and channel.
std::string RemotePlayBody(const BackPlayRequest &r);
std::string StartBody(const BackPlayRequest &r);
std::string StreamBody(const BackPlayRequest &r);
std::string StopBody(const BackPlayRequest &r);

// True when reply is a JSON object whose integer member "error" is 0.
bool ReplySucceeded(const std::string &reply);

constexpr size_t kBackPlayInitialBuffer = 512000;

class BackPlayClient {
public:
    explicit BackPlayClient(std::string host);
    BackPlayClient(const BackPlayClient &) = delete;
    BackPlayClient &operator=(const BackPlayClient &) = delete;

    // Starts the client's, the decoder's and the player's threads.
    bool Launch();

    OrvaneHandle handle() const { return shared_.handle(); }
    OrvaneHandle Play(const BackPlayRequest &r);
    void Stop();
    void Control(int type) { shared_.speed.store(NextSpeedFactor(shared_.speed.load(), type)); }

private:
    void Run();
    // One playback attempt; false when it failed before the stream.
    bool Request(const std::string &route, const std::string &body, const std::string &port);
    void Stream(uint64_t session, const BackPlayRequest &r);

    const std::string host_;
    BackPlayShared shared_;
    BackPlayPlayer player_;
    BackPlayDecoder decoder_;

    std::mutex lock_;  // the socket's close at the top of the loop against BP_Stop
    BlockSocket socket_;
    AutoResetEvent wake_;
    std::mutex request_mu_;
    BackPlayRequest request_;
    std::vector<uint8_t> buffer_;
};

}  // namespace orvane

#endif
