/*
 * Runs CRuxInterThread bodies on POSIX threads, routes a thread to one of twenty numbered routines
 * of an IThreadCall, and lets CRuxThread run its sink's body on one such thread.
 */
#include "rux_thread.h"

namespace RUX2 {

// pthread_create takes a plain function; self is the object CreateOneThread passed.
void *CRuxInterThread::ThreadFunction(void *self)
{
    static_cast<CRuxInterThread *>(self)->Run();
    return nullptr;
}

pthread_t CRuxInterThread::CreateOneThread()
{
    pthread_t t;
    // A failed create is not recorded, so Wait never joins it and Count leaves it out.
    if (pthread_create(&t, nullptr, &CRuxInterThread::ThreadFunction, this) != 0) return pthread_t();
    threads_.push_back(t);
    return t;
}

int CRuxInterThread::Start(int n)
{
    for (int i = 0; i < n; ++i) CreateOneThread();
    // The count asked for, or 0 when negative, whether or not every create succeeded.
    return n < 0 ? 0 : n;
}

void CRuxInterThread::Wait()
{
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    // Clearing lets the group start again, as StartEx does right after this join.
    threads_.clear();
}

int CRuxInterThread::Wait(CRuxInterEvent *event, int ms)
{
    if (!threads_.empty() && event != nullptr) event->Wait(static_cast<unsigned long>(ms < 0 ? 0 : ms));
    return 1;
}

void CallThreadWork(IThreadCall *t, int routine)
{
    if (t == nullptr) return;
    switch (routine) {
    case 0: t->DoThreadWork0(); break;
    case 1: t->DoThreadWork1(); break;
    case 2: t->DoThreadWork2(); break;
    case 3: t->DoThreadWork3(); break;
    case 4: t->DoThreadWork4(); break;
    case 5: t->DoThreadWork5(); break;
    case 6: t->DoThreadWork6(); break;
    case 7: t->DoThreadWork7(); break;
    case 8: t->DoThreadWork8(); break;
    case 9: t->DoThreadWork9(); break;
    case 10: t->DoThreadWork10(); break;
    case 11: t->DoThreadWork11(); break;
    case 12: t->DoThreadWork12(); break;
    case 13: t->DoThreadWork13(); break;
    case 14: t->DoThreadWork14(); break;
    case 15: t->DoThreadWork15(); break;
    case 16: t->DoThreadWork16(); break;
    case 17: t->DoThreadWork17(); break;
    case 18: t->DoThreadWork18(); break;
    case 19: t->DoThreadWork19(); break;
    default: break;
    }
}

// One thread on routine 0, which calls DoThreadWork0 below.
void CRuxThread::Start() { thread_.StartEx(this, 0, 1); }

void CRuxThread::DoThreadWork0()
{
    // Started without a sink the thread simply ends.
    if (sink_ != nullptr) sink_->OnThreadRun();
}

}  // namespace RUX2
