#ifndef ZENTOA_CLIENT_INFO_H
#define ZENTOA_CLIENT_INFO_H

// The process-wide description of this client, written by the exported
// setters and read by the SOUP login, the WebSocket transfer and statistics.
//
//  index  entry                capacity (terminator included)
//  0      NAT type text        32   ("symmetric" until set)
//  1      client type text     32
//  2      IMEI                 64
//  3      ISP                  32
//  4      bundle id            64
//  5      application version  32
//  6      SDK version          32

#include "cross_mutex.h"

class ClientInfo {
public:
    enum { kEntries = 7 };

    static ClientInfo *singleton();
    static int SetClientInfo(const char *text, int index);
    static const char *GetClientInfo(int index);
    static int SetClientType(int type);
    static int GetClientType();

    int setClientInfo(const char *text, int index);
    // The text is a copy private to the calling thread, valid until that
    // thread reads the same entry again; "nil" for an unknown index.
    const char *getClientInfo(int index);
    int setClientType(int type);
    int getClientType();

private:
    ClientInfo();
    ~ClientInfo() = default;

    CMutex lock_;
    char texts_[kEntries][64];  // entry i uses its capacity's first bytes
    int type_ = -1;
};

#endif
