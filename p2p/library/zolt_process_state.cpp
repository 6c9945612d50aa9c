#include "zolt_state.h"

#include "zolt_layers.h"
#include "zolt_locks.h"

// Wires the engine records; none of the drivers' wiring reads the library's
// state, which is still being made.
ZoltClassicLibrary::ZoltClassicLibrary()
{
    zolt_ClassicNatWire(gNat);
    zolt_ClassicLoginWire(login);
    zolt_ClassicServersWire(servers);
    zolt_ClassicLanWire(lan);
}

ZoltClassicLibrary &zolt_ClassicLib(void)
{
    // Never destroyed: library threads may still run through the exit.
    static ZoltClassicLibrary *const lib = new ZoltClassicLibrary();
    return *lib;
}

void zolt_ThreadCountAdd(int delta)
{
    ZoltClassicLibrary &L = zolt_ClassicLib();
    ZoltLockGuard g(L.gThreadCountLock);
    L.gAuxThreadCount += delta;
}

int zolt_ThreadCount(void)
{
    ZoltClassicLibrary &L = zolt_ClassicLib();
    ZoltLockGuard g(L.gThreadCountLock);
    return L.gAuxThreadCount;
}

namespace {
// The dispatcher entries are exported and work before an initialisation, so
// the library attaches to its lower layers when it is loaded. (Here, beside
// the state every part of the library uses, so that no link leaves it out.)
__attribute__((constructor)) void attachAtLoad() { zolt_AttachLayers(); }
}  // namespace
