// The codec against a real client: node's ws library talks to a minimal
// echo server built on the handshake and frame functions.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.h"
#include "WsProtocol.h"

namespace {

// Serves one client on loopback from its own thread: reads and answers the opening handshake, then
// echoes text and binary frames until a close. The first fault is kept in `error` and is read only
// after the thread has been joined.
class EchoServer {
public:
    // sin_port is left zero, so bind takes a free port, which getsockname reads back; the thread
    // starts last, after listen_ and port_ are set.
    EchoServer()
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(listen_, 1);
        thread_ = std::thread([this] { run(); });
    }
    // Joins before closing the listening socket, so the thread is never polling a closed
    // descriptor.
    ~EchoServer()
    {
        finish();
        close(listen_);
    }
    unsigned short port() const { return port_; }
    // Waits for the server thread and answers the first fault it saw.
    std::string finish()
    {
        // The joinable check lets the test call finish and the destructor call it again.
        if (thread_.joinable()) thread_.join();
        return error;
    }

private:
    std::string error;

    // Waits up to 20 seconds and appends what one recv returns; false on timeout, error or the
    // peer closing.
    bool readMore(int fd, std::vector<uint8_t> &buf)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return false;
        uint8_t tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.insert(buf.end(), tmp, tmp + n);
        return true;
    }

    void run()
    {
        // A single client is accepted within 20 seconds.
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) {
            error = "no client";
            return;
        }
        int fd = accept(listen_, nullptr, nullptr);
        serve(fd);
        close(fd);
    }

    void serve(int fd)
    {
        std::vector<uint8_t> buf;
        handshake hs;
        nullHandshake(&hs);
        wsFrameType t = WS_INCOMPLETE_FRAME;
        // The parser is re-run on the whole accumulated buffer after each read.
        while (t == WS_INCOMPLETE_FRAME) {
            if (!readMore(fd, buf)) {
                error = "handshake not complete";
                freeHandshake(&hs);
                return;
            }
            t = wsParseHandshake(buf.data(), buf.size(), &hs);
        }
        // The resource must be the path the client script connects to.
        if (t != WS_OPENING_FRAME || std::string(hs.resource) != "/echo") {
            error = "handshake refused";
            freeHandshake(&hs);
            return;
        }
        uint8_t answer[256];
        size_t answerLen = sizeof answer;
        // answerLen becomes the written length.
        wsGetHandshakeAnswer(&hs, answer, &answerLen);
        freeHandshake(&hs);
        sendAllBytes(fd, std::string(reinterpret_cast<char *>(answer), answerLen));
        buf.clear();  // the client waits for the answer before its first frame

        // Bounds the loop to 100 frames.
        for (int frames = 0; frames < 100; ++frames) {
            size_t frameLen = 0;
            int peek;
            // Reads until peek has a complete header and the buffer holds the whole frame; a
            // negative peek ends the wait so it can be reported.
            while ((peek = wsPeekFrameLength(buf.data(), buf.size(), 102399, &frameLen)) == 0 ||
                   (peek == 1 && buf.size() < frameLen)) {
                if (!readMore(fd, buf)) {
                    error = "frame not complete";
                    return;
                }
            }
            if (peek < 0) {
                error = "frame too long";
                return;
            }
            // Copying out exactly one frame lets the in-place unmasking touch only its bytes,
            // while what follows stays in buf for the next round.
            std::vector<uint8_t> frame(buf.begin(), buf.begin() + frameLen);
            buf.erase(buf.begin(), buf.begin() + frameLen);
            uint8_t *data = nullptr;
            size_t len = 0;
            wsFrameType type = wsParseInputFrame(frame.data(), frame.size(), &data, &len);
            std::vector<uint8_t> out;
            // An empty close frame needs two bytes; after sending it the server stops, and the
            // client's close handler prints its count.
            if (type == WS_CLOSING_FRAME) {
                out.resize(2);
                size_t n = out.size();
                wsMakeFrame(nullptr, 0, out.data(), &n, WS_CLOSING_FRAME);
                sendAllBytes(fd, std::string(out.begin(), out.end()));
                return;
            }
            // Ping, pong or any error result fails the test.
            if (type != WS_TEXT_FRAME && type != WS_BINARY_FRAME) {
                error = "unexpected frame type " + std::to_string(type);
                return;
            }
            std::string payload(reinterpret_cast<char *>(data), len);
            if (payload == "big")  // answer with a frame in the 64-bit length form
                payload.assign(70000, 'B');
            out.resize(payload.size() + WS_MAX_OUT_HEADER);
            size_t n = out.size();
            // The echo keeps the frame type it received.
            wsMakeFrame(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), out.data(), &n, type);
            sendAllBytes(fd, std::string(out.begin(), out.begin() + n));
        }
    }

    int listen_;
    unsigned short port_;
    std::thread thread_;
};

// Sends four messages one at a time, each only after its echo matched, then closes with code 1000
// and prints "OK 4". The 65535-byte buffer needs the 16-bit length form, and the 70000 'B' reply
// needs the 64-bit form.
const char kClient[] = R"JS(
const WebSocket = require('ws');
const port = process.argv[2];
const ws = new WebSocket('ws://127.0.0.1:' + port + '/echo');
const sent = ['Hello', 'x'.repeat(200), Buffer.alloc(65535, 7), 'big'];
const want = ['Hello', 'x'.repeat(200), Buffer.alloc(65535, 7), 'B'.repeat(70000)];
let i = 0;
const timer = setTimeout(() => { console.log('timeout'); process.exit(1); }, 15000);
ws.on('open', () => ws.send(sent[0]));
ws.on('message', (data, isBinary) => {
  const got = isBinary ? Buffer.from(data) : data.toString();
  const ok = Buffer.isBuffer(want[i]) ? Buffer.isBuffer(got) && got.equals(want[i]) : got === want[i];
  if (!ok) { console.log('mismatch at ' + i); process.exit(1); }
  if (++i < sent.length) ws.send(sent[i]); else ws.close(1000);
});
ws.on('close', () => { clearTimeout(timer); console.log('OK ' + i); });
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
)JS";

}  // namespace

TEST(WsInterop, NodeClientHandshakesAndExchangesFrames)
{
    // The test is skipped, not failed, where node is absent.
    if (system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    // mkdtemp replaces the trailing X's in place, giving a fresh directory for the script.
    char dir[] = "/tmp/mirelo_ws_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/client.js";
    std::ofstream(script) << kClient;

    EchoServer server;
    // NODE_PATH points node at a shared module directory for require('ws'); the port is argv[2],
    // and stderr is merged so any failure message lands in out.
    std::string cmd = "NODE_PATH=/usr/share/nodejs node " + script + " " + std::to_string(server.port()) + " 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    // The script and its directory are removed before the checks, so a failure leaves nothing
    // behind.
    std::remove(script.c_str());
    rmdir(dir);
    // The output must be exactly the client's success line.
    EXPECT_EQ(out, "OK 4\n");
    // finish joins the server thread, then its first fault, if any, is reported.
    EXPECT_EQ(server.finish(), "");
}
