// The test cloud as a program, for tests whose client runs in a namespace:
//   cloudsim --ip A [--cloud-port P] [--gateway-port P] [--relay-port P]
//            [--list-port P --list "a.b.c.d,..."] [--device ID:key=value,...]...
// Device keys: who, hole, turn, reports (answer|error|other|silence|noready),
// time, dvrip, dvrport, method, ecode, turnserver. It logs each datagram it
// gets on standard output and runs until killed.

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "cloudsim.h"

using namespace cloudsim;

namespace {

// Any value it does not recognise, including a misspelling, falls back to Answer. For example,
// "hole=silense" scripts an answer.
Reply replyOf(const std::string &v)
{
    if (v == "error") return Reply::Error;
    if (v == "other") return Reply::OtherMethod;
    if (v == "silence") return Reply::Silence;
    if (v == "noready") return Reply::NoReady;
    return Reply::Answer;
}

// The id is the text before the first colon. An argument with no colon is taken whole as the id,
// and its script keeps its defaults. Pairs without '=' and unknown keys are skipped. A key given
// twice keeps its last value.
void parseDevice(const std::string &arg, std::string *id, DeviceScript *s)
{
    size_t colon = arg.find(':');
    *id = arg.substr(0, colon);
    std::stringstream in(colon == std::string::npos ? "" : arg.substr(colon + 1));
    std::string kv;
    while (std::getline(in, kv, ',')) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "who") s->who = replyOf(v);
        if (k == "hole") s->hole = replyOf(v);
        if (k == "turn") s->turn = replyOf(v);
        if (k == "reports") s->reports = replyOf(v);
        // atol and atoi turn non-numeric text into 0.
        if (k == "time") s->time = atol(v.c_str());
        if (k == "dvrip") s->dvrIp = v;
        // The cast keeps only the low 16 bits. For example, "dvrport=70000" becomes 4464.
        if (k == "dvrport") s->dvrPort = static_cast<uint16_t>(atoi(v.c_str()));
        if (k == "method") s->method = atoi(v.c_str());
        if (k == "ecode") s->errorCode = atoi(v.c_str());
        if (k == "turnserver") s->turnServer = v;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    std::string ip = "127.0.0.1", list;
    uint16_t cloudPort = 60101, gwPort = 60606, relayPort = 50102, listPort = 0;
    std::vector<std::string> devices;
    // Arguments are read in pairs, so a lone last argument is ignored. The word after a key is
    // always taken as its value, even if it is another key: "--ip --list" sets ip to "--list".
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--ip") ip = v;
        if (k == "--cloud-port") cloudPort = static_cast<uint16_t>(atoi(v.c_str()));
        if (k == "--gateway-port") gwPort = static_cast<uint16_t>(atoi(v.c_str()));
        if (k == "--relay-port") relayPort = static_cast<uint16_t>(atoi(v.c_str()));
        if (k == "--list-port") listPort = static_cast<uint16_t>(atoi(v.c_str()));
        if (k == "--list") list = v;
        if (k == "--device") devices.push_back(v);
    }
    // Line buffering lets a test that reads the pipe see each logged datagram and "ready" as soon
    // as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    PrintDatagrams(true);
    CloudServer cloud(ip, cloudPort);
    Gateway gateway(ip, gwPort);
    RelayQuery relay(ip, relayPort);
    for (const std::string &d : devices) {
        std::string id;
        DeviceScript s;
        parseDevice(d, &id, &s);
        cloud.Script(id, s);
    }
    std::unique_ptr<ListServer> lists;
    // A list port of 0 means there is no list server, so --list alone has no effect.
    if (listPort != 0) {
        // Commas become newlines and one newline is added: "a,b" serves the body "a\nb\n".
        std::string body = list;
        for (char &c : body)
            if (c == ',') c = '\n';
        lists.reset(new ListServer(ip, listPort, HttpOk(body + "\n")));
    }
    if (!cloud.ok() || !gateway.ok() || !relay.ok() || (lists && !lists->ok())) {
        fprintf(stderr, "cloudsim: cannot bind on %s\n", ip.c_str());
        return 1;
    }
    // This prints only after every server has bound, so tests can wait for this line.
    printf("ready\n");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The signals are blocked first so that SIGTERM or SIGINT goes to sigwait instead of killing
    // the process. Returning from main then destroys the servers.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
