/*
 * The default media side: each hook does nothing and reports success, no stream, or no frame. A
 * server built on the plain class therefore accepts logins but attaches and reads nothing.
 */
#include "P2PSDKDevice.h"

#include <cstring>

P2PSDKDevice::P2PSDKDevice() : m_maxChannel(0), m_context(nullptr), m_pDeviceMgr(nullptr)
{
    memset(m_serialNo, 0, sizeof m_serialNo);
    memset(m_version, 0, sizeof m_version);
    memset(m_vendor, 0, sizeof m_vendor);
}

P2PSDKDevice::~P2PSDKDevice() = default;

int P2PSDKDevice::OnAuth(void *, const char *, const char *) { return 0; }

void *P2PSDKDevice::OnAttachStream(void *, int, int) { return nullptr; }

int P2PSDKDevice::OnDetachStream(void *) { return 0; }

int P2PSDKDevice::OnReadFrame(void *, P2PFrameHead *, uint8_t **, unsigned long) { return 0; }

void *P2PSDKDevice::OnVoP2PCall(void *, void *, int, int *) { return nullptr; }

int P2PSDKDevice::OnVoP2PHangup(void *) { return 0; }

int P2PSDKDevice::OnVoP2PTalkRecv(void *, P2PFrameHead *, const uint8_t *, unsigned long) { return 0; }

void P2PSDKDevice::SetInfo(const char *serialNo, const char *version, const char *vendor, uint32_t maxChannel)
{
    // Null texts become empty. strncpy stops one byte short of the end, and the constructor zeroed
    // that byte, so it stays the terminator.
    strncpy(m_serialNo, serialNo ? serialNo : "", sizeof m_serialNo - 1);
    strncpy(m_version, version ? version : "", sizeof m_version - 1);
    strncpy(m_vendor, vendor ? vendor : "", sizeof m_vendor - 1);
    m_maxChannel = maxChannel;
}

void P2PSDKDevice::OnSessionEnd(void *) {}

// -1 means it cannot tell when the next frame comes, so the session asks again soon.
int P2PSDKDevice::OnReadWaitMs(void *) { return -1; }
