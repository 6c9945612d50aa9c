#ifndef RUXLINK2_RUNTIME_TIMER_TICK_H
#define RUXLINK2_RUNTIME_TIMER_TICK_H

// The one timer thread of a library: every tick (5 ms by default) it calls
// OnEventTimer of every registered engine, with the list lock held, so once
// RemoveRux has returned an engine gets no further call.

#include <atomic>
#include <list>

#include "linux/rux_thread.h"

namespace RUX2 {

class RuxLibrary;

class ITimerClient {
public:
    virtual void OnEventTimer(int n) = 0;

protected:
    ~ITimerClient() {}
};

class CTimerTick : public IThreadCall, public CLockBase {
public:
    explicit CTimerTick(RuxLibrary *lib) : CLockBase(1), lib_(lib) {}
    ~CTimerTick() override { Stop(); }

    void Start();
    void Stop();
    void Destroy()
    {
        Stop();
        delete this;
    }
    void AddRux(ITimerClient *c);
    int RemoveRux(ITimerClient *c);
    void OnTimer(int n);
    void DoThreadWork0() override;
    bool Running() const { return stopped_.load() == 0; }

private:
    RuxLibrary *lib_;
    CRuxInterEvent tick_;
    CCustCallThread<CTimerTick> thread_;
    std::list<ITimerClient *> engines_;
    std::atomic<int> stopped_{1};
};

}  // namespace RUX2

#endif
