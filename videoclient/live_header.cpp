/*
 * Reads the JSON header that comes before each media payload into a LiveHeader, and holds the size
 * and codec rules the clients apply to it. ParseLiveHeader takes frametype and the optional
 * ticket, and for key frames also the picture size and encoding. LiveCodecFor and BackPlayCodecFor
 * map the encoding to a codec number, and ClampPictureSize and FitPictureLimit bound the announced
 * size.
 */
#include "live_header.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

#include "orvane.h"
#include "sonvix_binding.h"

namespace orvane {

namespace {

// A JSON number as an int; values past the int's range saturate.
bool IntOf(const cJSON *item, int &out)
{
    if (!cJSON_IsNumber(item) || std::isnan(item->valuedouble)) return false;
    const double v = item->valuedouble;
    // Saturates and truncates toward zero: 3e9 becomes INT_MAX and 2.9 becomes 2.
    out = v >= double(INT_MAX) ? INT_MAX : v <= double(INT_MIN) ? INT_MIN : int(v);
    return true;
}

std::string Upper(std::string s)
{
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool ParseLiveHeader(const uint8_t *data, size_t size, LiveHeader &out)
{
    out = LiveHeader();
    const void *nul = std::memchr(data, 0, size);
    // Parsing stops at the first zero byte, so a zero-padded frame still parses; with no zero byte
    // the whole size is used.
    const size_t len = nul ? size_t(static_cast<const uint8_t *>(nul) - data) : size;
    cJSON *root = cJSON_ParseWithLength(reinterpret_cast<const char *>(data), len);
    if (!root) return false;
    bool ok = false;
    const cJSON *live = cJSON_GetObjectItem(root, "Live");
    // cJSON_GetObjectItem answers null for a null parent. A missing Live or frameHead therefore
    // just makes IntOf fail.
    const cJSON *head = cJSON_GetObjectItem(live, "frameHead");
    if (IntOf(cJSON_GetObjectItem(head, "frametype"), out.frametype)) {
        ok = true;
        const cJSON *ticket = cJSON_GetObjectItem(live, "ticket");
        if (cJSON_IsNumber(ticket)) {
            out.has_ticket = true;
            const double t = ticket->valuedouble;
            // A ticket at or below zero, NaN, or beyond the uint64 range becomes 0, while
            // has_ticket stays true.
            out.ticket = t > 0 && t < 18446744073709551615.0 ? uint64_t(t) : 0;
        }
        if (out.frametype == kFrameKey) {
            const cJSON *av = cJSON_GetObjectItem(head, "av");
            const cJSON *enc = cJSON_GetObjectItem(av, "enc");
            ok = IntOf(cJSON_GetObjectItem(av, "width"), out.width) &&
                 IntOf(cJSON_GetObjectItem(av, "height"), out.height) && out.width > 0 && out.height > 0 &&
                 cJSON_IsString(enc);
            // Only a key frame can fail after frametype is read. Other types succeed with width,
            // height and enc left at their defaults.
            if (ok) out.enc = enc->valuestring;
        }
    }
    cJSON_Delete(root);
    return ok;
}

int LiveCodecFor(const std::string &enc)
{
    const std::string e = Upper(enc);
    // Any other encoding, including an empty one, means HEVC.
    return e == "H264" || e == "462H" ? sonvix::kCodecH264 : sonvix::kCodecHevc;
}

int BackPlayCodecFor(const std::string &enc) { return Upper(enc) == "H264" ? sonvix::kCodecH264 : sonvix::kCodecHevc; }

void ClampPictureSize(int &width, int &height)
{
    if (width >= kWidthLimit || height >= kHeightLimit) {
        width = 704;
        height = 408;
    }
}

void FitPictureLimit(int &width, int &height)
{
    const int64_t limit = ORVANE_MAX_PICTURE_PIXELS;
    if (width <= 0 || height <= 0 || int64_t(width) * height <= limit) return;
    // For example, 7680 x 4320 is four times the limit, so f is 0.5 and the result is exactly 3840
    // x 2160.
    const double f = std::sqrt(double(limit) / (double(width) * double(height)));
    int64_t w = std::max<int64_t>(1, int64_t(width * f));
    int64_t h = std::max<int64_t>(1, int64_t(height * f));
    // Rounding, or a side that would fall below one pixel.
    if (w * h > limit) {
        // Trimming the longer side brings the product back within the limit while changing the
        // shape least.
        if (w >= h)
            w = limit / h;
        else
            h = limit / w;
    }
    width = int(w);
    height = int(h);
}

}  // namespace orvane
