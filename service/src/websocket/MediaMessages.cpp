/*
 * Builds the JSON texts the WebSocket sessions send and parses the talk frame head they receive.
 * The fixed-layout replies (frame head, Auth, VoP2P) are printf templates, and any caller text
 * goes through jsonEscape before it is spliced in. The backup-progress event is built as a cJSON
 * tree and printed. parseTalkFrameHead checks the type of every member before it writes anything,
 * so a failed parse leaves the head as it was.
 */
#include "MediaMessages.h"

#include <cstdio>
#include <cstring>

#include "cjson/cJSON.h"

namespace {

// Conversions in order: ticket (unsigned long long), frame type, frame size, escaped codec, rate,
// width, height. renderFrameHeadJson passes its arguments in exactly this order, so adding a field
// means changing both places.
const char kFrameHeadTemplate[] = "{\"Live\":{\n"
                                  "      \"cmd\" : \"data\",\n"
                                  "      \"ticket\" : %llu,    \"frameHead\" : {\n"
                                  "        \"version\" : \"0.1\",\n"
                                  "        \"headtype\" : 0,\n"
                                  "        \"frametype\" : %d,\n"
                                  "        \"framesize\" : %u,\n"
                                  "        \"av\" :{\n"
                                  "                \"enc\" : \"%s\",\n"
                                  "                \"fps\" : %d,\n"
                                  "                \"width\" : %d,\n"
                                  "                \"height\" : %d\n"
                                  "            },\n"
                                  "        \"recchn\" : 0,\n"
                                  "        \"rectype\" : 0,\n"
                                  "        \"quality\" : 0\n"
                                  "    }\n"
                                  "}\n"
                                  "}";

// Conversions: the escaped user, the ticket as long, then the result word.
const char kAuthTemplate[] = "{\n"
                             "    \"Auth\" : {\n"
                             "      \"usr\" : \"%s\",\n"
                             "      \"ticket\" : %ld,\n"
                             "      \"error\" : \"%s\"\n"
                             "    }\n"
                             "}";

const char kVoP2POkTemplate[] = "{\n"
                                "  \"VoP2P\" : {\n"
                                "    \"cmd\" : \"answer\",\n"
                                "    \"ticket\" : %ld,\n"
                                "    \"status\" : \"ok\"\n"
                                "  }\n"
                                "}";

// The status word is chosen by renderVoP2PAnswer: "busy" for -1, else "failed".
const char kVoP2PStatusTemplate[] = "{\n"
                                    "  \"VoP2P\" : {\n"
                                    "    \"cmd\" : \"answer\",\n"
                                    "    \"ticket\" : %ld,\n"
                                    "    \"status\" : \"%s\"\n"
                                    "  }\n"
                                    "}";

// The Auth answer was formatted into a buffer of this size.
constexpr size_t kAnswerBufferSize = 8192;

// Answers the member only when it exists and is a number. Callers can then test one pointer for
// both a missing member and a wrong type.
const cJSON *numberItem(const cJSON *obj, const char *name)
{
    const cJSON *it = cJSON_GetObjectItem(obj, name);
    return cJSON_IsNumber(it) ? it : nullptr;
}

}  // namespace

std::string jsonEscape(const char *text)
{
    std::string out;
    if (!text) return out;
    // Walks the bytes as unsigned, so bytes of 0x80 and above (for example UTF-8 sequences) are
    // copied unchanged rather than taken as negative control characters.
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                char u[8];
                snprintf(u, sizeof u, "\\u%04x", *p);
                out += u;
            } else {
                out += (char)*p;
            }
        }
    }
    return out;
}

int renderFrameHeadJson(char *buf, size_t size, const P2PFrameHead &head)
{
    if (!buf || size == 0) return -1;
    // codec holds 8 bytes and this copy holds 9 zeroed ones, so a codec filled to all 8 characters
    // still ends in a NUL before it is escaped.
    char codec[sizeof head.codec + 1] = {};
    memcpy(codec, head.codec, sizeof head.codec);  // terminated even if the head is not
    std::string enc = jsonEscape(codec);
    int n = snprintf(buf, size, kFrameHeadTemplate, (unsigned long long)head.timeStamp, (int)head.frameType,
                     head.frameSize, enc.c_str(), (int)head.rate, (int)head.width, (int)head.height);
    if (n < 0) return -1;
    // snprintf answers the length it would have written. When that reaches size, the text was cut,
    // so the length actually in buf is answered instead. For example, size 512 and a 600-character
    // rendering answers 511.
    return (size_t)n < size ? n : (int)(size - 1);
}

std::string renderAuthAnswer(const char *user, long ticket, bool accepted)
{
    std::string usr = jsonEscape(user);
    // Formats into a zero-filled string of kAnswerBufferSize bytes, then shrinks it to the length
    // written. A negative snprintf result leaves an empty string.
    std::string out(kAnswerBufferSize, '\0');
    int n = snprintf(&out[0], out.size(), kAuthTemplate, usr.c_str(), ticket, accepted ? "success" : "failed");
    if (n < 0) n = 0;
    out.resize((size_t)n < out.size() ? (size_t)n : out.size() - 1);
    return out;
}

std::string renderVoP2PAnswer(long ticket, int status)
{
    // The template plus a long ticket and the word "failed" fit well inside 512 bytes.
    char buf[512];
    if (status == 0)
        snprintf(buf, sizeof buf, kVoP2POkTemplate, ticket);
    else
        snprintf(buf, sizeof buf, kVoP2PStatusTemplate, ticket, status == -1 ? "busy" : "failed");
    return buf;
}

int parseTalkFrameHead(const cJSON *obj, P2PFrameHead *head)
{
    if (!obj || !head) return -1;
    const cJSON *headType = numberItem(obj, "headtype");
    const cJSON *frameType = numberItem(obj, "frametype");
    const cJSON *frameSize = numberItem(obj, "framesize");
    const cJSON *av = cJSON_GetObjectItem(obj, "av");
    // Every member is looked up and type-checked before head is written; this is what keeps the
    // head unchanged when -1 is answered.
    if (!headType || !frameType || !frameSize || !cJSON_IsObject(av)) return -1;
    const cJSON *enc = cJSON_GetObjectItem(av, "enc");
    const cJSON *rate = numberItem(av, "samplerate");
    const cJSON *width = numberItem(av, "smaplewidth");
    const cJSON *channels = numberItem(av, "channels");
    const cJSON *compress = numberItem(av, "compress");
    if (!cJSON_IsString(enc) || !rate || !width || !channels || !compress) return -1;
    head->headType = (uint32_t)headType->valueint;
    head->frameType = (uint32_t)frameType->valueint;
    head->frameSize = (uint32_t)frameSize->valueint;
    // Keeps at most 7 characters of the encoder name, terminated.
    setFrameHeadCodec(head, enc->valuestring);
    head->rate = (uint32_t)rate->valueint;
    head->width = (uint32_t)width->valueint;
    // For audio, height carries the channel count and width the sample width, as the frame head's
    // table lays out.
    head->height = (uint32_t)channels->valueint;
    head->compress = (float)compress->valuedouble;
    return 0;
}

std::string renderBackupProgress(int index, int progress)
{
    cJSON *root = cJSON_CreateObject();
    cJSON_AddItemToObject(root, "msgtype", cJSON_CreateString("backup_progress"));
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddItemToObject(msg, "index", cJSON_CreateNumber(index));
    cJSON_AddItemToObject(msg, "progress", cJSON_CreateNumber(progress));
    cJSON_AddItemToObject(root, "msg", msg);
    // cJSON_Print returns formatted text that the caller owns. The tree is deleted first, and the
    // text is copied and then released with cJSON_free. A null print result gives an empty string.
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}
