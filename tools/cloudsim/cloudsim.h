#ifndef CLOUDSIM_H
#define CLOUDSIM_H

// A scriptable test cloud on real sockets. Each service binds one address
// and port (port 0: a free one), answers by its script per device id, and
// logs every datagram or request it gets. Texts are parsed loosely by tag:
// the test cloud is not the client's parser.
//
//   CloudServer  UDP 60101  20003 → 21003 time | 21100
//                           20101 → 21101 + 21102 | 21100 | other method | no 21102
//                           20011 → 21011 | 21100 | method 0
//                           20004-20006 → the tick echoed
//                           21012 sent on request (ReadyTo)
//   RelayQuery   UDP 50102  zhuanfa10001&&&<id>---... → myserver ip<a>#upnp<port>
//   Gateway      UDP 60606  80001 → 81001 ip | errinfo; 80002 logged
//   ListServer   TCP 80     GET → iplist_c.txt body

#include <netinet/in.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudsim {

enum class Reply { Answer, Error, OtherMethod, Silence, NoReady };

struct Datagram {
    std::string text;
    sockaddr_in from;
    uint64_t at;  // monotonic ms
};

// When set, every service prints each datagram it gets on standard output
// ("got <port> <from-ip>:<from-port> <text>").
void PrintDatagrams(bool on);

// Text of the first <tag>...</tag>, or "".
std::string Tag(const std::string &text, const std::string &tag);
std::string Quad(const sockaddr_in &a);

// One UDP socket served by a thread; the handler answers through SendTo.
class UdpService {
public:
    using Handler = std::function<void(UdpService &, const Datagram &)>;
    // Serves at once unless start is false: a derived service calls Start()
    // once its own members exist, so its thread never sees them unmade.
    UdpService(const std::string &ip, uint16_t port, Handler handler, bool start = true);
    virtual ~UdpService();
    UdpService(const UdpService &) = delete;
    UdpService &operator=(const UdpService &) = delete;
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    const std::string &ip() const { return ip_; }
    void SendTo(const std::string &text, const sockaddr_in &to);
    void SendTo(const std::string &text, const std::string &ip, uint16_t port);
    std::vector<Datagram> Log();
    // Datagrams whose text contains what.
    std::vector<Datagram> LogOf(const std::string &what);
    // Waits (bounded by ms) until at least n logged datagrams contain what.
    bool WaitFor(const std::string &what, size_t n, int ms = 30000);

protected:
    void Start();
    void Stop();

private:
    void run();
    std::string ip_;
    uint16_t port_ = 0;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    Handler handler_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Datagram> log_;
    std::thread thread_;
};

struct DeviceScript {
    Reply who = Reply::Answer;  // 20003
    long time = 1;              // 21003's time
    Reply hole = Reply::Answer;
    int holeAnswerOn = 1;             // the 20101 of a negotiation first answered; earlier ones get silence
    std::string dvrIp = "127.0.0.1";  // 21101: where to punch
    uint16_t dvrPort = 0;
    int method = 1;  // transfer method of 21101 and 21011
    int errorCode = 7;
    Reply turn = Reply::Answer;
    std::string turnServer = "127.0.0.1:0";
    Reply reports = Reply::Answer;
    // Called for 20101 and 20011 once answered: lets a test tell its device
    // where to punch or which channel to join.
    std::function<void(const Datagram &)> onHole, onTurn;
};

class CloudServer : public UdpService {
public:
    CloudServer(const std::string &ip, uint16_t port);
    ~CloudServer() override { Stop(); }
    void Script(const std::string &id, const DeviceScript &s);
    // Sends the ready message (21012) to a client.
    void ReadyTo(const sockaddr_in &to);

private:
    void handle(const Datagram &d);
    std::mutex scriptLock_;
    std::map<std::string, DeviceScript> scripts_;
    std::map<std::string, int> holeRequests_;  // per tick
};

class Gateway : public UdpService {
public:
    Gateway(const std::string &ip, uint16_t port);
    ~Gateway() override { Stop(); }
    // An id answered with ip; "" for errinfo; not scripted: silence.
    void Script(const std::string &id, const std::string &ip);

private:
    std::mutex scriptLock_;
    std::map<std::string, std::string> scripts_;
};

class RelayQuery : public UdpService {
public:
    RelayQuery(const std::string &ip, uint16_t port);
    ~RelayQuery() override { Stop(); }
    // The answer text for an id (sent whole); not scripted: silence.
    void Script(const std::string &id, const std::string &reply);

private:
    std::mutex scriptLock_;
    std::map<std::string, std::string> scripts_;
};

// A one-file web server: answers every request with the response text as
// given (status line, headers and body), or closes at once when it is empty.
class ListServer {
public:
    ListServer(const std::string &ip, uint16_t port, const std::string &response);
    ~ListServer();
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    std::vector<std::string> Requests();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string response_;
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// An HTTP/1.1 200 answer with that body.
std::string HttpOk(const std::string &body);

}  // namespace cloudsim

#endif
