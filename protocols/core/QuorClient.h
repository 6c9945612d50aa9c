#ifndef ZENTOA_QUOR_CLIENT_H
#define ZENTOA_QUOR_CLIENT_H

// The connection client: races the protocols to reach a device, forwards the
// host's operations to the winner and its callbacks up to the host's sink,
// and closes. Threads: per connect one connect thread and three connectors,
// per close a disconnect thread, per protocol end a close-delay thread; each
// is counted, and whoever must outlive or precede them waits for the count on
// the client's condition variable (never by polling).

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ClientServices.h"
#include "IClient.h"
#include "OvixStatistics.h"
#include "Protocol.h"
#include "cross_mutex.h"

class QuorClient : public IClient, public ProtocolSink {
public:
    QuorClient();
    ~QuorClient() override;
    // False when a protocol could not be made.
    bool complete() const;
    QuorClient(const QuorClient &) = delete;
    QuorClient &operator=(const QuorClient &) = delete;

    // IClient
    int Connect(char *host, char *deviceId, unsigned port) override;
    int Disconnect() override;
    int Close() override;
    int Connect2(char *, const char *, unsigned, unsigned, int, int) override;
    int GetConnectStatus() override;
    int CheckUser(char *user, char *password) override;
    int OpenChannel(int channel, int stream) override;
    void CloseChannel() override;
    void setSink(IClientSink *sink) override;
    void ptzCtrl(int channel, REMOTE_PTZ_CMD cmd, bool start, char param1, char param2) override;
    int getChannelCount() override;
    int startMotionDetection() override;
    int stopMotionDetection() override;
    int getStreamDes(_tagStreamDes &des) override;
    int VconCreate(const char *application) override;
    int VconSend(int id, const void *data, unsigned long length) override;
    int VconDestroy(int id) override;
    const char *ProtoName() override;
    const char *ConnectStepStr(const char *protocol) override;
    int UsedWebsocket() override;
    int VoP2PCall(int talkChannel) override;
    int VoP2PHangup() override;
    int VoP2PTalkSend(void *data, unsigned long length, unsigned long long timestampMs, const char *encoding,
                      int sampleRate, int sampleWidth, int channels, float compress) override;
    int PullAlarmMsg(const char *kind, int channel, long ticket) override;
    int SendData(void *data, unsigned long length) override;
    int FetchRecLists(char *channels, int count, long start, long end, int type, int a, int b) override;
    int Replay(const char *command, char *channels, int count, int start, int end, int type) override;
    int SetTcptServer(const char *host, unsigned short port) override;
    int GetTcptServer(char *buffer, int size, unsigned short *port) override;

    // ProtocolSink
    void OnIFrame() override;
    void OnClose(void *protocol) override;
    void OnStream(void *data, unsigned length, unsigned frameType, unsigned long long timestamp, unsigned width,
                  unsigned height, unsigned sampleRate, unsigned sampleWidth, unsigned channels,
                  const char *codec) override;
    void OnMotionDetectionSignal(bool active) override;
    void OnConnectRefuse() override;
    void OnVconRecv(int id, void *data, unsigned long length) override;
    void OnStreamEx(void *data, unsigned length, unsigned frameType, unsigned long long timestamp, unsigned width,
                    unsigned height, char *videoCodec, unsigned sampleRate, unsigned sampleWidth, unsigned channels,
                    char *audioCodec) override;
    void OnConnectReq(int a, int b, unsigned ipv4, unsigned short port, unsigned c) override;
    void OnStreamReqOpen(int channel, int stream, const char *text) override;
    void OnRecvAlarmMsgImg(int kind, int channel, long ticket, const char *source, const char *encoding, int width,
                           int height, int frameRate, int totalLength, int chunkLength, void *data) override;
    void OnFetchRecLists(const char *text, int length) override;
    void OnReplayData(unsigned channel, void *data, unsigned length, int frameType, unsigned long long timestamp,
                      const char *codec, int width, int height, int frameRate, int sampleRate, int sampleWidth,
                      int channels, float compress) override;
    void OnHoleAnswered(void *protocol) override;

    enum { kWordPending = 0, kWordConnected = 1, kWordFailed = 2 };

private:
    struct CloseDelayArg;

    // Thread entries.
    static void *ConnectThreadEntry(void *self);
    static void *HoleConnectorEntry(void *self);
    static void *LocalConnectorEntry(void *self);
    static void *TurnConnectorEntry(void *self);
    static void *DisconnectThreadEntry(void *self);
    static void *CloseDelayEntry(void *arg);

    // Race (QuorClientRace.cpp).
    void ConnectThread();
    void finishRace(int winner);
    int checkConnected();
    void startConnector(const char *role, void *(*entry)(void *), int wordA, int wordB);
    void LocalConnector();
    void OvixHoleConnector();
    void OvixTurnConnector();
    int stcpConnectRoutine(const char *host, unsigned short port);
    int bubbleConnectRoutine(const char *host, unsigned short port);
    int rdtConnectRoutine();
    int hostConnectRoutine(int index, const char *host, unsigned short port, const char *what);
    Protocol *useCloudServer(int index, unsigned ipv4, unsigned short port, const char *what);
    int holeConnectRoutine();
    int websocketConnectRoutine();
    int transferConnectRoutine();
    void setWord(int index, int value);
    int word(int index);
    bool raceDecided();
    void raceThreadEnded();
    void holeAnswerKnown();
    void queueResultReport(const char *first);

    // Close (QuorClientClose.cpp).
    void DisconnectThread();
    void CloseDelay(Protocol *protocol, unsigned serial);
    void closeProtocol(int index);

    void connectionStatusEvent(int code, int arg);
    bool connected() const { return status_.load() == CLIENT_STATUS_CONNECTED; }
    Protocol *current() const { return currentProtocol_.load(); }
    int startThread(const char *role, void *(*entry)(void *), void *arg);

    const zentoa::ClientServices &services_;
    Protocol *protocols_[Protocol::kProtocolCount];
    std::atomic<Protocol *> currentProtocol_{nullptr};
    std::atomic<IClientSink *> sink_;
    IClientSink defaultSink_;

    // Guards the race and close state below; never held across a protocol
    // call or a callback. cv_ wakes every wait of the client.
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<int> status_{CLIENT_STATUS_DISCONNECTED};
    int words_[Protocol::kProtocolCount] = {0, 0, 0, 0, 0};
    std::atomic<bool> raceDecided_{false};
    std::atomic<bool> deviceErrorSeen_{false};
    // Hole punching may still hear of a device error: TURN waits (under mu_).
    bool holeAnswerPending_ = false;
    std::atomic<bool> raceWon_{false};
    std::atomic<bool> abandonRace_{false};  // a close came during the race
    bool connectBusy_ = false;              // from Connect until the connect thread's last event
    unsigned connectSerial_ = 0;            // counts the races; a protocol's end belongs to one
    int raceThreads_ = 0;                   // connect thread and connectors alive
    pthread_t connectThread_ = 0;
    bool closing_ = false;
    bool destroying_ = false;
    bool reportPeerClose_ = true;
    bool protocolClosed_[Protocol::kProtocolCount] = {false, false, false, false, false};
    int closeDelayThreads_ = 0;
    int disconnectThreads_ = 0;

    // What Connect was given; the race's copy is written by the connect
    // thread before it starts the connectors, and read by them.
    char nextHost_[64] = {0};
    char nextDeviceId_[64] = {0};
    unsigned short nextPort_ = 0;
    char host_[64] = {0};
    char deviceId_[64] = {0};
    unsigned short port_ = 0;
    // "id/host:port", the prefix of the client's log lines.
    struct Label {
        char text[80];
    };
    Label label() const;
    void setLabel();
    mutable std::mutex labelLock_;
    char label_[80] = {0};
    unsigned cloudServerIPv4_ = 0;
    unsigned short cloudServerPort_ = 0;

    std::mutex relayLock_;
    char relayHost_[64] = {0};
    unsigned short relayPort_ = 0;

    // Serialises the blocking operations on the winner (login, channel, PTZ,
    // channel count, motion switches) against each other.
    CMutex protocolLock_;
    char user_[64] = {0};
    char password_[64] = {0};
    int channel_ = -1;
    int stream_ = -1;

    std::mutex statsLock_;
    OvixStatisticsTask statisticsTask_;
    uint64_t raceEndMs_ = 0;  // monotonic
    std::atomic<unsigned long long> bytesReceived_{0};
};

#endif
