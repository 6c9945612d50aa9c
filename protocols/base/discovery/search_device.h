#ifndef ZENTOA_SEARCH_DEVICE_H
#define ZENTOA_SEARCH_DEVICE_H

// The SDK's search of the local network: recorders and cameras, searched
// side by side for a second; the callback runs on the caller's thread once
// per device address, in ascending order of the address text.

#include <map>
#include <mutex>
#include <string>

#include "dvr_search.h"
#include "ipc_search.h"
#include "qv_p2p.h"

// 0 after the search; -1 at once while another search runs.
int search_device(void (*callback)(SearchDeviceResult *result, void *user), void *user);

namespace zentoa {

class CSearchDevice {
public:
    static CSearchDevice *getInstance();
    void ClearResMap();
    // Merges one answer: a known address keeps its first port and channel
    // count and takes an id or model it lacked.
    void InsertARes(const char *address, const SearchDeviceResult &result);
    void DispatchRes();

    Dicovery9013 dvrSearch;
    DiscoveryIpc ipcSearch;
    void *userValue = nullptr;
    void (*resultCallback)(SearchDeviceResult *result, void *user) = nullptr;

private:
    CSearchDevice() = default;
    std::mutex resultLock_;
    std::map<std::string, SearchDeviceResult> results_;
};

void OnDvrSearchResult(DvrSearchInfo info, void *user);
void OnIPCSearchResult(HiChipSearchItem item, void *user);

}  // namespace zentoa

#endif
