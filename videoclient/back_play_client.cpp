#include "back_play_client.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "http_post.h"
#include "live_header.h"
#include "worker_thread.h"
#include "ws_client.h"
#include "ws_frame.h"

namespace orvane {

namespace {

// Payloads of the service carry no more than this; the wait for the next
// header has no limit of its own (the service may be between windows), so
// it is cut into rounds that a stop wakes at once.
constexpr int kHeaderWaitRoundMs = 60000;

const char kNoConnectionKeys[] =
    ",\"user\":\"\",\"pwd\":\"\",\"address\":\"\",\"address_type\":0,\"port\":0,\"dev_type\":0";

std::string Format(const char *fmt, const std::string &dev_id, int channel)
{
    const int n = std::snprintf(nullptr, 0, fmt, dev_id.c_str(), channel);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    std::snprintf(&s[0], s.size() + 1, fmt, dev_id.c_str(), channel);
    return s;
}

bool IsVideoPayload(const std::vector<uint8_t> &b, size_t n)
{
    return n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

}  // namespace

std::string RemotePlayBody(const BackPlayRequest &r)
{
    // The route requires the device's connection keys, which the plug-in is
    // never given: they go empty, and the service plays on the playback
    // client that the host's record search (mode 1) made for this device and
    // channel, with the connection that search gave it.
    return Format("{\"dev_id\":\"%s\",\"channel\":[\"%d\"],", r.dev_id, r.channel) + "\"date\":\"" + r.date +
           "\",\"start\":\"" + r.start + "\",\"end\":\"" + r.end + "\",\"mode\":1" + kNoConnectionKeys + "}:";
}

std::string StartBody(const BackPlayRequest &r)
{
    return Format("{\"dev_id\":\"%s\",\"channel\":[\"%d\"],\"action\":5,\"speed\":2,\"mode\":1}", r.dev_id, r.channel);
}

std::string StreamBody(const BackPlayRequest &r)
{
    return Format("{\"dev_id\": \"%s\", \"channel\": \"%d\", \"mode\":1}", r.dev_id, r.channel);
}

std::string StopBody(const BackPlayRequest &r)
{
    return Format("{\"dev_id\":\"%s\",\"channel\":[\"%d\"],\"action\":2,\"speed\":2, \"mode\":1}", r.dev_id, r.channel);
}

bool ReplySucceeded(const std::string &reply)
{
    cJSON *root = cJSON_ParseWithLength(reply.data(), reply.size());
    const cJSON *error = cJSON_GetObjectItem(root, "error");
    const bool ok = cJSON_IsNumber(error) && error->valuedouble == 0;
    cJSON_Delete(root);
    return ok;
}

BackPlayClient::BackPlayClient(std::string host)
    : host_(std::move(host)), shared_(reinterpret_cast<OrvaneHandle>(this)), player_(shared_),
      decoder_(shared_, player_), buffer_(kBackPlayInitialBuffer)
{
}

bool BackPlayClient::Launch()
{
    return player_.Launch() && decoder_.Launch() && StartDetachedThread([this] { Run(); });
}

OrvaneHandle BackPlayClient::Play(const BackPlayRequest &r)
{
    {
        std::lock_guard<std::mutex> lock(request_mu_);
        request_ = r;
    }
    shared_.Publish(r.out, r.canvas_width, r.canvas_height, r.status, r.decode, r.user_data);
    shared_.speed.store(1.0);
    socket_.ClearCancel();
    wake_.Set();
    return handle();
}

void BackPlayClient::Stop()
{
    BackPlayRequest r;
    {
        std::lock_guard<std::mutex> lock(lock_);
        socket_.Cancel();
        shared_.StopCurrent();
        decoder_.Wake();
        player_.Wake();
    }
    {
        std::lock_guard<std::mutex> lock(request_mu_);
        r = request_;
    }
    if (r.http_port.empty()) return;  // nothing was ever played
    // The client's socket belongs to its thread: the stop goes over one of its own.
    BlockSocket sock;
    std::string reply;
    HttpPost(sock, host_, r.http_port, "playaction", StopBody(r), reply);
}

bool BackPlayClient::Request(const std::string &route, const std::string &body, const std::string &port)
{
    std::string reply;
    if (HttpPost(socket_, host_, port, route, body, reply) != 0) return false;
    if (TrimControl(reply).empty()) return false;
    return ReplySucceeded(reply);
}

void BackPlayClient::Run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            socket_.CloseSocket();
            socket_.ResetLastError();
        }
        wake_.Wait();
        const uint64_t session = shared_.NewSession();
        BackPlayRequest r;
        {
            std::lock_guard<std::mutex> lock(request_mu_);
            r = request_;
        }
        if (!Request("playaction", StartBody(r), r.http_port) || shared_.Stopped(session) ||
            !Request("remoteplay", RemotePlayBody(r), r.http_port) || shared_.Stopped(session)) {
            shared_.ReportStatus(ORVANE_BP_ERROR);
            continue;
        }
        Stream(session, r);
        shared_.ReportStatus(ORVANE_BP_ERROR);
    }
}

void BackPlayClient::Stream(uint64_t session, const BackPlayRequest &r)
{
    socket_.Connect(host_, r.ws_port);
    if (socket_.LastError() != 0 || WebSocketHandshake(socket_, kRemotePlayRoute, kBackPlayLineTimeoutMs) != 0) {
        return;
    }
    if (WriteSoup(socket_, StreamBody(r), nullptr, 0) != 0) shared_.ReportStatus(ORVANE_BP_ERROR);

    auto stopped = [&] { return shared_.Stopped(session); };
    int64_t index = 0;
    WindowList current;
    current.session = session;
    LiveHeader last;  // the header the next payload belongs to
    while (!stopped()) {
        if (!socket_.CanRead(kHeaderWaitRoundMs)) {
            if (socket_.LastError() != 0) break;
            continue;
        }
        uint64_t length = 0;
        uint8_t opcode = 0;
        if (ReadWebSocketHead(socket_, length, opcode) != 0) break;
        if (opcode != kWsText && opcode != kWsBinary && opcode != 4) break;
        if (length == 0) continue;
        if (buffer_.size() < length) buffer_.resize(size_t(length));
        if (ReadExact(socket_, buffer_.data(), size_t(length)) != 0) break;

        if (opcode == kWsText) {
            LiveHeader h;
            if (!ParseLiveHeader(buffer_.data(), size_t(length), h) || !h.has_ticket) break;
            // A non-key header keeps the picture size and codec of the last key frame.
            if (h.frametype != kFrameKey) {
                h.width = last.width;
                h.height = last.height;
                h.enc = last.enc;
            }
            last = h;
            if (h.frametype == kFrameEnd && !current.frames.empty()) {
                if (!decoder_.Put(std::move(current), stopped)) break;
                current = WindowList();
                current.session = session;
            }
        } else if (opcode == kWsBinary) {
            // Only what its header calls video, in its elementary form, is kept.
            const bool video = last.frametype == kFrameKey || last.frametype == kFrameVideo;
            if (video && IsVideoPayload(buffer_, size_t(length))) {
                PlayBuf f;
                f.data.assign(buffer_.begin(), buffer_.begin() + ptrdiff_t(length));
                f.frame_type = last.frametype;
                f.width = last.width;
                f.height = last.height;
                f.codec = BackPlayCodecFor(last.enc);
                f.ticket = last.ticket;
                f.index = index++;
                current.frames.push_back(std::move(f));
            }
            last.frametype = -1;
        }
    }
}

}  // namespace orvane
