#ifndef SONVIX_TEST_SUPPORT_H
#define SONVIX_TEST_SUPPORT_H
// Helpers for the codec tests: fixtures made with the ffmpeg command line in
// a temporary folder, packets read back with libavformat, buffers that end
// at an inaccessible page, and picture metrics.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
}

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A temporary folder for the fixtures of one test program, removed at exit.
// FFmpeg's own complaints about the corrupt input the tests feed it.
inline const bool quiet_ffmpeg = [] {
    av_log_set_level(AV_LOG_FATAL);
    return true;
}();

inline const std::string &fixture_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/sonvix-test-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        std::string d = tmpl;
        static std::string cleanup = d;
        std::atexit([] { std::system(("rm -rf '" + cleanup + "'").c_str()); });
        return d;
    }();
    return dir;
}

inline std::string fixture_path(const std::string &name) { return fixture_dir() + "/" + name; }

// Runs a shell command (ffmpeg's chatter silenced); throws when it fails.
inline void run(const std::string &cmd)
{
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Makes name with "ffmpeg -y -loglevel error <args> path" once per program.
inline std::string make_fixture(const std::string &name, const std::string &args)
{
    const std::string path = fixture_path(name);
    if (access(path.c_str(), R_OK) != 0) run("ffmpeg -nostdin -y -loglevel error " + args + " '" + path + "'");
    return path;
}

inline Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The packets of a file's first stream as libavformat splits them (access
// units for raw H.264/HEVC, frames for ADTS AAC).
inline std::vector<Bytes> read_packets(const std::string &path, const char *format = nullptr)
{
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), format ? av_find_input_format(format) : nullptr, nullptr) < 0)
        throw std::runtime_error("cannot open " + path);
    std::vector<Bytes> out;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == 0) out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// Lines "..., <md5>" of "ffmpeg -f framemd5", in frame order.
inline std::vector<std::string> framemd5(const std::string &path)
{
    const std::string out = path + ".framemd5";
    run("ffmpeg -nostdin -y -loglevel error -i '" + path + "' -pix_fmt yuv420p -f framemd5 '" + out + "'");
    std::ifstream in(out);
    std::vector<std::string> sums;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        sums.push_back(line.substr(line.rfind(',') + 1));
        auto &s = sums.back();
        s.erase(0, s.find_first_not_of(' '));
    }
    return sums;
}

inline std::string md5_hex(const uint8_t *data, size_t size)
{
    uint8_t sum[16];
    av_md5_sum(sum, data, size);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

// size bytes whose last byte sits right before a PROT_NONE page: a write (or
// read) one byte past the end faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) : size_(size)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t pages = (size + page - 1) / page + 1;
        len_ = pages * page;
        void *p = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<uint8_t *>(p);
        if (mprotect(base_ + (pages - 1) * page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
        data_ = base_ + (pages - 1) * page - size;
    }
    ~GuardedBuffer() { munmap(base_, len_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    uint8_t *data() { return data_; }
    size_t size() const { return size_; }
    void fill(uint8_t v) { std::memset(data_, v, size_); }
    Bytes copy() const { return Bytes(data_, data_ + size_); }

private:
    uint8_t *base_ = nullptr, *data_ = nullptr;
    size_t len_ = 0, size_ = 0;
};

// PSNR in dB of two equally long byte pictures (100 when identical).
inline double psnr(const uint8_t *a, const uint8_t *b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0) return 100.0;
    return 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

}  // namespace testsupport

#endif
