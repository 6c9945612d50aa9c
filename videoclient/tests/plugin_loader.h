#ifndef ORVANE_TEST_PLUGIN_LOADER_H
#define ORVANE_TEST_PLUGIN_LOADER_H

// The plug-in as a host loads it: liborvane.so copied into a folder of its
// own (with the codec wrapper beside it, or not), opened with dlopen, its
// exports looked up by name. One per test process: the plug-in's state is
// process-wide and its threads run until the process ends.

#include <dlfcn.h>

#include <fstream>
#include <string>

#include "orvane.h"
#include "subprocess.h"

namespace orvane_test {

inline bool CopyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return bool(in) && bool(out);
}

struct Plugin {
    decltype(&::OrvaneInit) Init = nullptr;
    decltype(&::OrvaneStream) Stream = nullptr;
    decltype(&::CMSSetPlayMode) SetPlayMode = nullptr;
    decltype(&::OrvaneLockDec) LockDec = nullptr;
    decltype(&::OrvaneUnLockDec) UnLockDec = nullptr;
    decltype(&::OrvaneChange) Change = nullptr;
    decltype(&::OrvaneStopStream) StopStream = nullptr;
    decltype(&::OrvaneUnInit) UnInit = nullptr;
    decltype(&::CMSCaptureImage) CaptureImage = nullptr;
    decltype(&::CMSCaptureInit) CaptureInit = nullptr;
    decltype(&::BP_Play) Play = nullptr;
    decltype(&::BP_Stop) Stop = nullptr;
    decltype(&::BP_PlayControl) PlayControl = nullptr;

    cms::test::TempDir dir;
    void *lib = nullptr;

    // Copies the plug-in (and the codec wrapper when given) into dir and loads it.
    bool Load(const std::string &plugin, const std::string &codec)
    {
        if (!CopyFile(plugin, dir.File("liborvane.so"))) return false;
        if (!codec.empty() && !CopyFile(codec, dir.File("libsonvix.so"))) return false;
        lib = dlopen(dir.File("liborvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
        bool ok = true;
        auto get = [&](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            ok = ok && fn != nullptr;
        };
        get(Init, "OrvaneInit");
        get(Stream, "OrvaneStream");
        get(SetPlayMode, "CMSSetPlayMode");
        get(LockDec, "OrvaneLockDec");
        get(UnLockDec, "OrvaneUnLockDec");
        get(Change, "OrvaneChange");
        get(StopStream, "OrvaneStopStream");
        get(UnInit, "OrvaneUnInit");
        get(CaptureImage, "CMSCaptureImage");
        get(CaptureInit, "CMSCaptureInit");
        get(Play, "BP_Play");
        get(Stop, "BP_Stop");
        get(PlayControl, "BP_PlayControl");
        return ok;
    }
    // The plug-in is never unloaded: its threads live as long as the process.
};

}  // namespace orvane_test

#endif
