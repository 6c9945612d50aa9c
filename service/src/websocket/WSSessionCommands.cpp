// JSON commands ("Auth", "Live", "VoP2P") and attach requests of a WSSession.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "CLog.h"
#include "MediaMessages.h"
#include "P2PSDKDevice.h"
#include "SecretMask.h"
#include "WSSession.h"
#include "cjson/cJSON.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Owns the parsed tree, so every return path frees it through cJSON_Delete; a null pointer means
// the text was not valid JSON.
JsonPtr parseJson(const char *text) { return JsonPtr(cJSON_Parse(text), &cJSON_Delete); }

// Gives the member's text only when it exists and is a JSON string; a number or a missing member
// gives null, which callers treat as absent.
const char *stringMember(const cJSON *obj, const char *name)
{
    const cJSON *it = cJSON_GetObjectItem(obj, name);
    return cJSON_IsString(it) ? it->valuestring : nullptr;
}

// Returns the item itself, not its value, so a caller can test for presence and then read
// valueint.
const cJSON *numberMember(const cJSON *obj, const char *name)
{
    const cJSON *it = cJSON_GetObjectItem(obj, name);
    return cJSON_IsNumber(it) ? it : nullptr;
}

// A channel text holds a decimal number and nothing else.
bool parseChannel(const char *text, int *channel)
{
    // Null or empty text is refused first, because strtol would take "" as 0 with end at the
    // terminating NUL and pass the check below.
    if (!text || !*text) return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // errno catches values past long, *end rejects trailing text ("12x" stops at 'x'), and the
    // bounds keep the value in int with room for the channel - 1 that /stream attaches take. "12"
    // gives 12.
    if (errno != 0 || *end != '\0' || v < INT_MIN + 1 || v > INT_MAX) return false;
    *channel = (int)v;
    return true;
}

// Only a substring test ahead of parsing: a key found anywhere, even inside a value, passes, so
// the member checks after the parse still decide.
bool hasKeys(const char *text, std::initializer_list<const char *> keys)
{
    for (const char *k : keys) {
        if (!strstr(text, k)) return false;
    }
    return true;
}

}  // namespace

// The length is unused because the receive loop NUL-terminates every payload. Only the root's
// first member names the command, and its value must be an object of arguments:
// {"Auth":{"usr":"a","pwd":"b"}} goes to do_WSAuth. Each outcome returns 0, so a bad command never
// closes the connection.
int WSSession::do_WSCommand(const uint8_t *data, size_t)
{
    JsonPtr root = parseJson((const char *)data);
    if (!root || !cJSON_IsObject(root.get()) || !root->child || !root->child->string) return 0;
    const cJSON *first = root->child;
    if (!cJSON_IsObject(first)) return 0;
    const char *name = first->string;
    // Auth is accepted on /live and /voice alike; the other commands only on their own path.
    if (strcmp(name, "Auth") == 0) return do_WSAuth(first);
    if (m_pathKind == WS_STYPE_LIVE && strcmp(name, "Live") == 0) return do_WS_AttachDetachStream(first);
    if (m_pathKind == WS_STYPE_VOICE && strcmp(name, "VoP2P") == 0) return do_WSVoP2P(first);
    return 0;
}

int WSSession::do_WSAuth(const cJSON *args)
{
    const char *user = stringMember(args, "usr");
    const char *password = stringMember(args, "pwd");
    // Without both credentials the earlier result stays, so a session that never logged in keeps
    // -1.
    if (user && password) m_authResult = m_device->OnAuth(m_device->m_context, user, password);
    // The ticket is the current time in seconds; the VoP2P answer repeats it.
    m_ticket = (long)time(nullptr);
    std::string answer = renderAuthAnswer(user ? user : "", m_ticket, m_authResult == 0);
    if (safeSendFrame(answer.data(), answer.size(), WS_TEXT_FRAME) != 0) CMS_LOG_ERROR("do_WSAuthResponse Err:send");
    return 0;
}

int WSSession::do_WS_AttachDetachStream(const cJSON *args)
{
    // Commands before a successful Auth are dropped without an answer.
    if (m_authResult != 0) {
        CMS_LOG_ERROR("Attach/Detach Stream Not Authed!");
        return 0;
    }
    const char *cmd = stringMember(args, "cmd");
    const cJSON *channel = numberMember(args, "chNo");
    const cJSON *stream = numberMember(args, "streamNo");
    // The ticket only has to be present; its value is never compared.
    if (!cmd || !cJSON_GetObjectItem(args, "ticket") || !channel || !stream) return 0;
    if (strcmp(cmd, "open") == 0) {
        // A second open while a stream is attached is ignored and the first stream stays.
        if (m_stream) {
            CMS_LOG_ERROR("AttachStream Err:already?!");
            return 0;
        }
        m_stream = m_device->OnAttachStream(m_device->m_context, channel->valueint, stream->valueint);
        return 0;
    }
    // Any cmd other than "open" detaches and stops the session, so "close" and a misspelt command
    // both end it.
    if (m_stream) {
        m_device->OnDetachStream(m_stream);
        m_stream = nullptr;
    }
    Stop();
    return 0;
}

int WSSession::do_WSVoP2P(const cJSON *args)
{
    if (m_authResult != 0) {
        CMS_LOG_ERROR("VoP2P Not Authed!");
        return 0;
    }
    const char *cmd = stringMember(args, "cmd");
    if (!cmd) {
        CMS_LOG_ERROR("VoP2P err:invalid json!");
        return 0;
    }
    if (strcmp(cmd, "call") == 0) {
        const cJSON *talkChannel = numberMember(args, "talkChn");
        if (!talkChannel || !cJSON_GetObjectItem(args, "ticket")) return 0;
        int status = 0;
        // One talk handle per session: a second call is answered with status -1 and the first call
        // keeps running.
        if (!m_talk)
            m_talk = m_device->OnVoP2PCall(m_device->m_context, this, talkChannel->valueint, &status);
        else
            status = -1;
        std::string answer = renderVoP2PAnswer(m_ticket, status);
        CMS_LOG_INFO("VoP2P answer:%s", answer.c_str());
        if (safeSendFrame(answer.data(), answer.size(), WS_TEXT_FRAME) != 0) CMS_LOG_ERROR("WSVoP2P err:send!");
    } else if (strcmp(cmd, "hangup") == 0) {
        // A hangup with no talk open changes nothing and the session goes on.
        if (m_talk) {
            m_device->OnVoP2PHangup(m_talk);
            m_talk = nullptr;
            Stop();
        }
    } else if (strcmp(cmd, "data") == 0) {
        do_WSVoP2PParseTalkHdr(args);
    }
    return 0;
}

int WSSession::do_WSVoP2PParseTalkHdr(const cJSON *args)
{
    if (parseTalkFrameHead(args, &m_talkHead) != 0) {
        CMS_LOG_ERROR("do_WSVoP2PParseTalkHdr err:invalid json!");
        return -1;
    }
    return 0;
}

// A new attach replaces the stream handle without detaching the old one: the
// playback device releases its channel's current reader on a detach, which
// after a re-attach is the new stream's.
void WSSession::replaceStream(void *stream) { m_stream = stream; }

int WSSession::do_WSAttachRequest(const char *text)
{
    bool keys = false;
    switch (m_pathKind) {
    // Each path has its own required keys; when they are missing, root stays null and the -1 below
    // ends the session after its queued answers are flushed.
    case WS_STYPE_STREAM: keys = hasKeys(text, {"dev_id", "channel"}); break;
    case WS_STYPE_LPLAY: keys = hasKeys(text, {"win", "date", "start", "end"}); break;
    case WS_STYPE_RPLAY: keys = hasKeys(text, {"dev_id", "channel", "mode"}); break;
    case WS_STYPE_MSGSOCKET: keys = hasKeys(text, {"msgsocket"}); break;
    default: return 0;
    }
    JsonPtr root = keys ? parseJson(text) : JsonPtr(nullptr, &cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) {
        CMS_LOG_ERROR("Json Error!");
        return -1;
    }
    const cJSON *obj = root.get();

    if (m_pathKind == WS_STYPE_STREAM || m_pathKind == WS_STYPE_RPLAY) {
        const char *devId = stringMember(obj, "dev_id");
        int channel = 0;
        const cJSON *mode = numberMember(obj, "mode");
        // Here the channel is a decimal string, unlike the numeric chNo of /live, and mode is
        // required for /remoteplay only.
        if (!devId || !parseChannel(stringMember(obj, "channel"), &channel) ||
            (m_pathKind == WS_STYPE_RPLAY && !mode)) {
            CMS_LOG_ERROR("Json Error!");
            return -1;
        }
        // devId points into root, which is freed when this function returns.
        StreamAttachContext ctx{STREAM_ATTACH_LIVE, (void *)devId, this, nullptr};
        if (m_pathKind == WS_STYPE_STREAM) {
            const std::string logged = maskJsonForLog(text, strlen(text));
            CMS_LOG_INFO("************WS_STYPE_STREAM:%s;", logged.c_str());
            CMS_LOG_INFO("json:%s", logged.c_str());
            // The request counts channels from 1 and the device from 0: "1" attaches channel 0.
            // Each attach takes the next counter value as its stream argument.
            replaceStream(m_device->OnAttachStream(&ctx, channel - 1, g_liveAttachCount.fetch_add(1)));
        } else {
            CMS_LOG_INFO("************WS_STYPE_RPLAY:%s;", maskJsonForLog(text, strlen(text)).c_str());
            ctx.kind = STREAM_ATTACH_REMOTEPLAY;
            replaceStream(m_device->OnAttachStream(&ctx, channel, mode->valueint));
        }
        return 0;
    }
    if (m_pathKind == WS_STYPE_LPLAY) {
        const cJSON *win = numberMember(obj, "win");
        const char *date = stringMember(obj, "date");
        const char *start = stringMember(obj, "start");
        const char *end = stringMember(obj, "end");
        if (!win || !date || !start || !end) {
            CMS_LOG_ERROR("Json Error!");
            return -1;
        }
        // These strings also point into root and are freed on return.
        StreamAttachContext ctx{STREAM_ATTACH_LOCALPLAY, (void *)date, (void *)start, (void *)end};
        replaceStream(m_device->OnAttachStream(&ctx, win->valueint, 0));
        return 0;
    }
    CMS_LOG_INFO("************WS_STYPE_STREAM:%s;", maskJsonForLog(text, strlen(text)).c_str());
    // The returned handle is not kept; Release reports the end of a /msgsocket session through
    // OnSessionEnd instead.
    m_device->OnAttachStream(this, kMsgSocketAttach, kMsgSocketAttach);
    return 0;
}
