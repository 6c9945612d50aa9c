/*
 * Creates the codec handle as a zeroed record's address and releases it along with every FFmpeg
 * object the record owns.
 */
#include "avsdk_handle.h"

#include <cstdlib>

namespace sonvix {

long handle_create() { return reinterpret_cast<long>(std::calloc(1, sizeof(avsdk))); }

void handle_release(avsdk *s)
{
    avcodec_free_context(&s->c);
    av_frame_free(&s->picture);
    av_frame_free(&s->outpic);
    av_frame_free(&s->croppic);
    av_packet_free(&s->avpkt);
    scale_cache_free(&s->scale);
    std::free(s);
}

}  // namespace sonvix
