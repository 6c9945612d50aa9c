#ifndef ZOLT_DEVICE_H
#define ZOLT_DEVICE_H

// Device login internals shared by the blocking and the non-blocking login,
// their tasks and the listen calls.

#include <stdint.h>

#include <atomic>

#include "login_engine.h"

struct TConnection;

// The local address the servers are told (recorded once from the first
// connection that succeeded).
struct ZoltLocalAddr {
    uint32_t ip_n;
    uint16_t port_n;
    int known;
};
void zolt_RecordLocalAddress(TConnection *c);

// This library's traits of the login engine (its record: zolt2_Lib().login,
// under gSessionLock).
const p2plogin::Traits &zolt2_LoginTraits(void);
// The periodic login, keep-NAT and daily runs start: 0 or -33.
int zolt_StartLoginRuns(void);
// Sets the login-info word's bits and tells its callback on a change.
void zolt_SetLoginInfoBit(uint32_t bit, bool on);
// Tells the non-blocking login's callback (state, code).
void zolt_NBLoginResult(int state, int code);
// Makes the first server of the device's list that takes a TCP connection
// its relay server; false when none does. Blocking.
bool zolt_TcpConnectToServers(void);
// Starts and stops the device side and the master table with the library.
void zolt_DeviceInit(int internal, const char *const masters[4]);
void zolt_DeviceStop(void);
int _ZOLT_SendDeviceLogin1(const char *host, uint16_t port_n, int tcp);
void _ZOLT_GetLocalIPAddr(void);

// Times the periodic login put a new P2P socket in place of one the
// servers had stopped answering on.
uint32_t zolt_P2PSocketRenewals(void);
// Listen waits that ran to their time-out (nothing connected, nothing ended them).
uint64_t zolt_ListenTimedOutWaits(void);

// Non-blocking login pieces (zolt_login_monitor.cpp).
int zolt_StartLoginNB(void);
// The record's query of its server list: 0 or -61.
struct ZoltSessionRecord;
int ZOLT_Query_VPGServerListNB(ZoltSessionRecord *rec);
int DetectNetworkReachableNB(ZoltSessionRecord *rec);

#endif
