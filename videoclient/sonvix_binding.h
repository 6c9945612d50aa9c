#ifndef ORVANE_SONVIX_BINDING_H
#define ORVANE_SONVIX_BINDING_H

// Run-time binding of the codec wrapper. The plug-in does not link it: the
// library is loaded by file name from the folder that holds the plug-in, and
// the decoder entries are looked up by name on first use and kept. While the
// library is not loaded every call tries the load again. A call whose library
// or entry is missing does nothing: CreateVideoDecoder answers 0 and the other
// decoder calls answer -3 (the wrapper's own answer for a missing handle), so
// decoding turns off instead of the plug-in failing to load.
//
// Loading and look-up are idempotent and lock-free: threads that race both
// load or look up and store the same value. Nothing is ever unloaded.

#include <atomic>
#include <cstdint>
#include <string>

namespace orvane {
namespace sonvix {

// Codec numbers the clients pass (those of libavcodec 57).
constexpr int kCodecH264 = 28;
constexpr int kCodecHevc = 174;

// Answer of a decoder call whose library or entry is missing.
constexpr int kMissing = -3;

// Output formats (LineByteCount) of VideoDecoderDecode: RGBA, or none at
// all (the unit is decoded, so later pictures keep their references, and
// nothing is written).
constexpr int kOutRgba = 4;
constexpr int kOutNone = 1;

// Decode results.
constexpr int kDecPicture = 0;
constexpr int kDecNoScaler = 5;

// File name of the codec wrapper, looked for beside the plug-in.
extern const char kLibraryFileName[];

// Entry types, with the C calling convention of the wrapper's exports.
extern "C" {
typedef void (*TAVSDK_Init)(void);
typedef long (*TCreateVideoDecoder)(void);
typedef int (*TVideoDecoderInit)(long Handle, int Codec, int VideoWidth, int VideoHeight, int CropTop, int CropLeft,
                                 int CropWidth, int CropHeight);
typedef int (*TVideoDecoderDecode)(long Handle, uint8_t *InBuf, int InSize, uint8_t *OutBuf, int *OutSize,
                                   int LinearSize, int LineByteCount, int *OutWidth, int *OutHeight, int fisheyemode);
typedef int (*TVideoDecoderRelease)(long Handle);
}

// One binding of one library file.
class Binding {
public:
    explicit Binding(std::string library_path) : path_(std::move(library_path)) {}
    Binding(const Binding &) = delete;
    Binding &operator=(const Binding &) = delete;

    // Loads the library unless it is loaded; answers whether it is.
    bool Load();
    const std::string &path() const { return path_; }

    void avsdk_init();
    long CreateVideoDecoder();
    int VideoDecoderInit(long Handle, int Codec, int VideoWidth, int VideoHeight, int CropTop, int CropLeft,
                         int CropWidth, int CropHeight);
    int VideoDecoderDecode(long Handle, uint8_t *InBuf, int InSize, uint8_t *OutBuf, int *OutSize, int LinearSize,
                           int LineByteCount, int *OutWidth, int *OutHeight, int fisheyemode);
    int VideoDeocderRelease(long Handle);

private:
    // The entry's address once the library is loaded and has it, else null.
    void *Entry(std::atomic<void *> &slot, const char *name);

    const std::string path_;
    std::atomic<void *> lib_{nullptr};
    std::atomic<void *> init_{nullptr};
    std::atomic<void *> create_{nullptr};
    std::atomic<void *> decoder_init_{nullptr};
    std::atomic<void *> decode_{nullptr};
    std::atomic<void *> release_{nullptr};
};

// Folder of the object file (shared library or program) that holds this code.
std::string OwnFolder();

// The plug-in's binding: kLibraryFileName in OwnFolder().
Binding &PluginBinding();

// The calls the rest of the plug-in makes, named and shaped as the exports.
void avsdk_init();
long CreateVideoDecoder();
int VideoDecoderInit(long Handle, int Codec, int VideoWidth, int VideoHeight, int CropTop, int CropLeft, int CropWidth,
                     int CropHeight);
int VideoDecoderDecode(long Handle, uint8_t *InBuf, int InSize, uint8_t *OutBuf, int *OutSize, int LinearSize,
                       int LineByteCount, int *OutWidth, int *OutHeight, int fisheyemode);
int VideoDeocderRelease(long Handle);

}  // namespace sonvix
}  // namespace orvane

#endif
