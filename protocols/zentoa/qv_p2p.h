#ifndef ZENTOA_QV_P2P_H
#define ZENTOA_QV_P2P_H

// The connection SDK's flat interface. A host registers one table of 13
// callbacks with qv_p2p_init, creates connection handles, connects each to a
// device (by cloud id, by 20-character UID or by address), logs in, opens a
// live channel and gets frames and events through the callbacks; it closes
// each handle with qv_p2p_close and ends with qv_p2p_exit.
//
// A handle is valid from its creation to its qv_p2p_close; a call given a
// handle that is not (or no longer) valid is refused. Data passed to a
// callback is valid only during the call. Frame callbacks run under the
// handle's frame lock: they must not call qv_p2p_open_channel or
// qv_p2p_send_data on their own handle. A handle must not be closed from
// inside one of its own callbacks.
//
// OnDisconnect reasons: 3 a connect failed, 4 closed by qv_p2p_close, 5 the
// peer closed the connection.
//
// Audio frames (frame type 0) reach the host behind a 36-byte head
// (little-endian):
//   0  u32  payload length / 320        20  char[8]  codec, at most 4 characters
//   4  u32  payload length              28  u32      sample rate
//   8  u64  time stamp in microseconds  32  u32      sample width
//   16 u32  time stamp in seconds       36  payload

#include <stddef.h>
#include <stdint.h>

#include "cms_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *P2PHandle;

// A host's handle of one virtual connection (at most 32 per connection handle).
typedef struct _tagVconHandle {
    int id;
    void *session;
} _tagVconHandle;

// An alarm attachment piece handed to OnRecvAlarmMsg.
typedef struct _tagAlarmMsgImg {
    int type;  // 2 small_img, 3 img, 4 large_img
    int chn;
    int64_t ticket;
    char src[64];
    char enc[8];
    int framerate;
    int width;
    int height;
    int reserved;
    int length;      // whole attachment
    int cur_length;  // bytes in this piece
    void *data;
} _tagAlarmMsgImg;

// One device found by qv_p2p_search_device.
typedef struct SearchDeviceResult {
    char id[32];
    char address[32];
    unsigned short port;
    unsigned channelCount;
    char model[32];
} SearchDeviceResult;

typedef struct P2PSDKClientCallBack {
    void (*OnConnect)(P2PHandle handle, const char *text);
    void (*OnDisconnect)(P2PHandle handle, int reason);
    void (*OnRecvFrame)(P2PHandle handle, int zero, unsigned short frameType, const void *data, unsigned length);
    void (*OnRecvFrameEx)(P2PHandle handle, unsigned short frameType, const void *data, unsigned length,
                          unsigned long long timestampMs, unsigned width, unsigned height, unsigned sampleRate,
                          unsigned sampleWidth, unsigned channels, const char *codec);
    void (*OnLoginResult)(P2PHandle handle, int result);  // 0 ok, 1 time-out or failure, 2 bad user or password
    void (*OnPtzResult)(P2PHandle handle, int result);
    void (*OnVconRecv)(P2PHandle handle, const void *data, unsigned length);
    void (*OnVconEvent)(P2PHandle handle, int vconId, int event);  // never called
    void (*OnP2PError)(P2PHandle handle, int error);               // never called
    void (*OnVconRecv2)(_tagVconHandle *vcon, const void *data, unsigned length);
    void (*OnConnectReq)(P2PHandle handle, int a, int b, unsigned ipv4, unsigned short port, unsigned c);
    void (*OnOpenChannel)(P2PHandle handle, int channel, int stream, const char *text);
    void (*OnRecvAlarmMsg)(P2PHandle handle, const _tagAlarmMsgImg *alarm);
} P2PSDKClientCallBack;

CMS_EXPORT P2PSDKClientCallBack gQvCallBack;
CMS_EXPORT uintptr_t safe_p2p_handles[256];  // live handles, 0 = free
CMS_EXPORT char tcpt_server_addr[64];
CMS_EXPORT unsigned short tcpt_server_port;

CMS_EXPORT int qv_p2p_init(const P2PSDKClientCallBack *callbacks);
CMS_EXPORT int qv_p2p_exit(void);
CMS_EXPORT void qv_p2p_set_debug_level(int level);
CMS_EXPORT int qv_p2p_set_tcpt_server(const char *address, unsigned short port);
CMS_EXPORT P2PHandle qv_p2p_create_p2phandle(void);
CMS_EXPORT P2PHandle qv_p2p_connect(const char *deviceId, int ignored);
// 0 connected; -(last hole-punching code 8..12) or -1 failed; -1 bad arguments.
CMS_EXPORT int qv_p2p_connect3(P2PHandle handle, const char *deviceId, const char *address, unsigned short port);
// 0 logged in, 1 login failed, 2 bad user or password or share string, -2 connect failed, -1 bad arguments.
CMS_EXPORT int qv_p2p_connect2(P2PHandle handle, const char *deviceId, const char *address, unsigned short port,
                               const char *verify);
CMS_EXPORT int qv_p2p_login(P2PHandle handle, const char *user, const char *password);
CMS_EXPORT const char *qv_p2p_GetConnectProto(P2PHandle handle);
CMS_EXPORT const char *qv_p2p_GetConnectStepStr(P2PHandle handle, const char *protocol);
CMS_EXPORT int qv_p2p_open_channel(P2PHandle handle, int channel, int stream, int open);
CMS_EXPORT int qv_p2p_ptz_ctrl(P2PHandle handle, int channel, int action, int start, int param1, int param2);
CMS_EXPORT int qv_p2p_getChannelCount(P2PHandle handle);
CMS_EXPORT void qv_p2p_close(P2PHandle handle);
CMS_EXPORT _tagVconHandle *qv_p2p_vcon_create(P2PHandle handle, const char *application);
CMS_EXPORT int qv_p2p_vcon_send(_tagVconHandle *vcon, int length, const void *data);
CMS_EXPORT int qv_p2p_vcon_destroy(_tagVconHandle *vcon);
// Searches the local network for about a second; the callback runs on the
// caller's thread once per device. 0, or -1 while another search runs.
CMS_EXPORT int qv_p2p_search_device(void (*callback)(SearchDeviceResult *result, void *user), void *user);
CMS_EXPORT int qv_p2p_vop2p_call(P2PHandle handle, int talkChannel);
CMS_EXPORT int qv_p2p_vop2p_hangup(P2PHandle handle);
CMS_EXPORT int qv_p2p_vop2p_talk_send(P2PHandle handle, void *data, size_t length, unsigned long long timestampMs,
                                      const char *encoding, int sampleRate, int sampleWidth, int channels,
                                      float compress);
CMS_EXPORT int qv_p2p_pull_alarmmsg(P2PHandle handle, int kind, int channel, long ticket);
CMS_EXPORT int qv_p2p_set_clienttype(int type);
CMS_EXPORT int qv_p2p_set_clientinfo_type(const char *text);
CMS_EXPORT int qv_p2p_set_clientinfo_imei(const char *text);
CMS_EXPORT int qv_p2p_set_clientinfo_isp(const char *text);
CMS_EXPORT int qv_p2p_set_clientinfo_bundleid(const char *text);
CMS_EXPORT int qv_p2p_set_clientinfo_version(const char *text);

// Record search. A task holds one page of at most 200 records; the host
// reads the page with FindFileNext, which fetches the next page when the
// previous one was handed out.
typedef struct PlaybackSearchTask PlaybackSearchTask;

typedef struct PlaybackSearchRecord {
    int a;          // third number of the device's entry
    int b;          // fourth number of the device's entry
    int64_t start;  // seconds since 1970, clipped to the search range
    int64_t end;
} PlaybackSearchRecord;

typedef struct PlaybackSearchBlock {
    int count;
    int reserved;
    PlaybackSearchRecord records[200];
} PlaybackSearchBlock;

// Remote playback: one per connection handle.
typedef struct _tagPlaybackHandle _tagPlaybackHandle;

// Video frames carry width and height, audio frames sample rate, sample
// width and channels; the others are 0. Data and codec are valid only
// during the call.
typedef void (*PlaybackFrameCallBack)(const void *data, uint32_t size, uint32_t frameType, uint32_t width,
                                      uint32_t height, const char *codec, uint32_t sampleRate, uint32_t sampleWidth,
                                      uint32_t channels, int extra, uint64_t timestampMs, uint32_t stamp, void *user);

// channels: `count` channel numbers of one byte each; times in seconds since
// 1970 (a range longer than a day is cut to one day).
CMS_EXPORT PlaybackSearchTask *qv_p2p_rec_FindFileTaskStart(P2PHandle handle, char *channels, int count, int start,
                                                            int end, int type);
// Total records of the search; -1 after a failed request.
CMS_EXPORT int qv_p2p_rec_FindFileCount(PlaybackSearchTask *task);
CMS_EXPORT PlaybackSearchBlock *qv_p2p_rec_FindFileNext(PlaybackSearchTask *task);
CMS_EXPORT int qv_p2p_rec_FindFileTaskClose(PlaybackSearchTask **task);

CMS_EXPORT _tagPlaybackHandle *qv_p2p_rec_PlaybackStart(P2PHandle handle, char *channels, int count, int start, int end,
                                                        int type, PlaybackFrameCallBack callback, void *user);
CMS_EXPORT int qv_p2p_rec_PlaybackPause(_tagPlaybackHandle *playback);
CMS_EXPORT int qv_p2p_rec_PlaybackContinue(_tagPlaybackHandle *playback);
CMS_EXPORT int qv_p2p_rec_PlaybackSeek(_tagPlaybackHandle *playback, int start, int end, int type);
// May be called from inside the frame callback.
CMS_EXPORT int qv_p2p_rec_PlaybackStop(_tagPlaybackHandle *playback);

#ifdef __cplusplus
}

// These two are exported under their C++ names.
__attribute__((visibility("default"))) const char *qv_p2p_GetVersion();
__attribute__((visibility("default"))) int qv_p2p_send_data(unsigned long handle, void *data, unsigned long length);
#endif

#endif
