// File transfer between real engines on loopback (clean and with 5 % loss in
// a UDP relay of the test): sizes around every boundary, resume from the
// break-point record after a cut, a file already present, both cancels, and
// what an offer from a peer may and may not do. Also the path helpers and
// the command and record codecs.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "byte_io.h"
#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "file/file_cmd.h"
#include "file/rux_file.h"
#include "runtime/md5.h"
#include "rux2_runtime.h"
#include "sha256.h"
#include "sim_link.h"
#include "subprocess.h"

using namespace RUX2;
using namespace rux2test;
using cms::test::TempDir;

namespace {

// The variable only has to be present; its value is never read. Its presence adds the lossy 50 MiB
// case in Sizes.
bool Big() { return getenv("RUX2_BIG_TRANSFER") != nullptr; }

// Writes size bytes drawn from a 64-bit Mersenne Twister with this seed and returns the SHA-256
// hex digest of exactly what was written, so the same size and seed give the same file and digest.
// Each draw fills 8 bytes; a block length not divisible by 8 takes only the first bytes of the
// last draw. For example, size 19 uses draws at 0, 8 and 16 and copies 3 bytes of the third.
std::string WriteFile(const std::string &path, uint64_t size, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::ofstream f(path, std::ios::binary);
    std::vector<char> block(1 << 16);
    Sha256 sha;
    for (uint64_t done = 0; done < size;) {
        // Blocks are 64 KiB and the last one holds whatever is left; size 0 writes nothing and
        // returns the digest of no bytes.
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
        for (size_t i = 0; i < n; i += 8) {
            uint64_t v = rng();
            memcpy(&block[i], &v, std::min<size_t>(8, n - i));
        }
        f.write(block.data(), static_cast<std::streamsize>(n));
        sha.Update(block.data(), n);
        done += n;
    }
    return sha.HexDigest();
}

// Hashes the whole file in 64 KiB reads. A file that cannot be opened yields "missing", which
// never equals a hex digest, so an absent output fails the comparison.
std::string HashFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return "missing";
    Sha256 sha;
    std::vector<char> block(1 << 16);
    while (f) {
        f.read(block.data(), static_cast<std::streamsize>(block.size()));
        // gcount gives the bytes the last read really returned, so a short final read is hashed
        // exactly and a read that hits end of file adds nothing.
        sha.Update(block.data(), static_cast<size_t>(f.gcount()));
    }
    return sha.HexDigest();
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Command codes each stream received, seen through the engine callback.
std::mutex g_cmdLock;
std::condition_variable g_cmdCv;
// Keyed by the stream pointer cast to long. Each list keeps arrival order, and the tests compare
// whole lists.
std::map<long, std::vector<int>> g_cmds;

// Records only event 1 with at least 32 bytes whose bytes 4 to 7 are 1, 2, 3, 4. The command code
// is the little-endian 32-bit value at offset 12, and every other event is ignored.
void OnEngineEvent(int event, int, long stream, unsigned char *d, int n)
{
    if (event != 1 || n < 32 || d[4] != 1 || d[5] != 2 || d[6] != 3 || d[7] != 4) return;
    std::lock_guard<std::mutex> g(g_cmdLock);
    g_cmds[stream].push_back(static_cast<int>(cms::load_le32(d + 12)));  // converted in place by then
    // notify_all wakes every WaitCmd and CmdsAfter caller; each one rechecks its own stream's
    // list.
    g_cmdCv.notify_all();
}

// Returns true once code is in t's list and false after ms milliseconds without it. operator[]
// creates an empty list for a stream that has not been heard from yet.
bool WaitCmd(IRuxTcp *t, int code, int ms)
{
    std::unique_lock<std::mutex> g(g_cmdLock);
    return g_cmdCv.wait_for(g, std::chrono::milliseconds(ms), [&] {
        auto &v = g_cmds[reinterpret_cast<long>(t)];
        return std::find(v.begin(), v.end(), code) != v.end();
    });
}

// The command list of t once it has n entries (the sink may hear of a command
// just before the engine callback does).
std::vector<int> CmdsAfter(IRuxTcp *t, size_t n, int ms = 5000)
{
    std::unique_lock<std::mutex> g(g_cmdLock);
    // On time-out the list is returned as it stands, shorter than n, so the caller's comparison
    // shows what did arrive.
    g_cmdCv.wait_for(g, std::chrono::milliseconds(ms), [&] { return g_cmds[reinterpret_cast<long>(t)].size() >= n; });
    return g_cmds[reinterpret_cast<long>(t)];
}

// Counts the file events under m and wakes WaitFor waiters after each counted one; OnFileResume
// records without waking.
struct FileSink : IRuxFSink {
    std::mutex m;
    std::condition_variable cv;
    bool resume = true;  // answer 2 when a resume is possible
    // The answer given when no resume is possible or resume is false.
    int offerAnswer = 1;
    std::vector<int> offers;  // canResume of each question
    std::vector<long long> resumes;
    std::string donePath;
    int readDone = 0, sendDone = 0, errors = 0, starts = 0;
    // Index 1 holds read-side aborts and send-side cancels; index 0 holds the other side of each.
    int aborts[2] = {0, 0}, cancelled[2] = {0, 0};
    long long readBytes = 0;
    // Called with the new total after m is released, so it runs without holding the sink's lock.
    std::function<void(long long)> onRead;

    void Note() { cv.notify_all(); }
    bool WaitFor(const std::function<bool()> &pred, int ms)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
    int OnFileOffer(const RuxFileInfo *, int canResume) override
    {
        std::lock_guard<std::mutex> g(m);
        offers.push_back(canResume);
        // For example, canResume 1 with resume true gives 2, while canResume 0 gives offerAnswer
        // (1 unless a test changes it).
        return canResume != 0 && resume ? 2 : offerAnswer;
    }
    void OnFileStart(const char *, int) override
    {
        std::lock_guard<std::mutex> g(m);
        ++starts;
        Note();
    }
    void OnFileAbort(int readSide) override
    {
        std::lock_guard<std::mutex> g(m);
        ++aborts[readSide != 0 ? 1 : 0];
        Note();
    }
    void OnFileDone(const char *path, int isSend) override
    {
        std::lock_guard<std::mutex> g(m);
        if (isSend != 0) {
            ++sendDone;
        } else {
            ++readDone;
            donePath = path;
        }
        Note();
    }
    void OnFileResume(long long pos, int) override
    {
        std::lock_guard<std::mutex> g(m);
        resumes.push_back(pos);
    }
    void OnFileReadBytes(long long n) override
    {
        long long total;
        {
            std::lock_guard<std::mutex> g(m);
            // Adds n and keeps the new sum for onRead in one step.
            total = readBytes += n;
            Note();
        }
        if (onRead) onRead(total);
    }
    void OnFileSendBytes(long long) override {}
    void OnFileSendData(const unsigned char *, long long) override {}
    void OnFileReadData(const unsigned char *, long long) override {}
    // Answers 0 to every overwrite question.
    int OnFileOverwrite(const RuxFileInfo *) override { return 0; }
    void OnFileError(int) override
    {
        std::lock_guard<std::mutex> g(m);
        ++errors;
        Note();
    }
    void OnFileCancelled(int isSend) override
    {
        std::lock_guard<std::mutex> g(m);
        ++cancelled[isSend != 0 ? 1 : 0];
        Note();
    }
};

// The receiving side installs what the test chose when the first offer comes.
struct Receiver : Events {
    // Both stay empty until the test sets them; with neither set, the stream gets no sink and no
    // folder from here.
    IRuxFSink *sink = nullptr;
    std::string dir;
    // Runs when b reports a file stream, so a test sets sink and dir after the pair is up and
    // before the first offer. The event is then handed on to Events.
    void OnFileStreamConnect(IRuxTcp *t, int code) override
    {
        if (sink != nullptr) t->SetFSink(sink);
        if (!dir.empty()) t->SetSaveFileDir(&dir[0]);
        Events::OnFileStreamConnect(t, code);
    }
};

// Two engines on loopback. a connects to b, ta is a's stream, and tb is the stream b reports in
// its first connect event. sa is put on ta at construction, while sb reaches tb only through eb.
struct FilePair {
    Events ea;
    Receiver eb;
    FileSink sa, sb;
    IRuxlink *a = nullptr, *b = nullptr;
    uint16_t pb = 0;
    IRuxTcp *ta = nullptr, *tb = nullptr;
    std::unique_ptr<UdpRelay> relay;
    // Fixed seed, so the loss draws start from the same sequence on each run.
    std::mt19937 rng{7};

    // With loss or drop, the streams talk through a UDP relay that drops
    // datagrams at that rate, or those drop chooses.
    explicit FilePair(double loss = 0, std::function<bool(bool, const unsigned char *, size_t)> drop = nullptr)
    {
        a = StartEngine(&ea, nullptr);
        // Only b returns a port in pb; a connects to it directly or through the relay.
        b = StartEngine(&eb, &pb);
        a->SetCB(OnEngineEvent);
        b->SetCB(OnEngineEvent);
        uint16_t to = pb;
        // Any loss above 0, or a drop function, puts the relay between the engines. A custom drop
        // takes the place of the random loss.
        if (loss > 0 || drop) {
            relay.reset(new UdpRelay(pb));
            if (drop) {
                relay->dropIf = std::move(drop);
            } else {
                relay->dropIf = [this, loss](bool, const unsigned char *, size_t) {
                    return std::uniform_real_distribution<double>(0, 1)(rng) < loss;
                };
            }
            relay->Start();
            // a then connects to the relay's port instead of b's.
            to = relay->Port();
        }
        ta = a->Connect(const_cast<char *>("127.0.0.1"), to, 1, 0, 0, 50, nullptr, nullptr, nullptr);
        // tb is set only if the connect succeeded and b reported a connect within 5 s; otherwise
        // Ok fails.
        if (ta != nullptr && ta->IsConnected() != 0 && eb.WaitFor([&] { return !eb.connects.empty(); }, 5000))
            tb = eb.Locked([&] { return eb.connects[0].first; });
        if (ta != nullptr) ta->SetFSink(&sa);
    }
    ~FilePair()
    {
        // Both engines are destroyed before the relay.
        a->Destroy();
        b->Destroy();
        relay.reset();
        // The next pair's streams may get these streams' addresses.
        std::lock_guard<std::mutex> g(g_cmdLock);
        g_cmds.clear();
    }
    // Tests assert this first, since they use both streams unchecked afterwards.
    bool Ok() const { return ta != nullptr && tb != nullptr; }
};

struct SizeCase {
    const char *name;
    uint64_t size;
    double loss;
};

class FileSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSizes, ArriveWhole)
{
    TempDir dir;
    std::string src = dir.File("source.bin");
    // Seed size + 1 gives each size its own content.
    std::string want = WriteFile(src, GetParam().size, GetParam().size + 1);
    // Only the receive folder is made here.
    mkdir(dir.File("in").c_str(), 0755);
    FilePair p(GetParam().loss);
    ASSERT_TRUE(p.Ok());
    // Set after the connection but before SendFile, so Receiver installs them on the file stream
    // that the offer brings.
    p.eb.sink = &p.sb;
    p.eb.dir = dir.File("in");
    ASSERT_EQ(p.ta->SendFile(&src[0]), 1);
    // Sizes over 8 MiB, here only the 50 MiB case, get 240 s; the rest get 60 s.
    int ms = GetParam().size > (8u << 20) ? 240000 : 60000;
    ASSERT_TRUE(p.sa.WaitFor([&] { return p.sa.sendDone == 1; }, ms));
    ASSERT_TRUE(p.sb.WaitFor([&] { return p.sb.readDone == 1; }, 5000));
    EXPECT_EQ(p.sb.donePath, dir.File("in") + "/source.bin");
    EXPECT_EQ(HashFile(dir.File("in/source.bin")), want);
    // The .TRUX name is the receiver's temporary file, and it must be gone once the file is done.
    EXPECT_FALSE(Exists(dir.File("in/source.bin.TRUX")));
    EXPECT_EQ(p.ta->IsDone(1), 1);
    EXPECT_EQ(p.tb->IsDone(0), 1);
    EXPECT_EQ(p.ta->GetTotalSendfileLen(), static_cast<long long>(GetParam().size));
    EXPECT_EQ(p.tb->GetTotalReadfileLen(), static_cast<long long>(GetParam().size));
    // The sender's stream sees exactly two commands: the accept and the done.
    EXPECT_EQ(CmdsAfter(p.ta, 2), (std::vector<int>{kCmdAccept, kCmdDone}));
    EXPECT_EQ(std::string(p.ta->GetSendFileName()), src);
    // The acknowledgements of the last chunks may come after the receiver's 55.
    for (int i = 0; i < 500 && p.ta->GetPercent(1) < 1.0f; ++i) usleep(10000);
    EXPECT_FLOAT_EQ(p.ta->GetPercent(1), 1.0f);
}

// Every size runs clean and with 5 % loss, except that the lossy 50 MiB run needs Big. That gives
// 23 cases normally and 24 with the variable set.
std::vector<SizeCase> Sizes()
{
    std::vector<SizeCase> v;
    // Each size sits just below, at or just above a boundary; the 2 MiB ones match the default
    // break-point length that GetBPLength reports later.
    static const std::pair<const char *, uint64_t> sizes[] = {{"0", 0},
                                                              {"19", 19},
                                                              {"20", 20},
                                                              {"29", 29},
                                                              {"30", 30},
                                                              {"10239", 10239},
                                                              {"10240", 10240},
                                                              {"10241", 10241},
                                                              {"2MiBm1", (2u << 20) - 1},
                                                              {"2MiB", 2u << 20},
                                                              {"2MiBp1", (2u << 20) + 1},
                                                              {"50MiB", 50u << 20}};
    for (auto &s : sizes) {
        v.push_back({s.first, s.second, 0});
        // The lossy run of the biggest size only with RUX2_BIG_TRANSFER.
        if (s.second < (50u << 20) || Big()) v.push_back({s.first, s.second, 0.05});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Loopback, FileSizes, ::testing::ValuesIn(Sizes()),
                         [](const ::testing::TestParamInfo<SizeCase> &i) {
                             // For example, "2MiBp1_loss5" or "0_clean".
                             return std::string(i.param.name) + (i.param.loss > 0 ? "_loss5" : "_clean");
                         });

// The link dies once the receiver has read 12 MiB, with little more than
// 13 MiB of the stream's data let through: the receiver keeps the whole
// 2 MiB blocks of what it read, and a new offer resumes there.
TEST(FileTransfer, ACutTransferResumesFromItsBreakPoint)
{
    TempDir dir;
    // 20 MiB is ten 2 MiB blocks, and the cut comes after six.
    const uint64_t size = 20u << 20;
    const long long kBlock = 2 << 20;
    std::string src = dir.File("movie.bin");
    std::string want = WriteFile(src, size, 3);
    std::string in = dir.File("in");
    mkdir(in.c_str(), 0755);
    std::string tmp = in + "/movie.bin.TRUX";
    long long readAtEnd = 0;
    {
        // Data sequences from the one that would take the payload let
        // through past 13 MiB onwards are held back; earlier ones, resends
        // and any a socket dropped on the way still pass, so the receiver
        // gets everything before that point. Everything stops, both ways,
        // once the receiver has read 12 MiB.
        enum { kOpen, kHeld, kCut };
        const PacketLayout &L = TestLibrary().Layout();
        // One flag per 16-bit sequence number, set when a packet's payload has been counted, so
        // resends pass without being counted twice.
        std::vector<bool> seen(65536);
        uint64_t crossed = 0;
        int first = -1, boundary = INT_MAX;  // sequence offsets from the first data seen
        // kCut is set by onRead and makes the filter drop every datagram in both directions.
        std::atomic<int> phase{kOpen};
        FilePair p(0, [&](bool toServer, const unsigned char *d, size_t n) {
            if (phase.load() == kCut) return true;
            uint16_t flags = cms::load_le16(d + 6);
            // Only a-to-b datagrams longer than the header, of data type on channel 1, are looked
            // at; everything else passes until the cut.
            if (!toServer || n <= kHeadLen || PacketType(flags, L) != kTypeData || PacketChannel(flags, L) != 1)
                return false;
            // The sequence is big-endian at byte 4, and the flags read above are little-endian at
            // byte 6.
            uint16_t seq = cms::load_be16(d + 4);
            if (first < 0) first = seq;
            // The difference is taken modulo 65536 and read as signed, so wraparound keeps the
            // order: first 65530 and seq 4 give offset 10.
            int offset = static_cast<int16_t>(static_cast<uint16_t>(seq - first));
            // Once boundary is set, every packet at or past it is dropped, resends included.
            if (offset >= boundary) return true;
            // While held, earlier sequences pass uncounted. Before that, a sequence already
            // counted is a resend and passes.
            if (phase.load() == kHeld || seen[seq]) return false;
            // The first packet whose payload would take the count past 13 MiB becomes the boundary
            // and is dropped itself.
            if (crossed + (n - kHeadLen) > (13u << 20)) {
                boundary = offset;
                phase.store(kHeld);
                return true;
            }
            seen[seq] = true;
            crossed += n - kHeadLen;
            return false;
        });
        ASSERT_TRUE(p.Ok());
        // Reading 6 blocks, 12 MiB, cuts everything.
        p.sb.onRead = [&](long long total) {
            if (total >= 6 * kBlock) phase.store(kCut);
        };
        p.ta->SetTimeOut(10, 1, 2);  // a 2 s link time-out ends both sides soon after the cut
        p.tb->SetTimeOut(10, 1, 2);
        p.eb.sink = &p.sb;
        p.eb.dir = in;
        ASSERT_EQ(p.ta->SendFile(&src[0]), 1);
        // The receiver's link breaks by time-out once nothing passes.
        ASSERT_TRUE(p.eb.WaitFor([&] { return !p.eb.brokens.empty(); }, 60000));
        EXPECT_EQ(kCut, phase.load());
        ASSERT_TRUE(p.sb.WaitFor([&] { return p.sb.aborts[1] == 1; }, 60000));  // aborted by the broken link
        EXPECT_EQ(p.sb.readDone, 0);
        std::lock_guard<std::mutex> g(p.sb.m);
        // Copied under the sink's lock for the checks made after the pair is gone.
        readAtEnd = p.sb.readBytes;
    }
    // The temporary file ends in one record that names the bytes before it.
    std::ifstream f(tmp, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(f.good());
    // ate opens the file at its end, so tellg gives the file length.
    long long len = static_cast<long long>(f.tellg());
    ASSERT_GT(len, static_cast<long long>(kBreakPointLen));
    std::vector<uint8_t> rec(kBreakPointLen);
    f.seekg(len - static_cast<long long>(kBreakPointLen));
    f.read(reinterpret_cast<char *>(rec.data()), static_cast<std::streamsize>(rec.size()));
    // The record as read here: a fixed 64-bit mark at 0, the file length at 8, the end position at
    // 16, then the MD5 hex string of the first 24 bytes ending in a nul at 56.
    EXPECT_EQ(cms::load_le64(rec.data()), 0xFEEFEFEFull);
    EXPECT_EQ(cms::load_le64(rec.data() + 8), size);
    long long endpos = static_cast<long long>(cms::load_le64(rec.data() + 16));
    EXPECT_EQ(endpos, len - static_cast<long long>(kBreakPointLen));
    // For example, 12.5 MiB read gives 6 blocks, or 12 MiB; the bytes of a partly read block are
    // not kept.
    EXPECT_EQ(endpos, readAtEnd / kBlock * kBlock);  // the whole blocks of what was read
    EXPECT_GE(endpos, 6 * kBlock);
    // The 32 hex characters starting at byte 24 end at 56, where the nul is checked next.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.data() + 24)), CMD5Checksum::GetMD5(rec.data(), 24));
    EXPECT_EQ(rec[56], 0);

    // A clean pair on the same folder, so the receiver finds the temporary file, asks with
    // canResume 1 and sb answers 2.
    FilePair p;
    ASSERT_TRUE(p.Ok());
    p.eb.sink = &p.sb;
    p.eb.dir = in;
    ASSERT_EQ(p.ta->SendFile(&src[0]), 1);
    ASSERT_TRUE(p.sa.WaitFor([&] { return p.sa.sendDone == 1; }, 60000));
    ASSERT_TRUE(p.sb.WaitFor([&] { return p.sb.readDone == 1; }, 5000));
    EXPECT_EQ(CmdsAfter(p.ta, 2), (std::vector<int>{kCmdResume, kCmdDone}));
    EXPECT_EQ(p.sb.offers, (std::vector<int>{1}));
    // Both sides report the resume at endpos, the start of the first block that was not kept.
    EXPECT_EQ(p.sa.resumes, (std::vector<long long>{endpos}));
    EXPECT_EQ(p.sb.resumes, (std::vector<long long>{endpos}));
    EXPECT_EQ(p.sb.readBytes, static_cast<long long>(size));  // the resume position, then the rest
    EXPECT_EQ(HashFile(in + "/movie.bin"), want);
    EXPECT_FALSE(Exists(tmp));
}

TEST(FileTransfer, AFileAlreadyPresentIsAcceptedWithoutData)
{
    TempDir dir;
    std::string src = dir.File("same.bin");
    std::string want = WriteFile(src, 100000, 9);
    FilePair p;
    ASSERT_TRUE(p.Ok());
    p.eb.sink = &p.sb;
    p.eb.dir = dir.File("in");
    ASSERT_EQ(p.ta->SendFile(&src[0]), 1);
    ASSERT_TRUE(p.sa.WaitFor([&] { return p.sa.sendDone == 1; }, 20000));
    // The bytes read in the first transfer; the second transfer must add none.
    long long firstBytes = p.sb.readBytes;
    ASSERT_EQ(p.ta->SendFile(&src[0]), 1);
    ASSERT_TRUE(p.sa.WaitFor([&] { return p.sa.sendDone == 2; }, 20000));
    // The second offer is answered kCmdPresent because in/same.bin is already there from the first
    // run.
    EXPECT_EQ(CmdsAfter(p.ta, 4), (std::vector<int>{kCmdAccept, kCmdDone, kCmdPresent, kCmdDone}));
    EXPECT_EQ(p.sb.readBytes, firstBytes);  // no data the second time
    EXPECT_EQ(p.sb.offers, (std::vector<int>{0, 0}));
    EXPECT_EQ(HashFile(dir.File("in/same.bin")), want);
}

TEST(FileTransfer, CancelsAreAcknowledged)
{
    TempDir dir;
    std::string src = dir.File("big.bin");
    // 64 MiB is large enough that the transfer is still going when it is cancelled.
    WriteFile(src, 64u << 20, 4);
    {
        // The sender cancels: 53, answered 57.
        FilePair p;
        ASSERT_TRUE(p.Ok());
        p.eb.sink = &p.sb;
        p.eb.dir = dir.File("in");
        ASSERT_EQ(p.ta->SendFile(&src[0]), 1);
        // The cancel comes only after the receiver has accepted.
        ASSERT_TRUE(WaitCmd(p.ta, kCmdAccept, 5000));
        p.ta->Cancel(1);
        ASSERT_TRUE(p.sa.WaitFor([&] { return p.sa.cancelled[1] == 1; }, 5000));
        EXPECT_EQ(CmdsAfter(p.tb, 2), (std::vector<int>{kCmdOffer, kCmdSendCancel}));
        EXPECT_EQ(CmdsAfter(p.ta, 2), (std::vector<int>{kCmdAccept, kCmdSendCancelAck}));
        // The receiver's sink counts this as a read-side abort, never as a finished read.
        EXPECT_EQ(p.sb.aborts[1], 1);
        EXPECT_EQ(p.sb.readDone, 0);
    }
    {
        // The receiver cancels: 54, answered 58.
        FilePair p;
        ASSERT_TRUE(p.Ok());
        p.eb.sink = &p.sb;
        p.eb.dir = dir.File("in2");
        ASSERT_EQ(p.ta->SendFile(&src[0]), 1);
        // The receiver cancels only once data has arrived.
        ASSERT_TRUE(p.sb.WaitFor([&] { return p.sb.readBytes > 0; }, 5000));
        p.tb->Cancel(0);
        ASSERT_TRUE(p.sb.WaitFor([&] { return p.sb.cancelled[0] == 1; }, 5000));
        EXPECT_EQ(CmdsAfter(p.ta, 2), (std::vector<int>{kCmdAccept, kCmdReadCancel}));
        EXPECT_EQ(CmdsAfter(p.tb, 2), (std::vector<int>{kCmdOffer, kCmdReadCancelAck}));
        // The sender's sink records it in aborts[0], the non-read side, and never finishes the
        // send.
        EXPECT_EQ(p.sa.aborts[0], 1);
        EXPECT_EQ(p.sa.sendDone, 0);
    }
}

// An offer as a peer may send it, with any name and length.
std::vector<uint8_t> Offer(const std::string &name, int64_t len, size_t bodyLen = kOfferLen, bool nul = true)
{
    // The fields not set below stay zero.
    RuxFileInfo info;
    memset(&info, 0, sizeof(info));
    info.filelen = len;
    // The name is copied up to 256 bytes; a shorter one stays nul-terminated by the memset.
    memcpy(info.filename, name.data(), std::min<size_t>(name.size(), 256));
    // With nul false, the whole 256-byte name is 'n', so it has no terminator.
    if (!nul) memset(info.filename, 'n', 256);
    uint8_t body[kOfferLen];
    EncodeOffer(body, info);
    std::vector<uint8_t> m = EncodeCmd(kCmdOffer, body, kOfferLen);
    // A bodyLen below kOfferLen cuts off the body's tail, giving a command shorter than its body.
    m.resize(kCmdHeadLen + bodyLen);
    return m;
}

// Takes the message by value, so an Offer or EncodeCmd result can be passed directly; it returns
// SendMsg's result, which these tests expect to be 1.
int SendMsg(IRuxTcp *t, std::vector<uint8_t> m) { return t->SendMsg(m.data(), static_cast<int>(m.size())); }

TEST(FileTransfer, APeerNamesOnlyAFileInsideTheChosenFolder)
{
    TempDir dir;
    std::string in = dir.File("deep/in");
    FilePair p;
    ASSERT_TRUE(p.Ok());
    p.eb.dir = in;  // a folder and no sink: offers are received
    // a's stream has no sink while it plays the peer by hand.
    p.ta->SetFSink(nullptr);
    // The folder is not made beforehand. The name's leading ".." parts must be dropped, so the
    // file lands as deep/in/escape.txt.
    ASSERT_EQ(SendMsg(p.ta, Offer("../../escape.txt", 5)), 1);
    ASSERT_TRUE(WaitCmd(p.ta, kCmdAccept, 5000));
    // Five bytes match the offered length of 5, after which the receiver answers done.
    ASSERT_EQ(p.ta->SendBuff(reinterpret_cast<unsigned char *>(const_cast<char *>("hello")), 5), 1);
    ASSERT_TRUE(WaitCmd(p.ta, kCmdDone, 5000));
    std::ifstream f(in + "/escape.txt");
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "hello");
    EXPECT_FALSE(Exists(dir.File("escape.txt")));
    EXPECT_FALSE(Exists(dir.File("deep/escape.txt")));
    // Names with nothing safe left, and negative lengths, are refused.
    for (auto name : {"..", "a/..", "/", "."}) {
        ASSERT_EQ(SendMsg(p.ta, Offer(name, 5)), 1);
    }
    ASSERT_EQ(SendMsg(p.ta, Offer("neg.bin", -5)), 1);
    std::vector<int> want = {kCmdAccept,     kCmdDone,       kCmdReadCancel, kCmdReadCancel,
                             kCmdReadCancel, kCmdReadCancel, kCmdReadCancel};
    EXPECT_EQ(CmdsAfter(p.ta, want.size()), want);
}

TEST(FileTransfer, AStreamWithNoSinkAndNoFolderRefusesOffers)
{
    FilePair p;
    ASSERT_TRUE(p.Ok());
    char name[64];
    // The pid makes a name that another run is unlikely to leave in the working directory, which
    // is where the checks below look.
    snprintf(name, sizeof(name), "unasked-%d.bin", static_cast<int>(getpid()));
    ASSERT_EQ(SendMsg(p.ta, Offer(name, 5)), 1);
    EXPECT_EQ(CmdsAfter(p.ta, 1), (std::vector<int>{kCmdReadCancel}));
    // The file-stream connect still reaches Events exactly once.
    EXPECT_EQ(p.eb.Locked([&] { return p.eb.fileConnects.size(); }), 1u);
    EXPECT_FALSE(Exists(std::string("./") + name));
    EXPECT_FALSE(Exists(std::string("./") + name + ".TRUX"));
}

TEST(FileTransfer, CommandsShorterThanTheirBodyOrWithAnUnendedNameAreDropped)
{
    TempDir dir;
    FilePair p;
    ASSERT_TRUE(p.Ok());
    p.eb.dir = dir.File("in");
    // One byte short of the offer body.
    ASSERT_EQ(SendMsg(p.ta, Offer("a.bin", 5, kOfferLen - 1)), 1);
    // A full offer whose name has no terminator.
    ASSERT_EQ(SendMsg(p.ta, Offer("a.bin", 5, kOfferLen, false)), 1);
    ASSERT_EQ(SendMsg(p.ta, EncodeCmd(kCmdResume, nullptr, 0)), 1);  // 52 without its position
    // Length 0, so done follows accept with no data.
    ASSERT_EQ(SendMsg(p.ta, Offer("b.bin", 0)), 1);
    EXPECT_EQ(CmdsAfter(p.ta, 2), (std::vector<int>{kCmdAccept, kCmdDone}));  // only the last offer was read
    EXPECT_TRUE(Exists(dir.File("in/b.bin")));
    EXPECT_FALSE(Exists(dir.File("in/a.bin")));
    EXPECT_FALSE(Exists(dir.File("in/a.bin.TRUX")));
}

TEST(FileTransfer, CloseDuringAStalledSendReturnsAtOnce)
{
    TempDir dir;
    std::string src = dir.File("stall.bin");
    WriteFile(src, 32u << 20, 5);
    // Any loss above 0 routes the streams through the relay, which Blackhole needs; at this rate
    // drops are rare.
    FilePair p(0.0001);  // through the test's relay, which can turn into a black hole
    ASSERT_TRUE(p.Ok());
    p.eb.sink = &p.sb;
    p.eb.dir = dir.File("in");
    ASSERT_EQ(p.ta->SendFile(&src[0]), 1);
    ASSERT_TRUE(p.sb.WaitFor([&] { return p.sb.readBytes > (1 << 20); }, 10000));
    // From here nothing passes, so acknowledgements stop.
    p.relay->Blackhole(true);
    // The sender fills its window and finds no room; nothing may hold the
    // transfer waiting for room that will not come.
    for (int i = 0; i < 100 && p.ta->IsFullBuffs(1) == 0; ++i) usleep(10000);
    EXPECT_EQ(p.ta->IsFullBuffs(1), 1);
    usleep(100000);
    // These calls run on another thread, so a hang shows up as a failed 2 s wait instead of a
    // stuck test.
    auto closed = std::async(std::launch::async, [&] {
        p.ta->SetFSink(nullptr);
        p.ta->GetPercent(1);
        p.ta->Cancel(1);
        return true;
    });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // Waits without limit, so the task is finished before p is destroyed even if the bounded wait
    // failed.
    closed.wait();
}

TEST(FileHelpers, BaseNameAndBase)
{
    // As these cases show, a trailing slash stays in the name, a backslash separates like a slash,
    // and the stem drops only the last extension.
    struct {
        const char *path, *name, *stem;
    } cases[] = {
        {"a/b/c", "c", "c"}, {"a/b/", "b/", "b/"},       {"///", "/", "/"},  {"x/a.tar.gz", "a.tar.gz", "a.tar"},
        {".", ".", "."},     {"a\\b.txt", "b.txt", "b"}, {"a//b", "b", "b"}, {"plain", "plain", "plain"},
        {"", "", ""},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(base_name(c.path), c.name) << c.path;
        char dst[64];
        EXPECT_STREQ(base(dst, c.path), c.stem) << c.path;
    }
    // Each '?' becomes '_'.
    EXPECT_EQ(ClearString("a?b??"), "a_b__");
    struct {
        const char *in, *out;
    } safe[] = {{"../../x.txt", "x.txt"},
                {"dir/", "dir"},
                {"..", ""},
                {"a/..", ""},
                {".", ""},
                {"/", ""},
                {"b\x01"
                 "c\x7f",
                 "bc"},
                {"C:\\evil\\n.bin", "n.bin"}};
    for (auto &c : safe) EXPECT_EQ(SafeFileComponent(c.in), c.out) << c.in;
}

TEST(FileHelpers, BreakPointRecordAndLengths)
{
    BreakPoint bp;
    // 20 MiB and 6 MiB, which is three whole 2 MiB blocks.
    bp.filelen = 20971520;
    bp.endpos = 6291456;
    uint8_t rec[kBreakPointLen];
    EncodeBreakPoint(rec, bp);
    EXPECT_EQ(cms::load_le64(rec), 0xFEEFEFEFull);
    BreakPoint back;
    ASSERT_TRUE(DecodeBreakPoint(rec, back));
    EXPECT_EQ(back.filelen, bp.filelen);
    EXPECT_EQ(back.endpos, bp.endpos);
    // Flipping one bit anywhere in the first 24 bytes must fail decoding, because the checksum
    // stored after them covers them.
    for (size_t i = 0; i < 24; ++i) {
        uint8_t bad[kBreakPointLen];
        memcpy(bad, rec, sizeof(bad));
        bad[i] ^= 1;
        EXPECT_FALSE(DecodeBreakPoint(bad, back)) << i;
    }
    Events ev;
    IRuxlink *e = StartEngine(&ev, nullptr);
    // No connection is awaited; the stream only serves to read its defaults.
    IRuxTcp *t = e->Connect(const_cast<char *>("127.0.0.1"), 9, 0, 0, 0, 50, nullptr, nullptr, nullptr);
    // 0x200000 is 2 MiB.
    EXPECT_EQ(t->GetBPLength(), 0x200000);
    t->SetBPLength(100);
    // A length of 100 comes back as 1024.
    EXPECT_EQ(t->GetBPLength(), 1024);
    EXPECT_STREQ(t->GetSendFileName(), "");
    EXPECT_STREQ(t->GetReadFileName(), "");
    EXPECT_EQ(t->SendFileW(const_cast<wchar_t *>(L"x")), 0);
    e->Destroy();
    // A file object made on its own, with no engine.
    IRuxFile *f = CreateRuxFile();
    // Opening a null path fails and leaves the object closed with length 0.
    EXPECT_EQ(f->OpenFile(nullptr, 0), 0);
    EXPECT_EQ(f->IsOpen(), 0);
    EXPECT_EQ(f->GetFileLength(), 0);
    f->Destroy();
}

}  // namespace
