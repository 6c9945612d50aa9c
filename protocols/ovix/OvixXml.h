#ifndef ZENTOA_OVIX_XML_H
#define ZENTOA_OVIX_XML_H

// The process-wide client of the cloud servers for the two negotiations that
// precede a peer-to-peer path: hole punching (learn the device's public
// address, punch until the device punches back) and relay (ask for a relay
// server for a channel). Requests go out through the caller's transfer;
// answers come back as datagrams outside any session (OnUnknowPack). Callers
// asking for the same key at the same time share one negotiation.

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Transfer.h"

class COvixXml : public TransferUnknowPackSink {
public:
    enum _enEventType { EVENT_0 = 0, EVENT_HOLE_PEER = 1, EVENT_2 = 2, EVENT_3 = 3 };
    typedef int (*EventHandler)(int event, void *data, int length, void *user);

    struct _tagHolePeerInfo {
        uint32_t tick;
        uint32_t peerIPv4;  // network order
        uint16_t peerPort;  // host order
        int transferMethod;
        int clientId;
        int errorCode;
    };
    struct _tagTurnServerInfo {
        uint32_t tick;
        uint32_t turnServerIPv4;  // network order
        uint16_t turnServerPort;  // host order
        uint32_t deviceIPv4;
        uint16_t devicePort;
        int errorCode;
        int transferMethod;
    };

    static COvixXml *getInstance();

    // 0 a punch came (out holds its source); -1 bad argument or cancelled;
    // -2 no answer; -3 answered and ready, no punch; -4 error answer; -5 the
    // answer names another transfer method (out all zero); -6 no ready message.
    // answered runs once, on the caller's thread, when the cloud's answer
    // without a device error reaches the negotiation this caller runs.
    int HoleReq(Transfer *transfer, uint32_t serverIPv4, uint16_t serverPort, const char *deviceId, const char *taskKey,
                _tagHolePeerInfo *out, const std::atomic<bool> &cancel,
                const std::function<void()> &answered = std::function<void()>());
    // 0 relay known; -1 bad argument or cancelled; -2 no answer; -3 error
    // answer; -4 method 0 named to a caller whose transfer is not of method 0.
    int TurnReq(Transfer *transfer, uint32_t serverIPv4, uint16_t serverPort, const char *deviceId,
                const char *channelName, _tagTurnServerInfo *inout, const std::atomic<bool> &cancel);
    // Sets a caller's cancel flag and wakes the negotiations so they see it.
    static void Cancel(std::atomic<bool> &flag);

    int OnUnknowPack(struct sockaddr *from, void *data, unsigned length) override;
    int DataProc(struct sockaddr *from, const void *data, unsigned length);

    void SetEventPorc(int event, EventHandler handler, void *user);
    int EventCall(int event, void *data, int length);
    int setOvixServer(uint32_t ipv4, uint16_t port);
    uint32_t GetServerAddr();
    void SetSession(Transfer *t) { session_.store(t); }
    // 0 when the ready message (21012) came within 1000 ms and no cancel.
    int WaitForReadySignal(const std::atomic<bool> &cancel);

    // A random task id for the key, shared by every caller holding the key;
    // null when the store cannot take it. Each call takes one reference.
    const char *ReqsTaskIdAlloc(const char *key);
    void ReqsTaskIdFree(const char *key);
    // Callers holding the negotiation of that task id (0 when none runs).
    int Holders(const char *taskId);

    ~COvixXml() override;

private:
    struct HoleTask;
    struct TurnTask;
    struct TaskId {
        int refCount = 0;
        char taskId[32] = {};
    };

    COvixXml();
    template <class Task, class Work>
    int runShared(std::map<std::string, std::unique_ptr<Task>> &tasks, Task *fresh, const std::atomic<bool> &cancel,
                  Work work);
    int holeWorker(HoleTask *t, const std::atomic<bool> &cancel, const std::function<void()> &answered);
    int turnWorker(TurnTask *t, const std::atomic<bool> &cancel);
    // Waits for an update or a cancel until the deadline (monotonic ms).
    void waitUpdate(uint64_t deadline, const std::atomic<bool> &cancel);

    struct Handler {
        int event;
        EventHandler handler;
        void *user;
    };
    std::mutex handlerLock_;
    Handler eventHandlers_[4];
    std::atomic<bool> readySignal_{false};
    std::atomic<uint32_t> serverIPv4_{0};
    std::atomic<uint16_t> serverPort_{0};
    std::atomic<Transfer *> session_{nullptr};

    std::mutex taskIdLock_;
    std::map<std::string, TaskId> taskIds_;
    // One lock for both negotiation maps: updates and waits share its
    // condition variable, so every change wakes whoever looks at it.
    std::mutex taskLock_;
    std::condition_variable changed_;
    uint64_t version_ = 0;
    std::map<std::string, std::unique_ptr<HoleTask>> holeTasks_;
    std::map<std::string, std::unique_ptr<TurnTask>> turnTasks_;
};

#endif
