/*
 * Runs one stream's file transfer in both directions. The sender offers the file's length, base
 * name and three 10-byte samples, then, once the peer accepts, resumes or reports the file
 * present, pumps 10240-byte chunks on the data channel. The receiver settles each offer with the
 * application's sink. Incoming bytes collect in pending_ and are flushed in bpLength_-sized blocks
 * to the temporary file, which gets a break-point record after each flush until the file is whole
 * and is then renamed. Peer commands enter through OnRuxFileCmdMsg under lock_, and its handlers
 * take lock_ again (CheckDone, StopSend), so the lock is entered while already held.
 */
#include "file_base.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "byte_io.h"
#include "file_cmd.h"
#include "runtime/ref_pool.h"
#include "runtime/rux_library.h"

namespace RUX2 {

// Size of each read from the sending file; a read shorter than this means the file's end was
// reached.
static const int kChunk = 10240;

// Both sides are reset so every flag starts idle; ResetSend leaves sendStopped_ at 1, so
// CheckTransFiles pumps nothing until SendFile clears it.
CFileBase::CFileBase(RuxLibrary *lib) : lib_(lib), lock_(1), pending_(lib)
{
    memset(&offer_, 0, sizeof(offer_));
    sendNameOut_[0] = readNameOut_[0] = '\0';
    ResetRead();
    ResetSend();
}

CFileBase::~CFileBase()
{
    // Close sends the cancel commands for a transfer still under way before the files are closed.
    Close();
    ResetRead();
    ResetSend();
}

// Returns the receive side to idle but keeps the application's save folder and name. Emptying
// pending_ keeps bytes from an earlier offer out of a new file.
void CFileBase::ResetRead()
{
    readFile_.Close();
    recvBytes_ = 0;
    offeredLen_ = 0;
    writtenBytes_ = 0;
    readStopped_ = 0;
    recvStarted_ = 0;
    receiving_ = 0;
    readDone_ = 0;
    bpAtEnd_ = 0;
    pending_.Clear();
}

void CFileBase::ResetSend()
{
    sendFile_.Close();
    // A stopped flag of 1 also makes StopSend a no-op, so no cancel goes out when nothing is being
    // sent.
    sendStopped_ = 1;
    sendLen_ = 0;
    sentBytes_ = 0;
    readPos_ = 0;
    sending_ = 0;
    remoteAgreed_ = 0;
    sendDone_ = 0;
    chunk_.clear();
}

// Also forgets the save choices and the sink, so a reused stream refuses offers again until its
// new user installs a sink or a place to save.
void CFileBase::ResetAll()
{
    CSubLock g(lock_);
    ResetRead();
    ResetSend();
    saveDir_.clear();
    saveName_.clear();
    sendPath_.clear();
    appChoseSave_ = false;
    sink_.store(nullptr);
    bpLength_ = 0x200000;
    writeBuf_.clear();
    writeBuf_.shrink_to_fit();
}

void CFileBase::SendCmd(int code, const uint8_t *body, size_t n)
{
    // Commands are dropped without notice when there is no stream or it is not connected.
    if (stream_ == nullptr || stream_->IsConnected() == 0) return;
    std::vector<uint8_t> m = EncodeCmd(code, body, n);
    stream_->SendMsg(m.data(), static_cast<int>(m.size()));
}

// ---------------------------------------------------------------- settings

void CFileBase::SetSaveFileDir(const char *dir)
{
    CSubLock g(lock_);
    saveDir_ = dir != nullptr ? dir : "";
    // Only a non-empty value marks the choice: SetSaveFileDir("/d") then SetSaveFileDir("") clears
    // the folder but leaves appChoseSave_ true.
    if (!saveDir_.empty()) appChoseSave_ = true;
}

void CFileBase::SetSaveFileName(const char *name)
{
    CSubLock g(lock_);
    saveName_ = name != nullptr ? name : "";
    if (!saveName_.empty()) appChoseSave_ = true;
}

void CFileBase::SetFSink(IRuxFSink *sink)
{
    CSubLock g(lock_);
    sink_.store(sink);
}

char *CFileBase::GetSendFileName()
{
    CSubLock g(lock_);
    // The copy goes into a fixed 4096-byte buffer, so longer paths are cut short and the pointer's
    // text changes on the next call.
    snprintf(sendNameOut_, sizeof(sendNameOut_), "%s", sendPath_.c_str());
    return sendNameOut_;
}

char *CFileBase::GetReadFileName()
{
    CSubLock g(lock_);
    // During a receive this is the temporary path with its suffix; after CheckDone renames the
    // file it is the final path.
    snprintf(readNameOut_, sizeof(readNameOut_), "%s", saveName_.c_str());
    return readNameOut_;
}

// Example: 5120 acknowledged bytes of a 20480-byte file give 0.25. The value is 0 until the peer
// agreed (or, when receiving, until the offer was taken), and an empty file reports 1.0.
float CFileBase::GetPercent(int isSend)
{
    if (stream_ == nullptr) return 0.0f;
    if (isSend != 0) {
        if (remoteAgreed_ == 0) return 0.0f;
        if (sendLen_ == 0) return 1.0f;
        if (stream_->FileBytesSent() < static_cast<long long>(kOfferLen)) return 0.0f;
        return static_cast<float>(static_cast<double>(sentBytes_) / static_cast<double>(sendLen_));
    }
    if (receiving_ == 0) return 0.0f;
    if (offeredLen_ == 0) return 1.0f;
    if (stream_->FileBytesReceived() < static_cast<long long>(kOfferLen)) return 0.0f;
    return static_cast<float>(static_cast<double>(recvBytes_) / static_cast<double>(offeredLen_));
}

// ---------------------------------------------------------------- sending

int CFileBase::SendFile(const char *path)
{
    if (stream_ == nullptr || stream_->IsConnected() == 0) {
        lib_->Log("RUX not connected\n");
        return 0;
    }
    if (path == nullptr || access(path, F_OK) != 0) {
        lib_->Log("RUX access %d - %s faild \n", errno, path != nullptr ? path : "");
        return 0;
    }
    // Zeroed so a file under 20 bytes is offered with all-zero samples.
    RuxFileInfo info;
    memset(&info, 0, sizeof(info));
    {
        CSubLock g(lock_);
        ResetSend();
        sending_ = 1;
        sendDone_ = 0;
        sendPath_ = path;
        if (sendFile_.OpenFile(sendPath_, 0) == 0) {
            lib_->Log("OpenFile file %s faild\n", path);
            return 0;
        }
        lib_->Log("start send file %s \n", path);
        sendLen_ = sendFile_.GetFileLength();
        sentBytes_ = 0;
        sendStopped_ = 0;
        info.filelen = sendLen_;
        // Samples come from the same three places IsPresent reads: for a 100-byte file, bytes 0-9,
        // 50-59 and 90-99.
        if (sendLen_ >= 20) {
            sendFile_.Read(info.head, 10);
            sendFile_.SeekTo(0, sendLen_ / 2);
            sendFile_.Read(info.middle, 10);
            sendFile_.SeekTo(1, -10);
            sendFile_.Read(info.tail, 10);
        }
        // Only the base name travels; the receiver reduces it again to a single component.
        snprintf(info.filename, sizeof(info.filename), "%s", base_name(path));
        // Rewinds after sampling so the pump's first chunk starts at byte 0.
        sendFile_.Seek(0);
    }
    uint8_t body[kOfferLen];
    EncodeOffer(body, info);
    SendCmd(kCmdOffer, body, sizeof(body));
    return 1;
}

int CFileBase::SendFileW(wchar_t *path)
{
    if (stream_ == nullptr || stream_->IsConnected() == 0) return 0;
    CSubLock g(lock_);
    ResetSend();
    sendFile_.OpenFileW(path, 0);
    // Wide paths are not opened here, so nothing is ever offered this way.
    if (sendFile_.IsOpen() == 0) return 0;
    return 0;
}

void CFileBase::CheckTransFiles()
{
    // These checks run without the lock; the loop re-checks its conditions on every chunk.
    if (sending_ == 0 || sendDone_ != 0 || sendStopped_ != 0 || stream_ == nullptr) return;
    if (stream_->IsConnected() == 0 || stream_->IsFullBuffs(1) != 0) return;
    // The pump never waits: a chunk the stream refuses stays here until the
    // next acknowledgement (or stream timer) brings the pump back.
    CSubLock g(lock_);
    // readPos_ counts bytes read from the file, while sentBytes_ counts bytes the stream reports
    // written, which is what GetPercent shows.
    if (readPos_ >= sendLen_ && chunk_.empty()) return;
    while (stream_->IsFullBuffs(1) == 0 && stream_->IsConnected() != 0 && remoteAgreed_ != 0 && sendStopped_ == 0) {
        if (chunk_.empty()) {
            if (readPos_ >= sendLen_) break;
            chunk_.resize(kChunk);
            int n = sendFile_.Read(chunk_.data(), kChunk);
            if (n <= 0) {
                chunk_.clear();
                break;
            }
            chunk_.resize(static_cast<size_t>(n));
            readPos_ += n;
            // After a short read the file is closed; the readPos_ check above then keeps the loop
            // from reading it again.
            if (n < kChunk) sendFile_.Close();
            IRuxFSink *sink = sink_.load();
            // The sink sees each chunk when it is read, before the stream has taken it.
            if (sink != nullptr) sink->OnFileSendData(chunk_.data(), n);
        }
        if (!SendChunk()) break;
    }
}

bool CFileBase::SendChunk()
{
    // Once the peer reported the file done, a chunk still held is discarded instead of sent.
    if (sendDone_ != 0) {
        chunk_.clear();
        return false;
    }
    if (stream_->SendBuff(chunk_.data(), static_cast<int>(chunk_.size())) == 0) return false;
    chunk_.clear();
    return true;
}

void CFileBase::StopSend()
{
    // The exchange makes the stop one-shot: the cancel command goes out at most once per transfer.
    if (sendStopped_.exchange(1) != 0) return;
    chunk_.clear();
    SendCmd(kCmdSendCancel);
}

void CFileBase::OnRuxFileWriteEvent(const unsigned char *, int len)
{
    CSubLock g(lock_);
    // Called by the stream as data is actually written, so this drives send progress.
    sentBytes_ += len;
    IRuxFSink *sink = sink_.load();
    if (sink != nullptr) sink->OnFileSendBytes(len);
}

// ---------------------------------------------------------------- receiving

std::string CFileBase::FinalPath(const std::string &name)
{
    // A chosen save name wins over the folder, so every offer lands at that one path. With folder
    // "/data" or "/data/" and name "a.bin" the result is "/data/a.bin"; with neither chosen it is
    // "./a.bin".
    if (!saveName_.empty()) return saveName_;
    if (!saveDir_.empty()) {
        char last = saveDir_.back();
        return saveDir_ + (last == '/' || last == '\\' ? "" : "/") + name;
    }
    return "./" + name;
}

bool CFileBase::IsPresent(const std::string &path, const RuxFileInfo &info, int64_t *len)
{
    CRuxFile f;
    if (f.OpenFile(path, 0) == 0) {
        lib_->Log("Open Local file %s faild\n", path.c_str());
        return false;
    }
    int64_t n = f.GetFileLength();
    *len = n;
    // The local file counts as the offered one only at the same length, at least 30 bytes, and
    // with all three samples equal. *len reports its length even when the answer is false.
    if (n != info.filelen || n < 30) return false;
    unsigned char h[10], m[10], t[10];
    if (f.Read(h, 10) != 10) return false;
    f.SeekTo(0, n / 2);
    if (f.Read(m, 10) != 10) return false;
    f.SeekTo(1, -10);
    if (f.Read(t, 10) != 10) return false;
    return memcmp(h, info.head, 10) == 0 && memcmp(m, info.middle, 10) == 0 && memcmp(t, info.tail, 10) == 0;
}

bool CFileBase::CheckBreakPoint(const std::string &tmp, int64_t *endpos)
{
    CRuxFile f;
    if (f.OpenFile(tmp, 0) == 0) return false;
    int64_t n = f.GetFileLength();
    // A temp file smaller than one block has never been flushed and cannot resume. Example with
    // bpLength_ 4096: one flushed block plus its 57-byte record gives a 4153-byte file whose
    // record says endpos 4096, and 4096 + 57 = 4153 passes the check below.
    if (n < static_cast<int64_t>(bpLength_.load()) || n < static_cast<int64_t>(kBreakPointLen)) return false;
    uint8_t rec[kBreakPointLen];
    f.SeekTo(1, -static_cast<long long>(kBreakPointLen));
    if (f.Read(rec, sizeof(rec)) != static_cast<int>(sizeof(rec))) return false;
    BreakPoint bp;
    if (!DecodeBreakPoint(rec, bp) || bp.filelen != offeredLen_) return false;
    // The record is the file's last 57 bytes and says what lies before it;
    // resuming from anywhere else would write the rest at the wrong place.
    if (bp.endpos < 0 || bp.endpos > bp.filelen || bp.endpos + static_cast<int64_t>(kBreakPointLen) != n) return false;
    *endpos = bp.endpos;
    return true;
}

void CFileBase::OnOffer(const RuxFileInfo &info)
{
    // Runs under lock_ from OnRuxFileCmdMsg. ResetRead clears any earlier receive before
    // offeredLen_ is set.
    offer_ = info;
    ResetRead();
    offeredLen_ = info.filelen;
    IRuxFSink *sink = sink_.load();
    std::string name = SafeFileComponent(info.filename);
    // Refused: a negative length, a name with nothing safe in it, and any
    // offer to a stream whose application chose neither a sink nor a place.
    if (info.filelen < 0 || name.empty() || (sink == nullptr && !appChoseSave_)) {
        lib_->Log("refuse file offer %lld\n", static_cast<long long>(info.filelen));
        StopRead();
        return;
    }
    int decision = 1;
    bool fresh = false;
    std::string path = FinalPath(name);
    if (sink != nullptr) {
        // An overwrite answer of 1 starts fresh: the present-file check is skipped and any
        // break-point record is ignored.
        if (sink->OnFileOverwrite(&info) == 1) {
            fresh = true;
        } else {
            int64_t len = 0;
            if (IsPresent(path, info, &len)) {
                int answer = sink->OnFileOffer(&info, 0);
                // The peer's file is already here, so the receive completes with no data: Present
                // tells the sender all bytes are delivered, and Done follows.
                if (answer == 1 || answer == 2) {
                    recvBytes_ = len;
                    writtenBytes_ = len;
                    receiving_ = 1;
                    readDone_ = 1;
                    SendCmd(kCmdPresent);
                    sink->OnFileStart(path.c_str(), 0);
                    saveName_ = path;
                    sink->OnFileDone(path.c_str(), 0);
                    SendCmd(kCmdDone);
                } else {
                    lib_->Log("cancle read %d\n", answer);
                    StopRead();
                }
                return;
            }
        }
    }
    const char *suffix = lib_->Cfg()->tempSuffix;
    // The temporary file is the final path plus the configured suffix; CheckDone strips that
    // suffix again.
    std::string tmp = path + suffix;
    int64_t endpos = 0;
    bool valid = CheckBreakPoint(tmp, &endpos);
    // A decision of 2 resumes, 1 starts anew and anything else refuses. Without a sink the
    // decision stays 1, so such a stream never resumes.
    if (!fresh && valid) {
        decision = sink != nullptr ? sink->OnFileOffer(&info, 1) : 1;
    } else if (sink != nullptr) {
        decision = sink->OnFileOffer(&info, 0);
        // When no resume was offered, a stale temporary file is removed so the new receive starts
        // from an empty file.
        unlink(tmp.c_str());
    }
    path = FinalPath(name);  // the sink may have chosen a name meanwhile
    CreateMultiDir(path, 1);
    saveName_ = path + suffix;
    if (decision == 2) {
        // A 2 answered to a non-resume offer resumes from byte 0.
        writtenBytes_ = valid ? endpos : 0;
        recvBytes_ = writtenBytes_.load();
        StartRead(true);
        sink = sink_.load();
        if (sink != nullptr) {
            sink->OnFileReadBytes(writtenBytes_);
            sink->OnFileResume(writtenBytes_, 0);
        }
    } else if (decision == 1) {
        StartRead(false);
    } else {
        StopRead();
    }
}

void CFileBase::StartRead(bool resume)
{
    // Marks that a receive was started, so Close will stop it.
    recvStarted_ = 1;
    IRuxFSink *sink = sink_.load();
    if (!resume) {
        if (readFile_.CreateFile(saveName_) != 0) {
            receiving_ = 1;
            SendCmd(kCmdAccept);
            lib_->Log("AGREE READ FILE %s\n", saveName_.c_str());
            // For a zero-length offer both counts already meet offeredLen_ of 0, so CheckDone
            // finishes the file at once.
            CheckDone();
            readFile_.Close();
        } else {
            readStopped_ = 1;
            uint8_t code = 1;
            // The peer gets a one-byte error code here and 3 on the resume path, while the local
            // sink gets 20 in both cases.
            SendCmd(kCmdError, &code, 1);
            lib_->Log("create file faild %s\n", saveName_.c_str());
            if (sink != nullptr) sink->OnFileError(20);
        }
        return;
    }
    if (readFile_.OpenFile(saveName_, 0) != 0) {
        receiving_ = 1;
        // A non-empty temp file ends in its break-point record; flagging it makes the first
        // WriteBlock overwrite it.
        bpAtEnd_ = readFile_.GetFileLength() != 0 ? 1 : 0;
        uint8_t pos[8];
        cms::store_le64(pos, static_cast<uint64_t>(writtenBytes_.load()));
        // The resume position goes to the peer as 8 little-endian bytes, which its kCmdResume
        // handler seeks to.
        SendCmd(kCmdResume, pos, sizeof(pos));
        lib_->Log("AGREE CONTINUE READ FILE %s\n", saveName_.c_str());
        readFile_.Close();
    } else {
        readStopped_ = 1;
        uint8_t code = 3;
        SendCmd(kCmdError, &code, 1);
        lib_->Log("OpenFile file faild %s\n", saveName_.c_str());
        if (sink != nullptr) sink->OnFileError(20);
    }
}

void CFileBase::StopRead()
{
    // CheckDone runs first so a file that is in fact whole is still renamed and reported done.
    CheckDone();
    readFile_.Close();
    if (readStopped_.exchange(1) != 0) return;
    SendCmd(kCmdReadCancel);
}

void CFileBase::OnRuxFileReadEvent(const unsigned char *data, int len)
{
    // receiving_ is checked before taking the lock so data for an unaccepted offer costs nothing.
    if (receiving_ == 0 || len <= 0) return;
    CSubLock g(lock_);
    // Nothing beyond what was offered is taken, nor anything after the end.
    if (readDone_ != 0 || readStopped_ != 0) return;
    int64_t room = offeredLen_ - recvBytes_;
    if (room <= 0) return;
    // Example: offered 100, received 90, an event of 25 bytes gives 10 taken and 15 dropped.
    if (len > room) len = static_cast<int>(room);
    IRuxFSink *sink = sink_.load();
    if (sink != nullptr) {
        sink->OnFileReadBytes(len);
        sink->OnFileReadData(data, len);
    }
    pending_.AddBuff(data, len, 0);
    recvBytes_ += len;
    WriteOut();
}

bool CFileBase::EnsureOpen()
{
    if (readFile_.IsOpen() != 0) return true;
    // Each event closes the file at its end, so the next write reopens it here.
    if (readFile_.ReOpenLastFile() != 0) return true;
    readFile_.Close();
    return false;
}

int CFileBase::WriteBlock()
{
    // writeBuf_ grows to one block and is kept until the file completes, so each flush takes at
    // most bpLength_ bytes.
    size_t cap = static_cast<size_t>(bpLength_.load());
    if (writeBuf_.size() < cap) writeBuf_.resize(cap);
    int n = pending_.GetBuff(writeBuf_.data(), static_cast<int>(cap), 0);
    if (n <= 0) return 0;
    if (bpAtEnd_ != 0) {
        readFile_.SeekTo(1, -static_cast<long long>(kBreakPointLen));  // the old record is overwritten
        bpAtEnd_ = 0;
    }
    int w = readFile_.Write(writeBuf_.data(), n);
    // writtenBytes_ adds the bytes the file took, so it can fall behind recvBytes_ if a write is
    // short.
    writtenBytes_ += w;
    return n;
}

void CFileBase::AppendBreakPoint()
{
    // No record is written for an empty offer, a file already whole, or when one already ends the
    // file.
    if (offeredLen_ == 0 || writtenBytes_ >= offeredLen_ || bpAtEnd_ != 0) return;
    BreakPoint bp;
    bp.filelen = offeredLen_;
    bp.endpos = writtenBytes_;
    uint8_t rec[kBreakPointLen];
    EncodeBreakPoint(rec, bp);
    // The record goes at the current end, so its endpos plus the record's length equals the file
    // length, as CheckBreakPoint requires.
    readFile_.Seek(1);
    readFile_.Write(rec, sizeof(rec));
    bpAtEnd_ = 1;
}

void CFileBase::WriteOut()
{
    bool wrote = false;
    // Example with bpLength_ 1024 and an offer of 3000: at 2500 received, two blocks are written
    // (2048) and a record is appended with 452 bytes still pending. At 3000 received no full block
    // is pending, so the drain below writes the last 952 bytes over the record, reaching 3000.
    while (pending_.GetTotalBuffLength() >= bpLength_.load()) {
        if (!EnsureOpen()) return;
        if (WriteBlock() <= 0) break;
        wrote = true;
    }
    if (recvBytes_ >= offeredLen_) {
        if (!EnsureOpen()) return;
        while (writtenBytes_ < offeredLen_ && readStopped_ == 0 && WriteBlock() > 0) {}
    }
    // A record follows only a full-block flush that left the file incomplete.
    if (wrote && writtenBytes_ < offeredLen_) AppendBreakPoint();
    // The file is closed after every event, so no handle is held between arrivals.
    readFile_.Close();
    CheckDone();
}

void CFileBase::CheckDone()
{
    if (receiving_ == 0 || readDone_ != 0) return;
    // Both counts must reach the offered length: bytes received and bytes actually in the file.
    if (recvBytes_ < offeredLen_ || writtenBytes_ < offeredLen_) return;
    if (recvBytes_ != writtenBytes_) RuxReportLine("FileBase", 758);
    readFile_.Close();
    size_t sl = strlen(lib_->Cfg()->tempSuffix);
    // The final name is the temp name with the suffix length cut off; a name shorter than the
    // suffix is used unchanged.
    std::string final = saveName_.size() >= sl ? saveName_.substr(0, saveName_.size() - sl) : saveName_;
    // Any existing file at the final path is removed so the rename can take its place.
    unlink(final.c_str());
    rename(saveName_.c_str(), final.c_str());
    saveName_ = final;
    writeBuf_.clear();
    writeBuf_.shrink_to_fit();
    readDone_ = 1;
    {
        CSubLock g(lock_);
        IRuxFSink *sink = sink_.load();
        if (sink != nullptr) sink->OnFileDone(final.c_str(), 0);
    }
    SendCmd(kCmdDone);
}

// ---------------------------------------------------------------- commands

void CFileBase::OnRuxFileCmdMsg(const uint8_t *cmd, size_t len)
{
    int code = 0;
    const uint8_t *body = nullptr;
    // A malformed or unknown command is ignored; every known one is handled under lock_.
    if (DecodeCmd(cmd, len, &code, &body) != 0) return;
    CSubLock g(lock_);
    IRuxFSink *sink = sink_.load();
    switch (code) {
    case kCmdOffer: {
        RuxFileInfo info;
        DecodeOffer(body, info);
        OnOffer(info);
        break;
    }
    case kCmdError:
        lib_->Log("erro code %d\n", body[0]);
        // An error from the peer stops our sending; the pump sees the flag and stops.
        sendStopped_ = 1;
        if (sink != nullptr) {
            sink->OnFileError(20);
            sink->OnFileAbort(0);
        }
        break;
    case kCmdAccept:
        // Progress restarts at 0, and remoteAgreed_ lets CheckTransFiles start pumping.
        sentBytes_ = 0;
        remoteAgreed_ = 1;
        lib_->Log("Remote agree to send file\n");
        if (sink != nullptr) sink->OnFileStart(sendPath_.c_str(), 1);
        break;
    case kCmdResume: {
        int64_t pos = static_cast<int64_t>(cms::load_le64(body));
        // A position outside the file can be no resume of it.
        if (pos < 0 || pos > sendLen_) {
            StopSend();
            if (sink != nullptr) sink->OnFileAbort(0);
            break;
        }
        remoteAgreed_ = 1;
        if (sink != nullptr) {
            sink->OnFileStart(sendPath_.c_str(), 1);
            sink->OnFileResume(pos, 1);
            sink->OnFileSendBytes(pos);
        }
        // The file, both counters and any chunk read from the old position are moved to the peer's
        // position.
        sendFile_.SeekTo(0, pos);
        sentBytes_ = pos;
        readPos_ = pos;
        chunk_.clear();
        break;
    }
    case kCmdSendCancel:
        // The peer stopped sending: a file that is already whole still completes, anything else
        // stops without a rename, and the cancel is acknowledged.
        CheckDone();
        readFile_.Close();
        readStopped_ = 1;
        SendCmd(kCmdSendCancelAck);
        lib_->Log("remote cancle send ok\n");
        if (sink != nullptr) sink->OnFileAbort(1);
        break;
    case kCmdReadCancel:
        // The peer stopped taking our file, so the pump stops and any chunk held is dropped.
        sendStopped_ = 1;
        chunk_.clear();
        if (receiving_ != 0 && readDone_ == 0 && readStopped_ == 0) WriteOut();
        SendCmd(kCmdReadCancelAck);
        lib_->Log("remote cancle read ok\n");
        if (sink != nullptr) sink->OnFileAbort(0);
        break;
    case kCmdDone:
        // Done counts only for a send the peer agreed to.
        if (sending_ != 0 && remoteAgreed_ != 0) {
            sendDone_ = 1;
            lib_->Log("send done \n");
            if (sink != nullptr) sink->OnFileDone(sendPath_.c_str(), 1);
        }
        break;
    case kCmdPresent:
        // The peer already has the file: both counters jump to its length, so GetPercent reports 1
        // and the pump reads nothing.
        sentBytes_ = sendLen_.load();
        readPos_ = sendLen_.load();
        remoteAgreed_ = 1;
        if (sink != nullptr) sink->OnFileStart(sendPath_.c_str(), 1);
        break;
    case kCmdSendCancelAck:
        if (sink != nullptr) sink->OnFileCancelled(1);
        break;
    case kCmdReadCancelAck:
        if (sink != nullptr) sink->OnFileCancelled(0);
        break;
    default: break;
    }
}

void CFileBase::Cancel(int isSend)
{
    CSubLock g(lock_);
    if (isSend != 0) {
        StopSend();
    } else {
        StopRead();
    }
}

void CFileBase::OnRemoteBroken()
{
    CSubLock g(lock_);
    IRuxFSink *sink = sink_.load();
    if (sink == nullptr) return;
    // A transfer already done is not aborted by the link's end.
    if (receiving_ != 0 && readStopped_ == 0 && readDone_ == 0) sink->OnFileAbort(1);
    if (remoteAgreed_ != 0 && sendStopped_ == 0 && sendDone_ == 0) sink->OnFileAbort(0);
}

void CFileBase::Close()
{
    CSubLock g(lock_);
    // A receive is stopped only if one was started, so no stray read cancel is sent; pending bytes
    // are dropped.
    if (recvStarted_ != 0) StopRead();
    if (sending_ != 0) StopSend();
    pending_.Clear();
}

}  // namespace RUX2
