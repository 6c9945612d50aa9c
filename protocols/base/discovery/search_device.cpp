/*
 * Runs both searches at once and hands the merged results to the caller. An atomic flag allows one
 * search at a time. The singleton's result map is cleared, and both tasks are started with this
 * object as their user value. Their callbacks turn each answer into a SearchDeviceResult and merge
 * it into the map by address. After both Waits return, the map is dispatched on the calling
 * thread, so search_device blocks until both tasks are over.
 */
#include "search_device.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cross_log.h"

namespace zentoa {

namespace {

// True only while a call to search_device is in progress.
std::atomic<bool> g_searching{false};

void copyText(char (&out)[32], const char *text)
{
    memset(out, 0, sizeof out);
    // snprintf cuts the text to 31 characters and terminates it; text must not be null.
    snprintf(out, sizeof out, "%s", text);
}

}  // namespace

CSearchDevice *CSearchDevice::getInstance()
{
    static CSearchDevice instance;  // destroyed at exit, which closes the listening sockets
    return &instance;
}

void CSearchDevice::ClearResMap()
{
    std::lock_guard<std::mutex> hold(resultLock_);
    results_.clear();
}

void CSearchDevice::InsertARes(const char *address, const SearchDeviceResult &result)
{
    std::lock_guard<std::mutex> hold(resultLock_);
    // Results are keyed by their address text, so repeated answers and a device found by both
    // searches end up in one entry.
    auto it = results_.find(address);
    if (it == results_.end()) {
        results_.emplace(address, result);
        return;
    }
    SearchDeviceResult &kept = it->second;
    // The first answer for an address is kept as it is. Later answers only fill an empty id or
    // model, and the first port and channel count stay.
    if (kept.id[0] == '\0' && result.id[0] != '\0') copyText(kept.id, result.id);
    if (kept.model[0] == '\0' && result.model[0] != '\0') copyText(kept.model, result.model);
}

void CSearchDevice::DispatchRes()
{
    // The map is copied so that the callback runs without resultLock_. A callback that takes long
    // then blocks no insert, and one that calls back into this object does not deadlock on the
    // non-recursive mutex.
    std::map<std::string, SearchDeviceResult> copy;
    {
        std::lock_guard<std::mutex> hold(resultLock_);
        copy = results_;
    }
    for (auto &entry : copy) {
        SearchDeviceResult r = entry.second;
        ZLOG_TRACE("DispatchRes:[MODEL:%s][CH:%u][ID:%10s][%16s:%u]", r.model, r.channelCount, r.id, r.address,
                   static_cast<unsigned>(r.port));
        // The callback gets a pointer to a local copy, which is valid only during the call.
        if (resultCallback != nullptr) resultCallback(&r, userValue);
    }
}

void OnDvrSearchResult(DvrSearchInfo info, void *user)
{
    SearchDeviceResult r;
    memset(&r, 0, sizeof r);
    copyText(r.id, info.id);
    copyText(r.address, info.address);
    // Casting the int16_t back to unsigned short gives -25536 as 40000 again.
    r.port = static_cast<unsigned short>(info.port);
    r.channelCount = info.channelCount;
    copyText(r.model, info.model);
    ZLOG_TRACE("dvr found:[%s][%s:%u][CH:%u][%s]", r.id, r.address, static_cast<unsigned>(r.port), r.channelCount,
               r.model);
    static_cast<CSearchDevice *>(user)->InsertARes(r.address, r);
}

void OnIPCSearchResult(HiChipSearchItem item, void *user)
{
    SearchDeviceResult r;
    memset(&r, 0, sizeof r);
    copyText(r.id, item.ovixId);
    copyText(r.address, item.ip);
    // The camera's port is text; non-numeric text gives 0.
    r.port = static_cast<unsigned short>(strtoul(item.httpPort, nullptr, 10));
    r.channelCount = static_cast<unsigned>(strtoul(item.channelCnt, nullptr, 10));
    copyText(r.model, item.deviceModel);
    ZLOG_TRACE("ipc found:[%s][%s:%u][CH:%u][%s]", r.id, r.address, static_cast<unsigned>(r.port), r.channelCount,
               r.model);
    static_cast<CSearchDevice *>(user)->InsertARes(r.address, r);
}

}  // namespace zentoa

int search_device(void (*callback)(SearchDeviceResult *result, void *user), void *user)
{
    using zentoa::g_searching;
    bool expected = false;
    // compare_exchange lets exactly one concurrent caller set the flag; every other caller gets -1
    // at once.
    if (!g_searching.compare_exchange_strong(expected, true)) {
        ZLOG_TRACE("a search devcie task already run!!!");
        return -1;
    }
    zentoa::CSearchDevice *s = zentoa::CSearchDevice::getInstance();
    s->ClearResMap();
    s->resultCallback = callback;
    s->userValue = user;
    // Both tasks are started before either is waited on, so they run side by side.
    s->dvrSearch.Start(zentoa::OnDvrSearchResult, 1000, s);
    s->ipcSearch.Start(zentoa::OnIPCSearchResult, 1000, s);
    s->dvrSearch.Wait();
    s->ipcSearch.Wait();
    s->DispatchRes();
    // The flag is released only after dispatch, so a callback that calls search_device gets -1.
    g_searching.store(false);
    return 0;
}
