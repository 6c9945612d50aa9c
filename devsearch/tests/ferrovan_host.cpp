// A host of the plug-in: loads libferrovan.so as a host application would and
// runs a script of calls given as arguments, printing one line per event:
//
//   init | uninit            "> init" ... then "DONE init" when the call returned
//   start:TOTAL:INTERVAL     "START <code>"
//   stop                     "STOP <code>"
//   info:K                   PELK_cms_Search_Device_Info with callback K (1-3)
//   await:N:MS               waits until N devices were reported in all:
//                            "AWAIT <n> ok" or "AWAIT <n> timeout"
//   sleep:MS
// Each callback prints "DEV <K> <uid> <ip> <port> <name> <nNew>".

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "ferrovan.h"

namespace {

std::mutex gOut;
std::atomic<int> gReported{0};

void Say(const char *fmt, const std::string &a, long b = 0)
{
    std::lock_guard<std::mutex> l(gOut);
    printf(fmt, a.c_str(), b);
    fflush(stdout);
}

template <int K>
void Report(const char *uid, const char *ip, int port, const char *name, int n_new)
{
    std::lock_guard<std::mutex> l(gOut);
    printf("DEV %d %s %s %d %s %d\n", K, uid, ip, port, name, n_new);
    fflush(stdout);
    ++gReported;
}

template <typename F>
F Need(void *lib, const char *name)
{
    void *f = dlsym(lib, name);
    if (!f) {
        fprintf(stderr, "missing %s\n", name);
        exit(3);
    }
    return reinterpret_cast<F>(f);
}

}  // namespace

int main(int argc, char **argv)
{
    void *lib = dlopen(FERROVAN_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    auto init = Need<void (*)()>(lib, "PELK_cms_init");
    auto uninit = Need<void (*)()>(lib, "PELK_cms_uninit");
    auto start = Need<int (*)(int, int)>(lib, "PELK_cms_Search_Device_Start");
    auto stop = Need<int (*)()>(lib, "PELK_cms_Search_Device_Stop");
    auto info = Need<void (*)(TSearchCallBack)>(lib, "PELK_cms_Search_Device_Info");
    const TSearchCallBack callbacks[] = {Report<1>, Report<2>, Report<3>};

    for (int i = 1; i < argc; ++i) {
        std::string cmd = argv[i];
        Say("> %s\n", cmd);
        int a = 0, b = 0;
        if (cmd == "init") {
            init();
            Say("DONE %s\n", cmd);
        } else if (cmd == "uninit") {
            uninit();
            Say("DONE %s\n", cmd);
        } else if (sscanf(cmd.c_str(), "start:%d:%d", &a, &b) == 2) {
            Say("START%s %ld\n", "", start(a, b));
        } else if (cmd == "stop") {
            Say("STOP%s %ld\n", "", stop());
        } else if (sscanf(cmd.c_str(), "info:%d", &a) == 1 && a >= 1 && a <= 3) {
            info(callbacks[a - 1]);
        } else if (sscanf(cmd.c_str(), "await:%d:%d", &a, &b) == 2) {
            int waited = 0;
            while (gReported.load() < a && waited < b) {
                usleep(20 * 1000);
                waited += 20;
            }
            Say(gReported.load() >= a ? "AWAIT%s %ld ok\n" : "AWAIT%s %ld timeout\n", "", a);
        } else if (sscanf(cmd.c_str(), "sleep:%d", &a) == 1) {
            usleep(static_cast<useconds_t>(a) * 1000);
        } else {
            Say("BAD %s\n", cmd);
            return 2;
        }
    }
    Say("END%s\n", "");
    return 0;
}
