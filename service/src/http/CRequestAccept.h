#ifndef MIRELO_CREQUESTACCEPT_H
#define MIRELO_CREQUESTACCEPT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "ServiceSettings.h"

class ConnectCancel;
class DeviceMgr;

// Told when a connection ends reading its request. The server lists the
// connection as reading from the moment it takes it and may cut the read
// short meanwhile (to make room for a new connection).
class RequestReadWatch {
public:
    virtual ~RequestReadWatch() = default;
    // False when the read was cut short.
    virtual bool ReadEnds(int fd) = 0;
};

// One HTTP/1.0 request of the control interface, served on a worker thread:
// read the head up to the empty line, read the body, split the request in
// place, dispatch it to a route, answer, close. The head is read in large
// receives; bytes that come with it past the empty line are the body's. The
// whole request must arrive within the head time-out, counted from the
// request's creation; a body shorter than its Content-Length (the client
// closed its side first) is not served. Only a decimal Content-Length counts (400 otherwise);
// a request from a web page of another origin, or one whose Host header
// names another host (a rebound site name), is refused (403). The
// answer is gathered and goes out in one write when the request is done
// (the same bytes the route produced, line by line).
//
// Routes: GET_Parse and POST_Parse look the path up in the route tables of
// HttpRouteTable.cpp. A POST route is a method of this class taking the
// query and body texts. It either sends a complete answer (answerText or
// answerError: the 200 head and the JSON) and returns 0, or sends nothing and
// returns -1, and the dispatcher then sends the 503 page. Helpers for the body
// rules shared by the routes are in RouteBody.h.
class CRequestAccept {
public:
    static constexpr size_t kRequestBufferSize = 102400;

    // settings: origins and head time-out (null: the defaults; else they
    // outlive the request); watch: told when the read ends (may be null).
    CRequestAccept(DeviceMgr *mgr, int client, const ServiceSettings *settings = nullptr,
                   RequestReadWatch *watch = nullptr);
    ~CRequestAccept();

    CRequestAccept(const CRequestAccept &) = delete;
    CRequestAccept &operator=(const CRequestAccept &) = delete;

    // Read, split, dispatch and close the connection. Returns 0.
    int accept_requestCms();

    // Head into buf (room for kRequestBufferSize bytes): its length, blank
    // line included, or -1 for a failed or closed receive, a head that does
    // not fit or one that misses the deadline. Bytes received past the head
    // stay behind it in buf (receivedPastHead()).
    int recvHeader(int client, char *buf);
    size_t receivedPastHead() const { return m_pastHead; }
    // Up to len body bytes into buf; answers how many arrived by the deadline.
    int recvContent(int client, char *buf, int len);

    int GET_Parse(int client, const char *path, const char *query, const char *body);
    int POST_Parse(int client, const char *path, const char *query, const char *body);

    // Reply pages, sent line by line.
    void headers(int client, const char *filename = nullptr);  // 200 head
    void bad_request(int client);                              // 400
    void not_found(int client);                                // 404
    void unimplemented(int client);                            // 501
    void request_fail(int client);                             // 503
    // 403: a page of a foreign origin, or a request for a host name that is
    // not this host's; what: "origin" or "host".
    void forbidden(int client, const char *what = "origin");

    // Thread body: serves the request, then deletes it.
    static void *ThreadProcRequest(void *request);

    // For route handlers: the 200 head followed by the text.
    void answerText(const char *text, size_t length);
    void answerText(const char *text);
    // The 200 head and {"error":<result>} in cJSON's formatted print, logged.
    void answerError(int result);

    DeviceMgr *deviceMgr() const { return m_pDeviceMgr; }
    int client() const { return m_client; }
    const ServiceSettings &settings() const { return *m_settings; }
    // Waits up to ms for the client to go away (true) or for the eventfd
    // `wake` (may be -1) to be signalled (false, the event left set).
    bool WaitForClientGone(int wake, int ms);
    // Runs work on this thread while another thread watches the client: a
    // client that goes away meanwhile cancels `cancel`, which work heeds.
    // False when the client went away (nobody is left to answer).
    bool RunWhileClientStays(ConnectCancel &cancel, const std::function<void()> &work);

    // ---- Route handlers (query, body) -> 0 answered, -1 refused ----
    // Add each new POST route here and to the table in HttpRouteTable.cpp.

    // Settings, local backup and remote desktop (SettingsRoutes.cpp): accepted
    // and answered, nothing is carried out.
    int getrecordsetting(const char *query, const char *body);
    int setrecordsetting(const char *query, const char *body);
    int localbackup(const char *query, const char *body);
    int setting_init(const char *query, const char *body);
    int setting(const char *query, const char *body);
    int remoteVNC(const char *query, const char *body);
    int actionVNC(const char *query, const char *body);

    // Devices, live view and pan/tilt/zoom (DeviceRoutes.cpp).
    int getChannelNum(const char *query, const char *body);
    int searchLanDev(const char *query, const char *body);
    int connect_dev(const char *query, const char *body);
    int preview_ctrl(const char *query, const char *body);
    int ptzctrl(const char *query, const char *body);
    // The service's own AVI recording (RecordRoutes.cpp).
    int recordConfig(const char *query, const char *body);
    int record(const char *query, const char *body);
    // Recorded footage: local recordings, device search, playback, backup
    // (PlaybackRoutes.cpp).
    int localvideo(const char *query, const char *body);
    int remotevideo(const char *query, const char *body);
    int remoteplay(const char *query, const char *body);
    int playaction(const char *query, const char *body);
    int remotebackup(const char *query, const char *body);
    int backupaction(const char *query, const char *body);

private:
    // Adds bytes to the answer; false once writing it has failed. The answer
    // is written when it grows large and when the request is done.
    bool sendAll(int client, const char *data, size_t length);
    void sendLines(int client, std::initializer_list<const char *> lines);
    // Writes the gathered answer; false when the peer is gone or stalled
    // past the send time-out. Never raises SIGPIPE.
    bool flushAnswer();
    std::string originLine() const;
    // Waits for the socket to be readable until the deadline: false when
    // it passed.
    bool awaitReadable(int client);
    // Reads the whole request into buf: its total length, or 0 (closed, cut
    // short, too long, too slow: no answer) or -1 (an answer was sent).
    long long readRequest(char *buf, int &headLen, bool &hasBody);

    int m_client;
    DeviceMgr *m_pDeviceMgr;
    const ServiceSettings *m_settings;
    RequestReadWatch *m_watch;
    int64_t m_deadlineMs;  // of the request's arrival, on the monotonic clock
    std::string m_cors;    // value of Access-Control-Allow-Origin, empty: none
    size_t m_pastHead = 0;
    // The connection ended or idled out before its first byte: a browser's
    // spare connection, no fault.
    bool m_unused = false;
    std::string m_answer;
    bool m_sendFailed = false;
};

#endif
