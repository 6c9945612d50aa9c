/* A codec wrapper without its release entry: records what it is called with
   so the tests can see the arguments arrive in order. */
#include <stdint.h>

static int init_calls;
static long last_args[10];

void avsdk_init(void) { ++init_calls; }

long CreateVideoDecoder(void) { return 0x5eed; }

int VideoDecoderInit(long h, int codec, int w, int hh, int top, int left, int cw, int ch)
{
    long a[8] = {h, codec, w, hh, top, left, cw, ch};
    for (int i = 0; i < 8; ++i) last_args[i] = a[i];
    return 7;
}

int VideoDecoderDecode(long h, uint8_t *in, int insize, uint8_t *out, int *outsize, int linesize, int lbc, int *ow,
                       int *oh, int fish)
{
    long a[10] = {h, in[0], insize, out[0], *outsize, linesize, lbc, *ow, *oh, fish};
    for (int i = 0; i < 10; ++i) last_args[i] = a[i];
    out[0] = 0xAB;
    *outsize = 1234;
    *ow = 11;
    *oh = 22;
    return 9;
}

int stub_init_calls(void) { return init_calls; }

void stub_last_args(long *out)
{
    for (int i = 0; i < 10; ++i) out[i] = last_args[i];
}
