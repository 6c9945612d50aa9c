#ifndef ZENTOA_IPC_SEARCH_H
#define ZENTOA_IPC_SEARCH_H

// The camera search: listening sockets on port 8002 in the group
// 239.255.255.250 (made once, kept for the process), one HDS/1.0 search
// request per search, and the answers that carry this search's Client-ID.

#include <string>
#include <vector>

#include "search_answers.h"
#include "search_task.h"

namespace zentoa {

// The addresses the camera search listens on: "0.0.0.0" only.
int GetAllAdapterIp(std::vector<std::string> &list);
// Sends the text once to 239.255.255.250 port 8002; 0 in every case.
int BroadCastSend(const char *text, unsigned long length);

class DiscoveryIpc : public AnswerTask<HiChipSearchItem> {
public:
    DiscoveryIpc();
    ~DiscoveryIpc() override;
    bool isHichipIpcamSearchTaskOver() { return IsOver(); }

private:
    void Run() override;
    void SendSearchReq();
    // A matching answer parsed into out: the number of ready sockets; 0
    // nothing matched; -1 the window ended; -2 the wait failed.
    int GetSearchAck(HiChipSearchItem *out);

    std::vector<int> sockets_;
    char clientId_[64] = {0};
};

}  // namespace zentoa

#endif
