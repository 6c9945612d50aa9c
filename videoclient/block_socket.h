#ifndef ORVANE_BLOCK_SOCKET_H
#define ORVANE_BLOCK_SOCKET_H

// A blocking TCP client socket in the manner the stream clients expect: every
// operation records an error code (an errno value, 0 = none) that the caller
// reads afterwards, and no operation waits without limit.
//
// One thread owns the socket and does its I/O; CloseSocket may also come from
// another thread (a stop from the host) and wakes that thread's pending wait:
// the descriptor is shut down at once and released when the last operation
// using it has returned, so a descriptor number is never reused under a
// blocked call. Every I/O operation starts by clearing the error.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

class BlockSocket {
public:
    // Default limits of the operations that have no time-out argument.
    static constexpr int kDefaultConnectTimeoutMs = 20000;
    static constexpr int kDefaultSendTimeoutMs = 20000;
    static constexpr int kDefaultRecvTimeoutMs = 60000;
    // Longest line RecvTerminated accepts, terminator excluded.
    static constexpr size_t kMaxLineLength = 16384;

    BlockSocket();
    ~BlockSocket();
    BlockSocket(const BlockSocket &) = delete;
    BlockSocket &operator=(const BlockSocket &) = delete;

    // Closes any previous connection, then connects to host (IPv4 address or
    // name) and port (decimal text) within the connect time-out.
    void Connect(const std::string &host, const std::string &port);

    // Sends all of s within the send time-out; answers the bytes sent.
    size_t SendString(const std::string &s);
    // Sends what the socket takes without waiting (at most n bytes); answers
    // the count. Use CanWrite first.
    size_t SendBuffer(const void *buf, size_t n);
    // Receives between 1 and n bytes, waiting at most the receive time-out;
    // answers the count (0 with an error set on failure). A peer that closed
    // shows as ECONNRESET.
    size_t RecvBuffer(void *buf, size_t n);
    // Receives one line ended by terminator within timeout_ms and answers it
    // without the terminator; on failure answers "" with the error set
    // (ETIMEDOUT, ECONNRESET, ENOBUFS for an over-long line).
    std::string RecvTerminated(int timeout_ms, const std::string &terminator);

    // Answers the bytes already buffered or, failing that, what one receive
    // delivers within timeout_ms (at most 64 KiB); "" with the error set
    // (ETIMEDOUT when nothing came).
    std::string RecvPacket(int timeout_ms);

    // True when data is waiting (buffered or on the wire) or the peer closed,
    // within timeout_ms. False with no error set is a plain time-out.
    bool CanRead(int timeout_ms);
    // True when a send would take bytes, within timeout_ms.
    bool CanWrite(int timeout_ms);

    // Closes the connection; safe from any thread.
    void CloseSocket();
    // Closes the connection and keeps the socket closed: every later
    // operation, a Connect included, fails with ECANCELED until
    // ClearCancel. A stop that lands before its thread has even begun to
    // connect is therefore never lost. Safe from any thread.
    void Cancel();
    void ClearCancel() { cancelled_.store(false); }
    bool Cancelled() const { return cancelled_.load(); }

    int LastError() const { return last_error_.load(); }
    std::string LastErrorDesc() const { return ErrorText(LastError()); }
    void ResetLastError() { last_error_.store(0); }
    static std::string ErrorText(int code);

    // Address and port of the connected peer ("" and 0 when not connected).
    std::string GetRemoteSinIP();
    int GetRemoteSinPort();

    void SetConnectTimeout(int ms) { connect_timeout_ms_ = ms; }
    void SetSendTimeout(int ms) { send_timeout_ms_ = ms; }
    void SetRecvTimeout(int ms) { recv_timeout_ms_ = ms; }

private:
    // Takes the current descriptor for one operation (-1 when closed, with
    // the error set); Release gives it back.
    int Acquire();
    void Release();
    void ShutAndRetireLocked();
    void SetError(int code) { last_error_.store(code); }
    // Waits for events on fd until the deadline slice; answers the poll
    // revents, 0 on time-out, -1 with the error set.
    int WaitFor(int fd, short events, int timeout_ms);
    // Reads once from the wire into the line buffer; false with the error set.
    bool FillBuffer(int fd, int timeout_ms);

    std::mutex mu_;
    int fd_ = -1;
    int users_ = 0;
    std::vector<int> retired_;  // shut down, closed once no operation uses them
    std::atomic<bool> closed_{true};
    std::atomic<bool> cancelled_{false};  // written under mu_ when set
    std::atomic<int> last_error_{0};

    // Bytes received past a line, served before the wire. Owner thread only.
    std::vector<uint8_t> pending_;
    size_t pending_pos_ = 0;

    int connect_timeout_ms_ = kDefaultConnectTimeoutMs;
    int send_timeout_ms_ = kDefaultSendTimeoutMs;
    int recv_timeout_ms_ = kDefaultRecvTimeoutMs;
};

}  // namespace orvane

#endif
