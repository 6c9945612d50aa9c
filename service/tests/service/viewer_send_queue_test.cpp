// The per-viewer send queue over a real socket pair: messages leave whole
// and in order, a viewer that falls behind loses video up to the next key
// frame (counted) and gets that key frame first, answers are never dropped,
// and the consumer's wake descriptor tells it when to look.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ViewerSendQueue.h"

namespace {

using Kind = ViewerSendQueue::Kind;
using Result = ViewerSendQueue::PushResult;

// A message is its tag byte repeated; the tag tells the messages apart.
std::string Msg(char tag, size_t size) { return std::string(size, tag); }

Result Push(ViewerSendQueue &q, Kind k, const std::string &m, uint64_t epoch = 0)
{
    return q.Push(k, {{m.data(), m.size()}}, epoch);
}

class SocketPair {
public:
    SocketPair(int sndbuf = 0)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
        if (sndbuf > 0) {
            setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
            setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
        }
    }
    ~SocketPair()
    {
        close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
    int writer() const { return fd[0]; }
    // Everything readable now.
    std::string ReadAvailable()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return out;
            out.append(buf, (size_t)n);
        }
    }
    void CloseReader()
    {
        close(fd[1]);
        fd[1] = -1;
    }

private:
    int fd[2] = {-1, -1};
};

// Drains the queue into the pair, reading as it goes; bounded.
std::string Drain(ViewerSendQueue &q, SocketPair &p)
{
    std::string out;
    for (int i = 0; i < 100000 && q.Pending(); ++i) {
        EXPECT_GE(q.SendTo(p.writer()), 0);
        out += p.ReadAvailable();
    }
    return out + p.ReadAvailable();
}

// The tags of the whole messages in a byte stream of tag runs of known sizes.
std::string Tags(const std::string &bytes, size_t size)
{
    std::string tags;
    for (size_t at = 0; at < bytes.size(); at += size) {
        std::string m = bytes.substr(at, size);
        EXPECT_EQ(m, Msg(m[0], size)) << "message " << tags.size() << " is torn";
        tags += m[0];
    }
    return tags;
}

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(ViewerSendQueue, WholeMessagesInOrderThroughPartialWrites)
{
    SocketPair p(4096);
    ViewerSendQueue q(1 << 20);
    std::string want;
    for (int i = 0; i < 40; ++i) {
        char tag = (char)('A' + i % 26);
        ASSERT_EQ(Push(q, i % 5 == 0 ? Kind::VideoKey : Kind::Video, Msg(tag, 5000)), Result::Queued);
        want += tag;
    }
    // The socket takes far less than one message at a time.
    std::string got = Drain(q, p);
    EXPECT_EQ(Tags(got, 5000), want);
    EXPECT_FALSE(q.Pending());
    EXPECT_EQ(q.GetStats().queuedBytes, 0u);
}

TEST(ViewerSendQueue, ABehindViewerLosesVideoUpToTheNextKeyFrame)
{
    SocketPair p;
    ViewerSendQueue q(1000);
    // Nothing is written: the viewer reads nothing.
    EXPECT_EQ(Push(q, Kind::VideoKey, Msg('K', 300)), Result::Queued);
    EXPECT_EQ(Push(q, Kind::Video, Msg('a', 300)), Result::Queued);
    EXPECT_EQ(Push(q, Kind::Audio, Msg('s', 100)), Result::Queued);
    EXPECT_EQ(Push(q, Kind::Video, Msg('b', 400)), Result::Behind);   // 1100 would pass the limit
    EXPECT_EQ(Push(q, Kind::Video, Msg('c', 100)), Result::Dropped);  // fits, but the run goes on
    EXPECT_EQ(Push(q, Kind::Audio, Msg('t', 100)), Result::Queued);   // audio that fits still goes
    EXPECT_EQ(Push(q, Kind::Video, Msg('d', 100)), Result::Dropped);
    // The key frame ends the run and takes the place of the stale video.
    EXPECT_EQ(Push(q, Kind::VideoKey, Msg('L', 300)), Result::Resumed);
    EXPECT_EQ(Push(q, Kind::Video, Msg('e', 100)), Result::Queued);

    ViewerSendQueue::Stats s = q.GetStats();
    EXPECT_EQ(s.videoDropped, 5u);  // b c d, then K and a behind the key frame
    EXPECT_EQ(s.audioDropped, 0u);
    EXPECT_EQ(s.dropRuns, 1u);

    std::string got = Drain(q, p);
    std::string tags;
    for (size_t at = 0; at < got.size();) {
        tags += got[at];
        at += got[at] == 'L' ? 300 : 100;
    }
    EXPECT_EQ(tags, "stLe");
}

// A key frame that itself finds the queue full drops the video before it:
// that is a drop run too, counted and answered as one that ends there.
TEST(ViewerSendQueue, AKeyFrameThatFindsTheQueueFullCountsItsDropsAsARun)
{
    ViewerSendQueue q(1000);
    EXPECT_EQ(Push(q, Kind::VideoKey, Msg('K', 300)), Result::Queued);
    EXPECT_EQ(Push(q, Kind::Video, Msg('a', 300)), Result::Queued);
    EXPECT_EQ(Push(q, Kind::Video, Msg('b', 300)), Result::Queued);
    EXPECT_EQ(Push(q, Kind::VideoKey, Msg('L', 300)), Result::Resumed);  // 1200 would pass the limit
    EXPECT_EQ(Push(q, Kind::Video, Msg('c', 300)), Result::Queued);
    ViewerSendQueue::Stats s = q.GetStats();
    EXPECT_EQ(s.videoDropped, 3u);
    EXPECT_EQ(s.dropRuns, 1u);
    // One that finds room drops nothing and starts no run.
    EXPECT_EQ(Push(q, Kind::VideoKey, Msg('M', 100)), Result::Queued);
    EXPECT_EQ(q.GetStats().dropRuns, 1u);
}

TEST(ViewerSendQueue, TheMessageBeingWrittenIsNeverDropped)
{
    SocketPair p(4096);
    ViewerSendQueue q(60000);
    ASSERT_EQ(Push(q, Kind::Video, Msg('a', 50000)), Result::Queued);
    ASSERT_GT(q.SendTo(p.writer()), 0);  // begun, far from done
    ASSERT_EQ(Push(q, Kind::Video, Msg('b', 20000)), Result::Behind);
    ASSERT_EQ(Push(q, Kind::Audio, Msg('s', 20000)), Result::Dropped);
    ASSERT_EQ(Push(q, Kind::Control, Msg('c', 100)), Result::Queued);
    ASSERT_EQ(Push(q, Kind::VideoKey, Msg('K', 20000)), Result::Resumed);
    std::string got = Drain(q, p);
    EXPECT_EQ(got, Msg('a', 50000) + Msg('c', 100) + Msg('K', 20000));
    EXPECT_EQ(q.GetStats().audioDropped, 1u);
}

TEST(ViewerSendQueue, AnswersAreNeverDroppedButBounded)
{
    ViewerSendQueue q(100);
    EXPECT_EQ(Push(q, Kind::VideoKey, Msg('K', 100)), Result::Queued);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Push(q, Kind::Control, Msg('c', 1000)), Result::Queued);
    const std::string big = Msg('x', ViewerSendQueue::kControlLimit);
    EXPECT_EQ(Push(q, Kind::Control, big), Result::Closed);
    EXPECT_EQ(q.ControlBytes(), 10000u);
}

TEST(ViewerSendQueue, EpochsCloseAndWakes)
{
    ViewerSendQueue q;
    ASSERT_GE(q.WakeFd(), 0);
    q.Reset(7);
    EXPECT_FALSE(Readable(q.WakeFd()));
    EXPECT_EQ(Push(q, Kind::Control, "x", 8), Result::Closed);  // another connection's
    EXPECT_FALSE(Readable(q.WakeFd()));
    EXPECT_EQ(Push(q, Kind::Control, "x", 7), Result::Queued);
    EXPECT_TRUE(Readable(q.WakeFd()));  // pushed into an empty queue
    q.ClearWake();
    EXPECT_EQ(Push(q, Kind::Control, "y"), Result::Queued);
    EXPECT_FALSE(Readable(q.WakeFd()));  // the consumer has something to write already

    q.Wake();
    EXPECT_TRUE(Readable(q.WakeFd()));
    q.ClearWake();

    std::atomic<int> roomWait{-1};
    ASSERT_EQ(Push(q, Kind::Video, Msg('v', ViewerSendQueue::kDefaultMediaLimit)), Result::Queued);
    std::thread producer([&] { roomWait = q.WaitForRoom(1000, 30000) ? 1 : 0; });
    q.Close();
    producer.join();
    EXPECT_EQ(roomWait.load(), 0);
    EXPECT_TRUE(Readable(q.WakeFd()));
    EXPECT_EQ(Push(q, Kind::Control, "z"), Result::Closed);
    EXPECT_FALSE(q.Pending());
    q.Reset(9);
    EXPECT_EQ(Push(q, Kind::Control, "z", 9), Result::Queued);
}

TEST(ViewerSendQueue, RoomForAProducerThatMustNotDrop)
{
    SocketPair p;
    ViewerSendQueue q(10000);
    ASSERT_EQ(Push(q, Kind::Video, Msg('a', 8000)), Result::Queued);
    EXPECT_FALSE(q.WaitForRoom(5000, 0));
    std::thread consumer([&] { Drain(q, p); });
    EXPECT_TRUE(q.WaitForRoom(5000, 30000));
    consumer.join();
}

TEST(ViewerSendQueue, APeerThatLeftFailsTheWrite)
{
    SocketPair p;
    ViewerSendQueue q;
    p.CloseReader();
    ASSERT_EQ(Push(q, Kind::Control, "bye"), Result::Queued);
    EXPECT_EQ(q.SendTo(p.writer()), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(ViewerSendQueue, ProducersOnOtherThreadsWhileTheConsumerWrites)
{
    SocketPair p(16384);
    ViewerSendQueue q(1 << 20);
    constexpr int kEach = 2000;
    std::atomic<bool> done{false};
    std::thread video([&] {
        for (int i = 0; i < kEach; ++i) Push(q, i % 25 == 0 ? Kind::VideoKey : Kind::Video, Msg('v', 600));
    });
    std::thread audio([&] {
        for (int i = 0; i < kEach; ++i) Push(q, Kind::Audio, Msg('a', 600));
    });
    std::string got;
    std::thread consumer([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && !(done && !q.Pending())) {
            pollfd f[2] = {{q.WakeFd(), POLLIN, 0}, {p.writer(), (short)(q.Pending() ? POLLOUT : 0), 0}};
            poll(f, 2, 10);
            q.ClearWake();
            q.SendTo(p.writer());
            got += p.ReadAvailable();
        }
        got += p.ReadAvailable();
    });
    video.join();
    audio.join();
    done = true;
    consumer.join();
    // Every message whole; what was not dropped arrived.
    std::string tags = Tags(got, 600);
    ViewerSendQueue::Stats s = q.GetStats();
    EXPECT_EQ(tags.size() + s.videoDropped + s.audioDropped, 2u * kEach);
}

}  // namespace
