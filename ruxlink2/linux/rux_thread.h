#ifndef RUXLINK2_LINUX_RUX_THREAD_H
#define RUXLINK2_LINUX_RUX_THREAD_H

// Thread groups of the RUX runtime: a group of POSIX threads running one
// virtual body, and the adapter that binds a group to a numbered work routine
// of an object. Owners make their loop end first (a flag tested after every
// bounded wait), then join the group.

#include <pthread.h>

#include <vector>

#include "rux_lock.h"

namespace RUX2 {

class CRuxInterThread {
public:
    CRuxInterThread() {}
    virtual ~CRuxInterThread() {}
    CRuxInterThread(const CRuxInterThread &) = delete;
    CRuxInterThread &operator=(const CRuxInterThread &) = delete;

    virtual void Run() = 0;

    int Start(int n);
    pthread_t CreateOneThread();
    void Wait();
    int Wait(CRuxInterEvent *event, int ms);
    int Count() const { return static_cast<int>(threads_.size()); }
    static void *ThreadFunction(void *self);

private:
    std::vector<pthread_t> threads_;
};

// Twenty numbered work routines; a class that wants threads overrides the ones
// it uses.
class IThreadCall {
public:
    virtual void DoThreadWork0() {}
    virtual void DoThreadWork1() {}
    virtual void DoThreadWork2() {}
    virtual void DoThreadWork3() {}
    virtual void DoThreadWork4() {}
    virtual void DoThreadWork5() {}
    virtual void DoThreadWork6() {}
    virtual void DoThreadWork7() {}
    virtual void DoThreadWork8() {}
    virtual void DoThreadWork9() {}
    virtual void DoThreadWork10() {}
    virtual void DoThreadWork11() {}
    virtual void DoThreadWork12() {}
    virtual void DoThreadWork13() {}
    virtual void DoThreadWork14() {}
    virtual void DoThreadWork15() {}
    virtual void DoThreadWork16() {}
    virtual void DoThreadWork17() {}
    virtual void DoThreadWork18() {}
    virtual void DoThreadWork19() {}

protected:
    ~IThreadCall() {}
};

void CallThreadWork(IThreadCall *target, int routine);

template <typename T>
class CCustCallThread : public CRuxInterThread {
public:
    ~CCustCallThread() override {}
    void Run() override { CallThreadWork(target_, routine_); }
    virtual int StartEx(T *target, int routine, int n)
    {
        if (target == nullptr) return 0;
        Wait();
        target_ = target;
        routine_ = routine;
        return Start(n);
    }

private:
    T *target_ = nullptr;
    int routine_ = 0;
};

class CRuxThread : public IRuxThread, public IThreadCall {
public:
    void Start() override;
    void Stop() override { thread_.Wait(); }
    void SetCB(IRuxThreadSink *sink) override { sink_ = sink; }
    void Destroy() override
    {
        Stop();
        delete this;
    }
    virtual ~CRuxThread() {}
    void DoThreadWork0() override;

private:
    CCustCallThread<CRuxThread> thread_;
    IRuxThreadSink *sink_ = nullptr;
};

}  // namespace RUX2

#endif
