#ifndef ZENTOA_COMMUNICATION_H
#define ZENTOA_COMMUNICATION_H

// A TCP socket object for IPv4 with its operations in a table. Callers call
// through the table, object first. A socket field of 0 means "none".

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _Communication _Communication;
struct _Communication {
    int socket;
    int (*init)(_Communication *);
    int (*read)(_Communication *, char *, int);
    int (*write)(_Communication *, char *, int);
    int (*connected)(_Communication *);
    int (*connect)(_Communication *, char *, short);
    int (*setrcvbufsize)(_Communication *, int);
    int (*setsndbufsize)(_Communication *, int);
    int (*disconnect)(_Communication *);
    int (*canread)(_Communication *, int);
    int (*canwrite)(_Communication *, int);
    int (*listen)(_Communication *, unsigned short);
    int (*accept)(_Communication *);
};

_Communication *PCommunicationStruct(int socket);
int PCommunicationDestruct(_Communication *c);
_Communication *CommunicationStruct(_Communication *c, int socket);

int tagInit(_Communication *c);
// Exactly size bytes: size; 0 when the peer closed first; -1 on an error.
int tagReadbuffer(_Communication *c, char *buf, int size);
int tagWritebuffer(_Communication *c, char *data, int len);
int tagConnected(_Communication *c);
// Connects within 3 s; 0 or -1.
int tagConnecthost(_Communication *c, char *ip, short port);
int tagSetrcvbufsize(_Communication *c, int bytes);
int tagSetsndbufsize(_Communication *c, int bytes);
int tagDisconnect(_Communication *c);
// 0 ready, -1 time-out, -2 the wait failed (also a closed descriptor).
int tagCanread(_Communication *c, int ms);
int tagCanwrite(_Communication *c, int ms);
int tagListen(_Communication *c, unsigned short port);
int tagAccept(_Communication *c);

#ifdef __cplusplus
}
#endif

#endif
