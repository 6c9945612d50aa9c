#ifndef MIRELO_MEDIA_MESSAGES_H
#define MIRELO_MEDIA_MESSAGES_H

#include <cstddef>
#include <string>

#include "P2PFrameHead.h"

struct cJSON;

// Texts that the WebSocket sessions send, built apart from the sockets.

// Capacity of the per-frame JSON header; a longer rendering is cut at
// kFrameHeadJsonSize - 1 characters.
constexpr size_t kFrameHeadJsonSize = 512;

// Renders the JSON header of one media frame into buf (NUL-terminated, cut to
// size - 1) and answers the length written, or -1 for a null or empty buffer.
int renderFrameHeadJson(char *buf, size_t size, const P2PFrameHead &head);

// The reply to "Auth": the user name (escaped for JSON), the ticket and
// "success" for an accepted login, else "failed".
std::string renderAuthAnswer(const char *user, long ticket, bool accepted);

// The reply to a "VoP2P" "call": status 0 answers "ok", -1 "busy", any other
// status "failed".
std::string renderVoP2PAnswer(long ticket, int status);

// A backup-progress event in cJSON's formatted print: "msgtype"
// "backup_progress" and "msg" with "index" (the backup's record id) and
// "progress" (0 to 100).
std::string renderBackupProgress(int index, int progress);

// Text with '"', '\\' and control characters escaped for a JSON string.
std::string jsonEscape(const char *text);

// Fills a talk frame head from a "VoP2P" "data" object: "headtype",
// "frametype", "framesize" and "av" with "enc", "samplerate", "smaplewidth",
// "channels" and "compress". Answers 0, or -1 (head untouched) when a member is
// missing or has the wrong type.
int parseTalkFrameHead(const cJSON *obj, P2PFrameHead *head);

#endif
