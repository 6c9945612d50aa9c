/*
 * Binds the codec wrapper at run time. Each Binding method gets its entry through Entry, which
 * first opens the library through Load, then calls the entry or answers 0 or kMissing.
 * PluginBinding builds one process-wide Binding for the wrapper file beside the object that holds
 * this code, located by OwnFolder. The free functions forward to that Binding, so the rest of the
 * plug-in calls them like the wrapper's own exports.
 */
#include "sonvix_binding.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

namespace orvane {
namespace sonvix {

const char kLibraryFileName[] = "libsonvix.so";

bool Binding::Load()
{
    // The acquire load pairs with the release store below, so a thread that sees the handle can
    // pass it to dlsym at once.
    if (lib_.load(std::memory_order_acquire)) return true;
    // Not remembered when it fails: the library may be put in place later.
    void *h = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return false;
    // A racing thread may have stored the same handle already; the loader
    // counts both opens, and nothing is ever closed.
    lib_.store(h, std::memory_order_release);
    return true;
}

void *Binding::Entry(std::atomic<void *> &slot, const char *name)
{
    if (!Load()) return nullptr;
    void *p = slot.load(std::memory_order_acquire);
    if (!p) {
        // The handle is loaded again after Load, so it is whichever one was stored, even if
        // another thread stored it.
        p = ::dlsym(lib_.load(std::memory_order_acquire), name);
        // A symbol that is not found is not cached, so every call repeats the dlsym and answers as
        // missing.
        if (p) slot.store(p, std::memory_order_release);
    }
    return p;
}

void Binding::avsdk_init()
{
    // Does nothing when the wrapper or the entry is missing, so the plug-in still loads without
    // the wrapper.
    if (auto f = reinterpret_cast<TAVSDK_Init>(Entry(init_, "avsdk_init"))) f();
}

long Binding::CreateVideoDecoder()
{
    auto f = reinterpret_cast<TCreateVideoDecoder>(Entry(create_, "CreateVideoDecoder"));
    // 0 stands for no decoder, which is what callers get when the wrapper is missing.
    return f ? f() : 0;
}

int Binding::VideoDecoderInit(long Handle, int Codec, int VideoWidth, int VideoHeight, int CropTop, int CropLeft,
                              int CropWidth, int CropHeight)
{
    auto f = reinterpret_cast<TVideoDecoderInit>(Entry(decoder_init_, "VideoDecoderInit"));
    return f ? f(Handle, Codec, VideoWidth, VideoHeight, CropTop, CropLeft, CropWidth, CropHeight) : kMissing;
}

int Binding::VideoDecoderDecode(long Handle, uint8_t *InBuf, int InSize, uint8_t *OutBuf, int *OutSize, int LinearSize,
                                int LineByteCount, int *OutWidth, int *OutHeight, int fisheyemode)
{
    auto f = reinterpret_cast<TVideoDecoderDecode>(Entry(decode_, "VideoDecoderDecode"));
    return f ? f(Handle, InBuf, InSize, OutBuf, OutSize, LinearSize, LineByteCount, OutWidth, OutHeight, fisheyemode)
             : kMissing;
}

int Binding::VideoDeocderRelease(long Handle)
{
    auto f = reinterpret_cast<TVideoDecoderRelease>(Entry(release_, "VideoDeocderRelease"));
    return f ? f(Handle) : kMissing;
}

std::string OwnFolder()
{
    // dladdr1 with RTLD_DL_LINKMAP gives the link_map of the object that holds OwnFolder, and its
    // l_name is the path that object was loaded from.
    Dl_info info{};
    link_map *map = nullptr;
    std::string file;
    if (::dladdr1(reinterpret_cast<void *>(&OwnFolder), &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) &&
        map && map->l_name && map->l_name[0])
        file = map->l_name;
    else
        file = "/proc/self/exe";  // the code sits in the program itself
    // realpath resolves symbolic links and relative parts, so the folder is where the file really
    // is. If it fails, the unresolved name is used.
    char resolved[PATH_MAX];
    if (::realpath(file.c_str(), resolved)) file = resolved;
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    // A file at the root gives "/" rather than an empty folder, and a name with no slash gives
    // ".".
    return slash == 0 ? "/" : file.substr(0, slash);
}

Binding &PluginBinding()
{
    // Never destroyed: client threads may still call in while the process
    // runs its exit handlers.
    static Binding *binding = new Binding(OwnFolder() + "/" + kLibraryFileName);
    return *binding;
}

void avsdk_init() { PluginBinding().avsdk_init(); }

long CreateVideoDecoder() { return PluginBinding().CreateVideoDecoder(); }

int VideoDecoderInit(long Handle, int Codec, int VideoWidth, int VideoHeight, int CropTop, int CropLeft, int CropWidth,
                     int CropHeight)
{
    return PluginBinding().VideoDecoderInit(Handle, Codec, VideoWidth, VideoHeight, CropTop, CropLeft, CropWidth,
                                            CropHeight);
}

int VideoDecoderDecode(long Handle, uint8_t *InBuf, int InSize, uint8_t *OutBuf, int *OutSize, int LinearSize,
                       int LineByteCount, int *OutWidth, int *OutHeight, int fisheyemode)
{
    return PluginBinding().VideoDecoderDecode(Handle, InBuf, InSize, OutBuf, OutSize, LinearSize, LineByteCount,
                                              OutWidth, OutHeight, fisheyemode);
}

int VideoDeocderRelease(long Handle) { return PluginBinding().VideoDeocderRelease(Handle); }

}  // namespace sonvix
}  // namespace orvane
