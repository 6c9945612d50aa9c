#ifndef RUXLINK2_FILE_FILE_BASE_H
#define RUXLINK2_FILE_FILE_BASE_H

// The file transfer of one stream: one file in each direction. Commands go
// on the message channel, file data on the data channel. The receiver writes
// into "<final path>.TRUX", ending in a break-point record while incomplete,
// so a later offer of the same file resumes at the last flushed block; a
// complete file is renamed to its final path.
//
// A peer chooses only a name: it is reduced to one path component inside the
// folder (or under the name) the application chose. A stream on which the
// application installed neither a file sink nor a save folder or name refuses
// every offer.

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "linux/rux_lock.h"
#include "runtime/fifo_array.h"
#include "rux_file.h"
#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class RuxLibrary;

// What the file transfer needs of its stream.
class IFileStream {
public:
    virtual int IsConnected() = 0;
    virtual int IsFullBuffs(int channel) = 0;
    virtual int SendBuff(unsigned char *data, int len) = 0;
    virtual int SendMsg(unsigned char *data, int len) = 0;
    virtual long long FileBytesSent() = 0;
    virtual long long FileBytesReceived() = 0;

protected:
    ~IFileStream() {}
};

class CFileBase {
public:
    explicit CFileBase(RuxLibrary *lib);
    virtual ~CFileBase();

    void SetStream(IFileStream *s) { stream_ = s; }

    // IRuxFileTransmitor
    float GetPercent(int isSend);
    int SendFile(const char *path);
    int SendFileW(wchar_t *path);
    int IsDone(int isSend) { return isSend != 0 ? sendDone_.load() : readDone_.load(); }
    void SetSaveFileDir(const char *dir);
    void SetSaveFileName(const char *name);
    void SetFSink(IRuxFSink *sink);
    void Cancel(int isSend);
    long long GetTotalSendfileLen() { return sendLen_.load(); }
    long long GetTotalReadfileLen() { return offeredLen_.load(); }
    void SetBPLength(long len) { bpLength_.store(len < 1024 ? 1024 : static_cast<uint64_t>(len)); }
    long GetBPLength() { return static_cast<long>(bpLength_.load()); }
    char *GetSendFileName();
    char *GetReadFileName();

    // from the stream
    void OnRuxFileCmdMsg(const uint8_t *cmd, size_t len);
    void OnRuxFileReadEvent(const unsigned char *data, int len);
    void OnRuxFileWriteEvent(const unsigned char *data, int len);
    void CheckTransFiles();
    void OnRemoteBroken();
    void Close();
    // A pooled stream starts over: nothing of the previous user's choices stays.
    void ResetAll();

private:
    void ResetRead();
    void ResetSend();
    void SendCmd(int code, const uint8_t *body = nullptr, size_t n = 0);
    std::string FinalPath(const std::string &name);
    void OnOffer(const RuxFileInfo &info);
    bool IsPresent(const std::string &path, const RuxFileInfo &info, int64_t *len);
    bool CheckBreakPoint(const std::string &tmp, int64_t *endpos);
    void StartRead(bool resume);
    void StopRead();
    void StopSend();
    void WriteOut();
    bool EnsureOpen();
    int WriteBlock();
    void AppendBreakPoint();
    void CheckDone();
    bool SendChunk();

    RuxLibrary *lib_;
    IFileStream *stream_ = nullptr;
    CLockBase lock_;
    std::atomic<IRuxFSink *> sink_{nullptr};
    // receive side
    std::atomic<int> readDone_{0};
    CRuxFile readFile_;
    std::atomic<int64_t> recvBytes_{0};
    std::atomic<int64_t> offeredLen_{0};
    std::atomic<int> bpAtEnd_{0};
    std::atomic<int64_t> writtenBytes_{0};
    std::atomic<int> readStopped_{0};
    std::atomic<int> receiving_{0};
    std::atomic<int> recvStarted_{0};
    RuxFileInfo offer_;
    CFifoArray pending_;
    std::vector<unsigned char> writeBuf_;
    std::atomic<uint64_t> bpLength_{0x200000};
    std::string saveDir_;   // guarded by lock_
    std::string saveName_;  // guarded by lock_
    bool appChoseSave_ = false;
    // send side
    CRuxFile sendFile_;
    std::atomic<int64_t> sendLen_{0};
    std::atomic<int64_t> sentBytes_{0};
    std::atomic<int64_t> readPos_{0};
    std::string sendPath_;  // guarded by lock_
    std::atomic<int> sendDone_{0};
    std::atomic<int> sendStopped_{1};
    std::atomic<int> remoteAgreed_{0};
    std::atomic<int> sending_{0};
    std::vector<unsigned char> chunk_;  // read from the file, not yet taken by the stream
    char sendNameOut_[4096];
    char readNameOut_[4096];
};

}  // namespace RUX2

#endif
