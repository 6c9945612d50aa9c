/*
 * Holds the client description in one lazily created instance; the static wrappers forward to its
 * member functions. Each entry lives in a 64-byte row but is bounded by its kCapacity value. Every
 * access to texts_ or type_ happens under lock_.
 */
#include "ClientInfo.h"

#include <string.h>

#include "cross_log.h"

static const size_t kCapacity[ClientInfo::kEntries] = {32, 32, 64, 32, 64, 32, 32};

ClientInfo::ClientInfo()
{
    memset(texts_, 0, sizeof texts_);
    strcpy(texts_[0], "symmetric");
}

ClientInfo *ClientInfo::singleton()
{
    static ClientInfo *instance = new ClientInfo();  // never destroyed: readers may run at exit
    return instance;
}

int ClientInfo::SetClientInfo(const char *text, int index) { return singleton()->setClientInfo(text, index); }
const char *ClientInfo::GetClientInfo(int index) { return singleton()->getClientInfo(index); }
int ClientInfo::SetClientType(int type) { return singleton()->setClientType(type); }
int ClientInfo::GetClientType() { return singleton()->getClientType(); }

int ClientInfo::setClientInfo(const char *text, int index)
{
    if (text == nullptr) return -1;
    ZLOG_TRACE("SetClientInfo [%s] type:%d", text, index);
    // An index out of range is logged and answered with 0, not -1.
    if (index < 0 || index >= kEntries) {
        ZLOG_TRACE("shit set clientinfo");
        return 0;
    }
    // Measured before the lock is taken. At most capacity - 1 bytes are kept, and the zero fill
    // after them keeps the entry terminated; a 40-character ISP text keeps its first 31.
    size_t n = strnlen(text, kCapacity[index] - 1);
    CMutexHold hold(lock_);
    memcpy(texts_[index], text, n);
    memset(texts_[index] + n, 0, kCapacity[index] - n);
    return 0;
}

const char *ClientInfo::getClientInfo(int index)
{
    if (index < 0 || index >= kEntries) {
        ZLOG_TRACE("shit get clientinfo");
        return "nil";
    }
    // The copy is taken under the lock, so a caller never sees an entry half rewritten by another
    // thread.
    static thread_local char copies[kEntries][64];
    CMutexHold hold(lock_);
    memcpy(copies[index], texts_[index], kCapacity[index]);
    return copies[index];
}

int ClientInfo::setClientType(int type)
{
    static const char *const names[] = {"MOBILE", "CMS", "WEB"};
    // Stores the index in type_ and its name in entry 1.
    if (type < 0 || type > 2) return -1;
    CMutexHold hold(lock_);
    type_ = type;
    memset(texts_[1], 0, kCapacity[1]);
    strcpy(texts_[1], names[type]);
    return 0;
}

int ClientInfo::getClientType()
{
    CMutexHold hold(lock_);
    return type_;
}
