#ifndef ZENTOA_PROTOCOL_SOUP_OVER_WEBSOCKET_H
#define ZENTOA_PROTOCOL_SOUP_OVER_WEBSOCKET_H

// SOUP to a device through the relay (tcpt) server over a WebSocket
// ("websocket"). Besides the common SOUP traffic it carries live frames,
// record lists and playback frames inside SOUP messages, and it is the one
// protocol that fetches record lists and plays recordings back.
// A stream request that the device refuses (result -1) ends the connection
// from the receive path: the owner hears OnClose once.

#include <atomic>

#include "ProtocolSoup.h"

class ProtocolSoupOverWebSocket : public ProtocolSoup {
public:
    ProtocolSoupOverWebSocket();
    ~ProtocolSoupOverWebSocket() override;

    // host:port is the relay or its proxy; deviceId the device's cloud identifier.
    int ConnectToServer(const char *host, unsigned short port, char *deviceId) override;
    int Close() override;
    int CheckUser(char *user, char *password) override;
    const char *ProtoName() override { return "websocket"; }
    int FetchRecLists(char *channels, int count, long start, long end, int type, int a, int b) override;
    int Replay(const char *command, char *channels, int count, int start, int end, int type) override;

    void OnDisconnect() override;

    // The error code of the last login answer; -1 before one.
    int LoginErrorCode() const { return loginError_.load(); }

protected:
    int SoupAuth(const SOUP::_tagSoupAuthAck &ack) override;
    int OnSoupStreamReqOpen(const SOUP::_tagSoupStreamReq *req) override;

private:
    static int sows_SoupOnLiveData(SOUP::_enProtocolEvent, void *record, unsigned, void *user);
    static int sows_SoupOnFetchRecLists(SOUP::_enProtocolEvent, void *record, unsigned, void *user);
    static int sows_SoupOnReplayData(SOUP::_enProtocolEvent, void *record, unsigned, void *user);
    // The first end of a connection reports it; later ones are quiet.
    void goDown();

    std::atomic<int> loginError_{-1};
    std::atomic<bool> down_{false};
};

#endif
