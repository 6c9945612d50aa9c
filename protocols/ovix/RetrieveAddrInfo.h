#ifndef ZENTOA_RETRIEVE_ADDR_INFO_H
#define ZENTOA_RETRIEVE_ADDR_INFO_H

// Where a device can be reached: its cloud server, its bubble address, its
// addresses on the local network and the relay proxy. One process-wide
// service keeps a retrieval task per device id ever asked for and answers
// from their results; addresses and ports are in network byte order.
//
// Settings (environment, read when the service starts; empty: not used):
//   ZENTOA_OVIX_LIST_HOST        host[:port] serving iplist_c.txt
//   ZENTOA_OVIX_GATEWAY          a.b.c.d[:port] of the gateway (port 60606)
//   ZENTOA_OVIX_GATEWAY_HOST     the gateway's host name (resolved and logged)
//   ZENTOA_OVIX_SERVER_PORT      UDP port of every listed cloud server (60101)
//   ZENTOA_OVIX_RELAY_QUERY_PORT the cloud servers' relay query port (50102)
//   ZENTOA_TCPT_PROXY_HOST       the relay-proxy host (port 81)
//   ZENTOA_STUN_SERVER           the STUN server of the NAT detection

#include <stdint.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RAITask.h"

class RetrieveAddrInfo {
public:
    // 0 found; -1 bad argument; -2 broken; -3 the id is invalid; -4 not found.
    static int GetOvixAddr(const char *id, unsigned *ipv4, unsigned short *port);
    // 0 found; -1 bad argument; -2 broken; -3 found by the local discovery; -4 not found.
    static int GetBubbleAddr(const char *id, unsigned *ipv4, unsigned short *port);
    // 0 found; -1 bad argument; -2 broken; -3 not on the local network.
    static int GetLocalTcpAddr(const char *id, unsigned *ipv4, unsigned short *port);
    static int GetLocalRuxAddr(const char *id, unsigned *ipv4, unsigned short *port);
    // The relay proxy's address once known (a copy owned by the calling
    // thread, valid until its next call), else null.
    static struct sockaddr *GetTcptProxy(const char *id);
    // 0; writes neither output.
    static int GetNatType(const char *id, int *own, int *device);

    static RetrieveAddrInfo *singleton();
    int AddTask(const char *id);
    int BreakTask(const char *id);
    int DelTask(const char *id);
    // One download of the server list; 0 with the list replaced, else the
    // failure (the list unchanged).
    int FetchOvixSvrLists(const char *host, unsigned short port, std::vector<std::string> *list);
    // The cloud servers the tasks ask (empty until the download gave a list).
    std::vector<std::string> OvixSvrList();

    // Ends every wait and retrieval for good: queries answer -2 from then on.
    // Used on the way out of the process.
    void Stop();
    ~RetrieveAddrInfo();  // stops and joins every thread, the tasks' too

private:
    RetrieveAddrInfo();
    template <class Answer>
    int query(const char *id, const char *what, Answer answer);
    void worker();
    void infoWorker();
    void download();

    zentoa::RaiShared s_;
    int stopPipe_[2] = {-1, -1};
    std::string listHost_, gwHost_, proxyHost_, stunServer_;
    unsigned short listPort_ = 80;
    std::mutex tasksLock_;  // tasks_ and svrList_
    std::map<std::string, std::unique_ptr<zentoa::RAITask>> tasks_;
    std::vector<std::string> svrList_;
    int callers_ = 0;  // queries inside, guarded by s_.lock
    int hostNatType_ = -1;
    struct sockaddr_storage tcptProxyAddr_ = {};  // guarded by s_.lock
    std::thread worker_, infoWorker_, download_;
};

#endif
