/*
 * A namespace-scope atomic starting at 0, so every trace is off until a log route sets bits.
 */
#include "LogSwitches.h"

std::atomic<int> g_nLogOnOffFlag{0};
