// The codec binding: a missing library or entry turns calls into no-ops that
// answer 0 / -3 and retry later; arguments reach the wrapper in order; the
// real wrapper decodes; and the plug-in library binds the wrapper that sits
// beside it when it is loaded.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sonvix_binding.h"
#include "subprocess.h"

using namespace orvane;
using Bytes = std::vector<uint8_t>;

namespace {

// Copies the file through its stream buffer. The assertion fails the calling test when either
// stream went bad, so callers wrap this in ASSERT_NO_FATAL_FAILURE to stop there too. An empty
// source also counts as a failure, because inserting no characters sets the output stream's
// failbit.
void CopyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    ASSERT_TRUE(in && out) << from << " -> " << to;
}

// Reads the whole file as raw bytes. A missing file gives an empty vector, which the callers
// check.
Bytes ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SonvixBinding, MissingLibraryDoesNothingUntilItAppears)
{
    cms::test::TempDir dir;
    // The binding points at a path in an empty folder, so its first calls have no library to bind.
    sonvix::Binding b(dir.File(sonvix::kLibraryFileName));

    // The outputs start at marked values, so the checks below show that calls with nothing bound
    // leave every by-reference argument untouched.
    uint8_t in[4] = {0, 0, 0, 1}, out[4] = {0x11, 0x22, 0x33, 0x44};
    int outsize = 5, w = 6, h = 7;
    b.avsdk_init();
    // While nothing is bound, CreateVideoDecoder answers 0 and the other entries answer -3.
    // avsdk_init has no result to check.
    EXPECT_EQ(b.CreateVideoDecoder(), 0);
    EXPECT_EQ(b.VideoDecoderInit(1, sonvix::kCodecH264, 320, 240, 0, 0, 0, 0), -3);
    EXPECT_EQ(b.VideoDecoderDecode(1, in, 4, out, &outsize, 16, 4, &w, &h, 0), -3);
    EXPECT_EQ(b.VideoDeocderRelease(1), -3);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(outsize, 5);
    EXPECT_EQ(w, 6);
    EXPECT_EQ(h, 7);

    // Put in place later, the library is loaded by the next call.
    ASSERT_NO_FATAL_FAILURE(CopyFile(STUB_SONVIX_LIBRARY, dir.File(sonvix::kLibraryFileName)));
    // The same Binding now finds the copied stub. The earlier failure was not remembered, so the
    // next call loads the library.
    EXPECT_EQ(b.CreateVideoDecoder(), 0x5eed);
    // The stub's init answers 7 whatever codec and size it is given.
    EXPECT_EQ(b.VideoDecoderInit(0x5eed, sonvix::kCodecHevc, 1920, 1080, 0, 0, 0, 0), 7);
    // This wrapper has no release entry: the call does nothing, every time.
    EXPECT_EQ(b.VideoDeocderRelease(0x5eed), -3);
    EXPECT_EQ(b.VideoDeocderRelease(0x5eed), -3);
}

TEST(SonvixBinding, ArgumentsReachTheWrapperInOrder)
{
    cms::test::TempDir dir;
    const std::string lib = dir.File(sonvix::kLibraryFileName);
    // The copy gives the stub a path that this test alone owns, so the handle check below can tell
    // which file the binding loaded.
    ASSERT_NO_FATAL_FAILURE(CopyFile(STUB_SONVIX_LIBRARY, lib));
    sonvix::Binding b(lib);

    // Threads racing through the first calls all bind the same entries.
    std::vector<std::thread> racers;
    // Each slot starts at -1, so a thread that never stored its result would show up.
    std::vector<long> handles(8, -1);
    // Each thread captures its own index by value and everything else by reference. All eight race
    // into CreateVideoDecoder, the first call, which is where the entries are bound.
    for (size_t i = 0; i < handles.size(); ++i) racers.emplace_back([&, i] { handles[i] = b.CreateVideoDecoder(); });
    for (auto &t : racers) t.join();
    for (long h : handles) EXPECT_EQ(h, 0x5eed);

    b.avsdk_init();
    // RTLD_NOLOAD returns a handle only if this exact file is already loaded, so a non-null handle
    // proves where the binding's entries came from. The handle adds a reference, which dlclose at
    // the end gives back.
    void *stub = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(stub, nullptr);
    // stub_init_calls counts the stub's init calls, and stub_last_args copies the arguments of its
    // latest call into a caller's array.
    auto init_calls = reinterpret_cast<int (*)()>(dlsym(stub, "stub_init_calls"));
    auto last_args = reinterpret_cast<void (*)(long *)>(dlsym(stub, "stub_last_args"));
    ASSERT_TRUE(init_calls && last_args);
    // A count of 1 means avsdk_init reached the wrapper exactly once, after the racing creates.
    EXPECT_EQ(init_calls(), 1);

    long args[10];
    // A distinct value in each position lets the recorded arguments expose any swap or drop.
    EXPECT_EQ(b.VideoDecoderInit(0x5eed, 28, 1920, 1080, 11, 12, 13, 14), 7);
    last_args(args);
    EXPECT_EQ(std::vector<long>(args, args + 8), (std::vector<long>{0x5eed, 28, 1920, 1080, 11, 12, 13, 14}));

    uint8_t in[1] = {0x42}, out[1] = {0x24};
    int outsize = 77, w = 640, h = 480;
    // For pointer arguments the stub records the values they point at, not the addresses: in[0]
    // 0x42, out[0] 0x24, outsize 77, w 640 and h 480.
    EXPECT_EQ(b.VideoDecoderDecode(0x5eed, in, 1, out, &outsize, 2560, 4, &w, &h, 1), 9);
    last_args(args);
    EXPECT_EQ(std::vector<long>(args, args + 10), (std::vector<long>{0x5eed, 0x42, 1, 0x24, 77, 2560, 4, 640, 480, 1}));
    // Results come back through the by-reference arguments.
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(outsize, 1234);
    EXPECT_EQ(w, 11);
    EXPECT_EQ(h, 22);
    dlclose(stub);
}

TEST(SonvixBinding, RealWrapperDecodesAnAccessUnit)
{
#ifndef SONVIX_LIBRARY
    // When SONVIX_LIBRARY is not defined at build time, the test is skipped rather than failed.
    GTEST_SKIP() << "codec wrapper not built";
#else
    cms::test::TempDir dir;
    const std::string au = dir.File("au.h264"), ref = dir.File("ref.rgba");
    // Encodes one frame of a generated test pattern as a raw H.264 stream. "-bf 0" turns B-frames
    // off, so the stream holds one access unit that decodes on its own.
    ASSERT_EQ(cms::test::RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=25", "-frames:v", "1", "-c:v", "libx264", "-bf", "0",
                                     "-f", "h264", au}),
              0);
    // ffmpeg's own decode of the same stream to RGBA is the reference. It must hold 320 × 240 × 4
    // = 307200 bytes, as checked below.
    ASSERT_EQ(cms::test::RunCommand(
                  {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", au, "-f", "rawvideo", "-pix_fmt", "rgba", ref}),
              0);
    Bytes packet = ReadBytes(au);
    const Bytes expect = ReadBytes(ref);
    ASSERT_FALSE(packet.empty());
    ASSERT_EQ(expect.size(), 320u * 240u * 4u);

    // Binds the real wrapper by its build path rather than by folder lookup.
    sonvix::Binding b(SONVIX_LIBRARY);
    b.avsdk_init();
    const long dec = b.CreateVideoDecoder();
    ASSERT_NE(dec, 0);
    ASSERT_EQ(b.VideoDecoderInit(dec, sonvix::kCodecH264, 320, 240, 0, 0, 0, 0), 0);
    Bytes picture(expect.size());
    int used = 0, w = 320, h = 240;
    // The row stride 320 * 4 = 1280 bytes is exactly one RGBA row. used, w and h come back through
    // their pointers.
    ASSERT_EQ(
        b.VideoDecoderDecode(dec, packet.data(), int(packet.size()), picture.data(), &used, 320 * 4, 4, &w, &h, 0), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    double diff = 0;
    // Sums the absolute byte differences over all 307200 bytes. A mean below 3 per byte tolerates
    // small differences between the two decodes rather than demanding identical output.
    for (size_t i = 0; i < picture.size(); ++i) diff += std::abs(int(picture[i]) - int(expect[i]));
    EXPECT_LT(diff / double(picture.size()), 3.0);
    EXPECT_EQ(b.VideoDeocderRelease(dec), 0);
#endif
}

TEST(SonvixBinding, OwnFolderIsThatOfTheCode)
{
    // Here the code sits in the test program.
    char exe[PATH_MAX];
    // realpath resolves the /proc link to the running program's real path. Cutting at the last
    // slash leaves its folder, for example /a/b/test gives /a/b.
    ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
    std::string folder(exe);
    folder.resize(folder.rfind('/'));
    EXPECT_EQ(sonvix::OwnFolder(), folder);
    // The plug-in binding looks for libsonvix.so in that same folder.
    EXPECT_EQ(sonvix::PluginBinding().path(), folder + "/libsonvix.so");
}

TEST(SonvixBinding, PluginBindsTheWrapperBesideItAtLoad)
{
    // With the wrapper beside it: loaded from there, and initialised once.
    cms::test::TempDir with, without;
    // The folder "with" holds the plug-in and the stub wrapper side by side. The folder "without"
    // holds the plug-in only.
    ASSERT_NO_FATAL_FAILURE(CopyFile(ORVANE_LIBRARY, with.File("liborvane.so")));
    ASSERT_NO_FATAL_FAILURE(CopyFile(STUB_SONVIX_LIBRARY, with.File("libsonvix.so")));
    ASSERT_NO_FATAL_FAILURE(CopyFile(ORVANE_LIBRARY, without.File("liborvane.so")));

    // RTLD_LOCAL keeps the plug-in's symbols out of the global scope. Loading the plug-in must by
    // itself load the wrapper beside it.
    void *plugin = dlopen(with.File("liborvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    // RTLD_NOLOAD on this path succeeds only if the wrapper was loaded from exactly this folder.
    void *codec = dlopen(with.File("libsonvix.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(codec, nullptr);
    auto init_calls = reinterpret_cast<int (*)()>(dlsym(codec, "stub_init_calls"));
    ASSERT_NE(init_calls, nullptr);
    EXPECT_EQ(init_calls(), 1);

    // Without it (and with one in the working directory): the plug-in still
    // loads, and nothing is taken from the working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cms::test::TempDir work;
    ASSERT_NO_FATAL_FAILURE(CopyFile(STUB_SONVIX_LIBRARY, work.File("libsonvix.so")));
    // The working directory is changed only around the dlopen. It is restored before the result is
    // checked, so a failed load does not leave the process inside the temporary folder.
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    void *bare = dlopen(without.File("liborvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(bare, nullptr) << dlerror();
    // Neither folder's wrapper is loaded: "without" has no libsonvix.so, and the copy in the
    // working directory was passed over.
    EXPECT_EQ(dlopen(without.File("libsonvix.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(dlopen(work.File("libsonvix.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    // Nothing is unloaded: the plug-ins stay, as they would in a host.
}

TEST(PluginLibrary, ExportsExactlyTheListedNames)
{
    std::set<std::string> listed;
    // ORVANE_EXPORT_LIST names one symbol per line. Blank lines are skipped.
    std::ifstream list(ORVANE_EXPORT_LIST);
    ASSERT_TRUE(list) << ORVANE_EXPORT_LIST;
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) listed.insert(line);
    // The list itself is the interface: all 13 calls, nothing else.
    EXPECT_EQ(listed,
              (std::set<std::string>{"OrvaneInit", "OrvaneStream", "CMSSetPlayMode", "OrvaneLockDec", "OrvaneUnLockDec",
                                     "OrvaneChange", "OrvaneStopStream", "OrvaneUnInit", "CMSCaptureImage",
                                     "CMSCaptureInit", "BP_Play", "BP_Stop", "BP_PlayControl"}));

    std::string out;
    // nm -D --defined-only lists the dynamic symbols the library defines, one per line as address,
    // type letter and name. Undefined imports are left out.
    ASSERT_EQ(cms::test::RunCommand({"nm", "-D", "--defined-only", ORVANE_LIBRARY}, cms::test::kCommandLimitMs, &out),
              0);
    std::set<std::string> exported;
    std::istringstream lines(out);
    // Each line splits into three words and only the name is kept. The set must equal the list, so
    // an extra export fails as surely as a missing one.
    for (std::string addr, type, name; lines >> addr >> type >> name;) exported.insert(name);
    EXPECT_EQ(exported, listed);
}

}  // namespace
