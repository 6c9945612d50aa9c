#ifndef ZOLT_SESSION_RECYCLE_H
#define ZOLT_SESSION_RECYCLE_H

// A device takes a record for a client that a server announces (a relay
// knock, a long punch-to) before the client is there. A client that never
// comes must not keep it: the record's recycling task gives it back when
// it is still waiting a minute later, so the device goes on taking clients
// for as long as it runs. A pre-session goes sooner when a newer announced
// client needs one and none is free (__Get_Free_PreSession).

enum {
    ZOLT_RECYCLE_PERIOD_MS = 10000,
    ZOLT_RECYCLE_LIFETIME_MS = 60000,
};

// Gives record `index` (a pre-session when pre_session, else a session
// record) its recycling task: 0, or -61 when the task cannot be made.
int creatingDeviceSessionRecycling(int index, int pre_session);

#endif
