#ifndef PELK_DEVICE_SEARCH_H
#define PELK_DEVICE_SEARCH_H

// The background device search both libraries offer: a periodic task that
// broadcasts a search round, and a growing list of the devices that
// answered, each marked new until a result call has seen it. Each library
// has its own result record, described by a layout; it guards the search
// with its own lock (taken after the one its tasks run under), makes the
// broadcast and maps the answers below to its error codes.

#include <stddef.h>
#include <stdint.h>

#include "pelk_taskmng.h"

struct PelkSearchRecordLayout {
    size_t size;
    size_t uid;  // 20 characters
    size_t ip, ip_size;
    size_t port;  // uint16_t, host order
    size_t name, name_size;
    size_t fresh;  // uint32_t, 1 while new
};

// The layout of a result record with the fields UID, IP, port, DeviceName
// and nNew.
template <class Record>
PelkSearchRecordLayout PelkSearchLayoutOf()
{
    return {sizeof(Record),         offsetof(Record, UID),        offsetof(Record, IP),       sizeof(Record::IP),
            offsetof(Record, port), offsetof(Record, DeviceName), sizeof(Record::DeviceName), offsetof(Record, nNew)};
}

class PelkDeviceSearch {
public:
    enum { kRunning = 1, kNotRunning = 2, kNoMemory = 3 };

    // only_while_running: answers are filed only while the search runs
    // (else also into the list a search left behind).
    PelkDeviceSearch(const PelkSearchRecordLayout &layout, bool only_while_running);

    bool Running() const { return running_; }
    bool ListExists() const { return list_ != nullptr && (running_ || !only_while_running_); }
    // Starts a search: 0, kRunning, kNoMemory, or the failure of
    // open_socket (called once an older list is gone). An interval of 0 is
    // 50 ms, one below 10 ms is 10 ms.
    int Start(uint32_t total_ms, uint32_t interval_ms, PelkTaskCallback tick, int (*open_socket)(void));
    // One run of the search's task: true with the round to broadcast; false
    // for a task that is not this search's, or at the end of its lifetime
    // (the list stays for the next result call).
    bool Tick(PelkTaskEntry *task, int expired, uint32_t *round);
    // Files one answer unless the same UID, address and port is listed: 0,
    // -1 when there is no list, -2 out of memory (the answer is dropped).
    int File(const char *uid, const char *ip, uint16_t port, const char *name);
    // Copies records into out (room for count): all with mode 1, else the
    // new ones; every record is seen afterwards. fix: applied to each copy.
    // kNotRunning (negated) once the search has ended, which frees the list.
    int Result(void *out, int count, int mode, void (*fix)(void *record));
    // Ends the search and frees its list: 0, or -kNotRunning.
    int Stop(void);
    // Frees the list and forgets the search; end_task: deletes its task (else
    // the task manager has dropped it already).
    void Release(bool end_task);
    // Searches that ended by their lifetime.
    uint64_t LifetimesEnded(void) const { return lifetimes_ended_; }

private:
    uint8_t *record(int i) const { return list_ + (size_t)i * layout_.size; }

    PelkSearchRecordLayout layout_;
    bool only_while_running_;
    bool running_ = false;
    uint8_t *list_ = nullptr;
    int capacity_ = 0;
    int count_ = 0;
    uint32_t round_ = 0;
    PelkTaskEntry *task_ = nullptr;
    uint64_t lifetimes_ended_ = 0;
};

#endif
