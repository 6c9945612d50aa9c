#ifndef ZENTOA_STUN_H
#define ZENTOA_STUN_H

// NAT-type detection with the classic STUN binding test (RFC 3489).
//
// Message: 20-byte head (type u16, length u16 = size - 20, transaction id
// 16 bytes), then attributes: type u16, length u16, value; all big-endian.
// Address value (8 bytes): pad, family (1 = IPv4), port u16, address u32.
//
//  type    name               type    name
//  0x0001  MappedAddress      0x0008  MessageIntegrity (20 bytes)
//  0x0002  ResponseAddress    0x0009  ErrorCode
//  0x0003  ChangeRequest      0x000A  UnknownAttribute
//  0x0004  SourceAddress      0x000B  ReflectedFrom
//  0x0005  ChangedAddress     0x0021  XorOnly (a flag)
//  0x0006  Username           0x0020, 0x8020  XorMappedAddress
//  0x0007  Password           0x8022  ServerName    0x8050  SecondaryAddress

#include <stdbool.h>
#include <stdint.h>

#include "cms_export.h"

#define STUN_PORT 3478
#define STUN_MAX_STRING 256
#define STUN_MAX_UNKNOWN_ATTRIBUTES 8
#define STUN_MAX_MESSAGE_SIZE 2048

typedef struct {
    uint16_t msgType;
    uint16_t msgLength;
    uint8_t id[16];
} StunMsgHdr;

typedef struct {
    uint16_t port;  // host order
    uint32_t addr;  // host order
} StunAddress4;

typedef struct {
    uint8_t pad;
    uint8_t family;
    StunAddress4 ipv4;
} StunAtrAddress4;

typedef struct {
    uint32_t value;  // 0x04 change IP, 0x02 change port
} StunAtrChangeRequest;

typedef struct {
    char value[STUN_MAX_STRING];
    uint16_t sizeValue;
} StunAtrString;

typedef struct {
    char hash[20];
} StunAtrIntegrity;

typedef struct {
    uint16_t pad;
    uint8_t errorClass;
    uint8_t number;
    char reason[STUN_MAX_STRING];
    uint16_t sizeReason;
} StunAtrError;

typedef struct {
    uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t numAttributes;
} StunAtrUnknown;

typedef struct {
    StunMsgHdr msgHdr;
    bool hasMappedAddress;
    StunAtrAddress4 mappedAddress;
    bool hasResponseAddress;
    StunAtrAddress4 responseAddress;
    bool hasChangeRequest;
    StunAtrChangeRequest changeRequest;
    bool hasSourceAddress;
    StunAtrAddress4 sourceAddress;
    bool hasChangedAddress;
    StunAtrAddress4 changedAddress;
    bool hasUsername;
    StunAtrString username;
    bool hasPassword;
    StunAtrString password;
    bool hasMessageIntegrity;
    StunAtrIntegrity messageIntegrity;
    bool hasErrorCode;
    StunAtrError errorCode;
    bool hasUnknownAttributes;
    StunAtrUnknown unknownAttributes;
    bool hasReflectedFrom;
    StunAtrAddress4 reflectedFrom;
    bool hasXorMappedAddress;
    StunAtrAddress4 xorMappedAddress;  // as received: the XOR is not undone
    bool xorOnly;
    bool hasServerName;
    StunAtrString serverName;
    bool hasSecondaryAddress;
    StunAtrAddress4 secondaryAddress;
} StunMsg;

// Results of the NAT test.
enum {
    STUN_RESULT_FAILURE = 2,  // a test socket did not open, or the wait failed
    STUN_RESULT_OPEN = 3,     // not behind NAT, test II answered
    STUN_RESULT_BLOCKED = 4,  // test I never answered
    STUN_RESULT_FULL_CONE = 5,
    STUN_RESULT_RESTRICTED = 6,
    STUN_RESULT_PORT_RESTRICTED = 7,
    STUN_RESULT_SYMMETRIC = 8,
    STUN_RESULT_FIREWALL = 9,  // not behind NAT, test II not answered
};

// 0 full cone, 1 restricted, 2 port restricted, 3 symmetric, -1 blocked,
// failed or undetermined.
typedef int NatType;

#define STUN_BINDING_REQUEST 0x0001
#define STUN_BINDING_RESPONSE 0x0101

// "host" or "host:port"; -1 at once for a bad name or a port outside 1024..65534.
CMS_EXPORT NatType GetNatType(const char *stunServer);
CMS_EXPORT const char *GetNatTypeStr(unsigned natType);
CMS_EXPORT int stunNatType(const StunAddress4 *server, bool verbose, bool *preservePort, bool *hairpin, int port,
                           StunAddress4 *localAddress);
CMS_EXPORT bool stunParseServerName(const char *name, StunAddress4 *address);
CMS_EXPORT bool stunParseHostName(const char *name, uint32_t *ip, uint16_t *port, uint16_t defaultPort);
CMS_EXPORT void stunBuildReqSimple(StunMsg *msg, const StunAtrString *username, bool changePort, bool changeIp,
                                   unsigned testNumber);
// Encoded length, or 0 when the message does not fit bufferSize.
CMS_EXPORT unsigned stunEncodeMessage(const StunMsg *msg, char *buffer, unsigned bufferSize,
                                      const StunAtrString *password, bool verbose);
CMS_EXPORT bool stunParseMessage(const char *buffer, unsigned size, StunMsg *msg, bool verbose);
CMS_EXPORT uint32_t stunRand(void);
CMS_EXPORT int stunRandomPort(void);
CMS_EXPORT uint64_t stunGetSystemTimeSecs(void);
// One test with a bounded wait; the answer's mapped address into localAddress.
CMS_EXPORT bool stunTest(const StunAddress4 *server, int testNumber, bool verbose, StunAddress4 *localAddress);
CMS_EXPORT int stunOpenSocket(const StunAddress4 *server, StunAddress4 *mapped, int port, StunAddress4 *localAddress,
                              bool verbose);
CMS_EXPORT bool stunOpenSocketPair(const StunAddress4 *server, StunAddress4 *mapped, int *fd1, int *fd2, int port,
                                   StunAddress4 *localAddress, bool verbose);
CMS_EXPORT void stunCreateUserName(const StunAddress4 *source, StunAtrString *username);
CMS_EXPORT void stunCreatePassword(const StunAtrString *username, StunAtrString *password);
CMS_EXPORT void stunGetUserNameAndPassword(const StunAddress4 *server, StunAtrString *username,
                                           StunAtrString *password);

#ifdef __cplusplus
namespace zentoa {
namespace stun {

// UDP helpers of the test; addresses and ports in host order.
int openPort(uint16_t port, uint32_t interfaceIp, bool verbose);
bool getMessage(int fd, char *buffer, int *size, uint32_t *srcIp, uint16_t *srcPort, bool verbose);
bool sendMessage(int fd, const char *data, int length, uint32_t dstIp, uint16_t dstPort, bool verbose);
void initNetwork();
// Sends a binding request for testNumber with transaction id id (whose first
// byte is the test number) and waits 10 ms.
bool sendTest(int fd, const StunAddress4 &dest, int testNumber, const uint8_t id[16], bool verbose);
// A transaction id from the kernel's generator, first byte = test number.
void newTransactionId(int testNumber, uint8_t id[16]);
// True when buffer parses as a binding response to the request with id.
bool isAnswer(const char *buffer, int size, const uint8_t id[16], StunMsg *msg);
// Waits up to ms for fd to be readable: 1 readable, 0 time-out, -1 failure.
int waitReadable(int fd, int ms);

}  // namespace stun
}  // namespace zentoa
#endif

#endif
