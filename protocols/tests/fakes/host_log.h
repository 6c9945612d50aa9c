/*
 * HostLog is one process-wide log reached through Get, and Table gives the SDK callbacks that are
 * all static functions of this class. Each callback builds a HostCall with Call, copies any
 * payload with Keep, and appends it with Add under the mutex, which wakes every thread blocked in
 * Wait. Tests read copies back with Calls or Count, filtered by callback name and optionally by
 * handle, or block in Wait until enough matching calls exist. Clear empties the log, and tests
 * sharing the process must call it between cases because the log is never reset otherwise.
 */
#ifndef ZENTOA_HOST_LOG_H
#define ZENTOA_HOST_LOG_H

// A host's callback table for tests of the qv_p2p_ interface: every call is
// kept, with a copy of frame payloads' first bytes and their length, and
// waiting tests are woken by each call.

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qv_p2p.h"

namespace zentoa {
namespace fake {

struct HostCall {
    std::string name;  // the callback's name
    void *handle;
    // For OnVconRecv2 this holds the vcon id, and for OnRecvAlarmMsg the alarm type; both are -1
    // when the pointer passed in was null.
    int value;  // reason, result, frame type, channel...
    std::vector<unsigned char> data;
    // Kept even when the payload pointer was null, so data may be empty while length is nonzero.
    unsigned length;
    std::string text;
    unsigned long long timestamp;
    unsigned sampleRate, sampleWidth;
};

class HostLog {
public:
    static HostLog &Get()
    {
        // A function-local static is initialised once, thread-safely, on first use.
        static HostLog log;
        return log;
    }
    static const P2PSDKClientCallBack &Table()
    {
        // Aggregate initialisation is positional, so each entry must sit in the member order of
        // P2PSDKClientCallBack; the three nullptr slots install no callback.
        static P2PSDKClientCallBack t = {OnConnect,   OnDisconnect,  OnRecvFrame,   OnRecvFrameEx, OnLoginResult,
                                         OnPtzResult, OnVconRecv,    nullptr,       nullptr,       OnVconRecv2,
                                         nullptr,     OnOpenChannel, OnRecvAlarmMsg};
        return t;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> hold(lock_);
        calls_.clear();
    }
    void Add(HostCall c)
    {
        std::lock_guard<std::mutex> hold(lock_);
        calls_.push_back(std::move(c));
        // Notifying under the lock is harmless here because Wait re-evaluates its predicate after
        // waking.
        cv_.notify_all();
    }
    // A null handle matches calls on any handle; the result is a copy, so callers may inspect it
    // without holding the lock.
    std::vector<HostCall> Calls(const std::string &name, void *handle = nullptr)
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<HostCall> out;
        for (auto &c : calls_)
            if (c.name == name && (handle == nullptr || c.handle == handle)) out.push_back(c);
        return out;
    }
    int Count(const std::string &name, void *handle = nullptr) { return static_cast<int>(Calls(name, handle).size()); }
    // Counts every matching call since the last Clear, including those logged before Wait began:
    // with two OnRecvFrame calls already kept, Wait for 2 returns true at once; false means the
    // timeout passed first.
    bool Wait(const std::string &name, void *handle, int count, int ms)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            int n = 0;
            for (auto &c : calls_) n += c.name == name && (handle == nullptr || c.handle == handle);
            return n >= count;
        });
    }

private:
    // HostCall's scalar fields have no default initialisers, so every one a callback might not set
    // is zeroed here.
    static HostCall Call(const char *name, void *h, int v)
    {
        HostCall c;
        c.name = name;
        c.handle = h;
        c.value = v;
        c.length = 0;
        c.timestamp = 0;
        c.sampleRate = c.sampleWidth = 0;
        return c;
    }
    // Copies all length bytes; a null pointer leaves data empty.
    static void Keep(HostCall &c, const void *data, unsigned length)
    {
        c.length = length;
        const unsigned char *p = static_cast<const unsigned char *>(data);
        if (p != nullptr) c.data.assign(p, p + length);
    }
    static void OnConnect(P2PHandle h, const char *text)
    {
        HostCall c = Call("OnConnect", h, 0);
        c.text = text != nullptr ? text : "";
        Get().Add(c);
    }
    static void OnDisconnect(P2PHandle h, int reason) { Get().Add(Call("OnDisconnect", h, reason)); }
    static void OnRecvFrame(P2PHandle h, int, unsigned short type, const void *data, unsigned length)
    {
        HostCall c = Call("OnRecvFrame", h, type);
        Keep(c, data, length);
        Get().Add(c);
    }
    static void OnRecvFrameEx(P2PHandle h, unsigned short type, const void *data, unsigned length,
                              unsigned long long ts, unsigned, unsigned, unsigned sampleRate, unsigned sampleWidth,
                              unsigned, const char *codec)
    {
        HostCall c = Call("OnRecvFrameEx", h, type);
        Keep(c, data, length);
        c.timestamp = ts;
        c.sampleRate = sampleRate;
        c.sampleWidth = sampleWidth;
        c.text = codec != nullptr ? codec : "";
        Get().Add(c);
    }
    static void OnLoginResult(P2PHandle h, int r) { Get().Add(Call("OnLoginResult", h, r)); }
    static void OnPtzResult(P2PHandle h, int r) { Get().Add(Call("OnPtzResult", h, r)); }
    static void OnVconRecv(P2PHandle h, const void *data, unsigned length)
    {
        HostCall c = Call("OnVconRecv", h, 0);
        Keep(c, data, length);
        Get().Add(c);
    }
    static void OnVconRecv2(_tagVconHandle *v, const void *data, unsigned length)
    {
        // The stored handle is the vcon handle itself, not a P2PHandle, so filtering by handle
        // must use that pointer.
        HostCall c = Call("OnVconRecv2", v, v != nullptr ? v->id : -1);
        Keep(c, data, length);
        Get().Add(c);
    }
    static void OnOpenChannel(P2PHandle h, int channel, int, const char *text)
    {
        HostCall c = Call("OnOpenChannel", h, channel);
        c.text = text != nullptr ? text : "";
        Get().Add(c);
    }
    static void OnRecvAlarmMsg(P2PHandle h, const _tagAlarmMsgImg *a)
    {
        HostCall c = Call("OnRecvAlarmMsg", h, a != nullptr ? a->type : -1);
        if (a != nullptr) Keep(c, a->data, static_cast<unsigned>(a->cur_length));
        Get().Add(c);
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<HostCall> calls_;
};

}  // namespace fake
}  // namespace zentoa

#endif
