/*
 * One thread waits a tick per pass and then calls OnEventTimer(1) on every registered client while
 * holding the list lock. Start and Stop flip stopped_, so repeated calls do nothing.
 */
#include "timer_tick.h"

#include "rux_library.h"

namespace RUX2 {

void CTimerTick::Start()
{
    if (stopped_.load() == 0) return;
    stopped_.store(0);
    thread_.StartEx(this, 0, 1);
}

void CTimerTick::Stop()
{
    if (stopped_.load() != 0) return;
    stopped_.store(1);
    tick_.SetEvent();
    thread_.Wait();
}

void CTimerTick::AddRux(ITimerClient *c)
{
    Lock();
    // Removing first keeps one entry per client and moves a re-added client to the end.
    engines_.remove(c);
    engines_.push_back(c);
    Unlock();
}

int CTimerTick::RemoveRux(ITimerClient *c)
{
    Lock();
    int found = 0;
    for (auto it = engines_.begin(); it != engines_.end(); ++it) {
        if (*it == c) {
            engines_.erase(it);
            found = 1;
            break;
        }
    }
    Unlock();
    return found;
}

void CTimerTick::OnTimer(int n)
{
    Lock();
    for (ITimerClient *c : engines_) c->OnEventTimer(n);
    Unlock();
}

void CTimerTick::DoThreadWork0()
{
    while (stopped_.load() == 0) {
        // Read each pass, so a changed timerTick applies at the next wait.
        int tick = lib_->Cfg()->timerTick;
        if (tick <= 0) tick = 5;
        tick_.WaitUnless([this] { return stopped_.load() != 0; }, static_cast<unsigned long>(tick));
        OnTimer(1);
    }
}

}  // namespace RUX2
