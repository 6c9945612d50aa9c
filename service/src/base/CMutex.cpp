/*
 * Each method is a direct call to the matching pthread mutex function, with its return code
 * discarded.
 */
#include "CMutex.h"

CMutex::CMutex() { pthread_mutex_init(&m_mutex, nullptr); }

CMutex::~CMutex() { pthread_mutex_destroy(&m_mutex); }

void CMutex::Lock() { pthread_mutex_lock(&m_mutex); }

void CMutex::Unlock() { pthread_mutex_unlock(&m_mutex); }
