#ifndef ZT_SOUP_FIXTURES_H
#define ZT_SOUP_FIXTURES_H

// Fixtures of the SOUP tests: SOUP packets as a device sends them, a
// transfer that keeps what is sent through it, and a loopback peer that
// speaks LTCP frames and lets a test read and answer them one by one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransferDefaults.h"
#include "byte_io.h"
#include "loopback.h"

namespace zt {

// "<xml>" NUL binary: one SOUP message.
inline std::string SoupPacket(const std::string &xml, const std::string &binary = "")
{
    std::string p = xml;
    p.push_back('\0');
    return p + binary;
}

// The text of a SOUP message (up to its NUL).
inline std::string SoupText(const std::string &message) { return std::string(message.c_str()); }

// A transfer whose one session keeps every message sent on it.
class CaptureTransfer : public TransferDefaults {
public:
    void *Connect(const char *, unsigned short, const char *, const char *) override { return this; }
    void SetSink(void *, TransferSink *) override {}
    int SendData(void *session, char *data, unsigned long length) override
    {
        if (session != this) return -1;
        std::lock_guard<std::mutex> hold(lock);
        sent.emplace_back(data, length);
        return result;
    }
    int Close(void *) override { return 0; }
    int GetTransferMethodType() override { return 99; }

    std::vector<std::string> Sent()
    {
        std::lock_guard<std::mutex> hold(lock);
        return sent;
    }

    std::mutex lock;
    std::vector<std::string> sent;
    int result = 0;
};

// Writes a whole buffer; false when the peer went.
inline bool WriteAll(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline std::string LtcpFrame(const std::string &payload, uint32_t mark = 0x4C544350)
{
    uint8_t head[8];
    cms::store_be32(head, mark);
    cms::store_be32(head + 4, static_cast<uint32_t>(payload.size()));
    return std::string(reinterpret_cast<char *>(head), 8) + payload;
}

// A loopback device that accepts one connection and hands the test every
// LTCP frame it receives; the test answers with Send.
class LtcpDevice {
public:
    LtcpDevice()
    {
        listen_ = BindLoopback(SOCK_STREAM, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~LtcpDevice()
    {
        shutdown(listen_, SHUT_RDWR);
        Hangup();
        thread_.join();
        close(listen_);
        if (conn_ >= 0) close(conn_);
    }
    LtcpDevice(const LtcpDevice &) = delete;
    LtcpDevice &operator=(const LtcpDevice &) = delete;

    unsigned short port() const { return port_; }

    // The next frame received (its payload), waiting at most ms; false when
    // none came or the connection ended.
    bool Next(std::string *payload, int ms = 20000)
    {
        std::unique_lock<std::mutex> hold(lock_);
        cv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !frames_.empty() || ended_; });
        if (frames_.empty()) return false;
        *payload = frames_.front();
        frames_.pop_front();
        return true;
    }
    // Waits until the connection ended (the client closed it).
    bool WaitEnded(int ms = 20000)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return cv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return ended_; });
    }
    bool Send(const std::string &payload)
    {
        std::string f = LtcpFrame(payload);
        return SendRaw(f);
    }
    bool SendRaw(const std::string &bytes)
    {
        int fd = WaitConn();
        return fd >= 0 && WriteAll(fd, bytes.data(), bytes.size());
    }
    // Closes the device's side of the connection.
    void Hangup()
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        hungUp_ = true;
        cv_.notify_all();
    }
    int connections() const { return accepted_; }

private:
    int WaitConn()
    {
        std::unique_lock<std::mutex> hold(lock_);
        cv_.wait_for(hold, std::chrono::seconds(20), [this] { return conn_ >= 0 || hungUp_; });
        return conn_;
    }
    static bool ReadAll(int fd, void *buf, size_t n)
    {
        char *p = static_cast<char *>(buf);
        while (n > 0) {
            ssize_t r = recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    void Run()
    {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        {
            std::lock_guard<std::mutex> hold(lock_);
            ++accepted_;
            conn_ = fd;
            if (hungUp_) shutdown(fd, SHUT_RDWR);
            cv_.notify_all();
        }
        for (;;) {
            uint8_t head[8];
            if (!ReadAll(fd, head, 8)) break;
            uint32_t n = cms::load_be32(head + 4);
            std::string payload(n, '\0');
            if (n > 0 && !ReadAll(fd, &payload[0], n)) break;
            std::lock_guard<std::mutex> hold(lock_);
            frames_.push_back(payload);
            cv_.notify_all();
        }
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
        cv_.notify_all();
        // The descriptor stays open until the device goes, so a late Send
        // never writes to a reused descriptor.
    }

    int listen_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    int conn_ = -1;
    int accepted_ = 0;
    bool ended_ = false;
    bool hungUp_ = false;
};

}  // namespace zt

#endif
