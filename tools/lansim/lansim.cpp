// Simulated devices of the local network for the SDK's device search: a
// recorder that answers "SEARCHDEV" on UDP port 9013 and a camera that answers
// the HDS/1.0 search on 239.255.255.250 port 8002 (to the group), each with
// any number of scripted answers sent from chosen local addresses.
//
//   zentoa_lansim [--recorder <from address> <answer text>]...
//                 [--camera <from address> <client id | -> <lines>]...
//
// A recorder answer goes back to the asker as given. A camera answer is
// "HDS/1.0 200 OK\r\nCSeq:1\r\nClient-ID:<id>\r\n" followed by the lines
// ('|' separates them, each ends with "\r\n"); "-" answers with the asker's
// Client-ID. Prints READY when listening, and "SEARCHDEV <from>" or
// "HDS <from> <client id>" for each request. Ends on SIGTERM.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void onTerm(int) { g_stop = 1; }

struct Answer {
    std::string from;
    std::string clientId;  // camera answers only
    std::string text;
};

int udpSocket(const char *address, unsigned short port, bool reuse)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        perror("bind");
        close(fd);
        return -1;
    }
    return fd;
}

void sendFrom(const std::string &from, const std::string &text, const struct sockaddr_in &to, bool multicast)
{
    int fd = udpSocket(from.c_str(), 0, false);
    if (fd < 0) return;
    if (multicast) {
        struct in_addr ifaddr;
        inet_pton(AF_INET, from.c_str(), &ifaddr);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
        unsigned char loop = 0;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    }
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    close(fd);
}

std::string clientIdOf(const std::string &request)
{
    size_t p = request.find("Client-ID:");
    if (p == std::string::npos) return "";
    p += 10;
    size_t e = request.find("\r\n", p);
    return request.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<Answer> recorders, cameras;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--recorder" && i + 2 < argc) {
            recorders.push_back({argv[i + 1], "", argv[i + 2]});
            i += 2;
        } else if (a == "--camera" && i + 3 < argc) {
            std::string lines = argv[i + 3], text;
            size_t p = 0;
            while (p <= lines.size()) {
                size_t e = lines.find('|', p);
                if (e == std::string::npos) e = lines.size();
                if (e > p) text += lines.substr(p, e - p) + "\r\n";
                p = e + 1;
            }
            cameras.push_back({argv[i + 1], argv[i + 2], text});
            i += 3;
        } else {
            fprintf(stderr, "usage: %s [--recorder <from> <answer>]... [--camera <from> <id|-> <lines>]...\n", argv[0]);
            return 2;
        }
    }
    signal(SIGTERM, onTerm);
    signal(SIGINT, onTerm);
    int recorder = udpSocket("0.0.0.0", 9013, true);
    int camera = udpSocket("0.0.0.0", 8002, true);
    if (recorder < 0 || camera < 0) return 1;
    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof mreq);
    inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(camera, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        perror("IP_ADD_MEMBERSHIP");
        return 1;
    }
    printf("READY\n");
    fflush(stdout);
    struct sockaddr_in group;
    memset(&group, 0, sizeof group);
    group.sin_family = AF_INET;
    group.sin_port = htons(8002);
    inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    while (!g_stop) {
        struct pollfd fds[2] = {{recorder, POLLIN, 0}, {camera, POLLIN, 0}};
        if (poll(fds, 2, 1000) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (!(fds[k].revents & POLLIN)) continue;
            char buf[2049];
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fds[k].fd, buf, sizeof buf - 1, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n <= 0) continue;
            buf[n] = '\0';
            char who[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, who, sizeof who);
            std::string request(buf, static_cast<size_t>(n));
            if (k == 0 && request == "SEARCHDEV") {
                printf("SEARCHDEV %s\n", who);
                fflush(stdout);
                for (const Answer &r : recorders) sendFrom(r.from, r.text, from, false);
            } else if (k == 1 && request.compare(0, 16, "SEARCH * HDS/1.0") == 0) {
                std::string id = clientIdOf(request);
                printf("HDS %s %s\n", who, id.c_str());
                fflush(stdout);
                for (const Answer &c : cameras) {
                    std::string text =
                        "HDS/1.0 200 OK\r\nCSeq:1\r\nClient-ID:" + (c.clientId == "-" ? id : c.clientId) + "\r\n" +
                        c.text;
                    sendFrom(c.from, text, group, true);
                }
            }
        }
    }
    close(recorder);
    close(camera);
    return 0;
}
