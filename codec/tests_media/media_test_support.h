/*
 * Gives the media tests a scratch folder, shell access to ffmpeg and ffprobe, whole-file and hash
 * helpers, and buffers that fault on overrun. Fixtures are written by ffmpeg into a TempDir and
 * read back either as bytes or through probe, which turns each line of ffprobe's compact output
 * into a key/value map. md5_hex formats a digest the same way as ffprobe's data_hash field, so
 * packet bytes from the code under test compare as plain strings with probe_video_packets records.
 * GuardedBuffer places the usable bytes so the last one sits just before an inaccessible page.
 */
#ifndef MEDIA_TEST_SUPPORT_H
#define MEDIA_TEST_SUPPORT_H
// Helpers for the media-file tests: a temporary folder, the ffmpeg/ffprobe
// command line, buffers that end at an inaccessible page, and MD5 of bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

namespace media_test {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/sonvix_media_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, which is why the template is a writable array; on
        // failure path_ stays empty, ok() is false and the destructor removes nothing.
        char *p = mkdtemp(tmpl);
        if (p) path_ = p;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // Copies are deleted because two owners would each remove the same folder.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

inline int run(const std::string &cmd) { return std::system(cmd.c_str()); }

inline std::string capture(const std::string &cmd)
{
    std::string out;
    // Only standard output is collected; the exit status from pclose is discarded, so a failing
    // command yields whatever it printed, possibly nothing.
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// ffmpeg with quiet, non-interactive defaults; true when it succeeded.
inline bool ffmpeg(const std::string &args)
{
    // The arguments are joined into one shell line unescaped; -nostdin stops ffmpeg reading the
    // terminal and -y lets it overwrite an existing output.
    return run("ffmpeg -nostdin -hide_banner -loglevel error -y " + args) == 0;
}

using Record = std::map<std::string, std::string>;

// ffprobe sections as key/value records ("-of compact=p=0" lines).
inline std::vector<Record> probe(const std::string &args)
{
    std::vector<Record> out;
    // With p=0 each line holds only key=value fields split by '|', so "size=1234|flags=K__"
    // becomes {size: 1234, flags: K__}.
    std::istringstream lines(capture("ffprobe -v error -of compact=p=0 " + args));
    std::string line;
    while (std::getline(lines, line)) {
        Record r;
        std::istringstream fields(line);
        std::string kv;
        while (std::getline(fields, kv, '|')) {
            const size_t eq = kv.find('=');
            // A field without '=' is dropped; only the first '=' splits, so any later one stays in
            // the value.
            if (eq != std::string::npos) r[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        // Blank lines give empty records, which are left out.
        if (!r.empty()) out.push_back(r);
    }
    return out;
}

// Video packets of a file as ffprobe sees them: size, pos, flags, pts_time, MD5.
inline std::vector<Record> probe_video_packets(const std::string &file)
{
    return probe("-select_streams v:0 -show_data_hash MD5 "
                 "-show_entries packet=pts_time,pos,size,flags,data_hash '" +
                 file + "'");
}

inline std::string md5_hex(const uint8_t *data, size_t size)
{
    uint8_t d[16];
    av_md5_sum(d, data, size);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    // Two hex digits per byte fill 32 characters plus the terminator; the "MD5:" prefix lets the
    // result equal ffprobe's data_hash strings.
    return std::string("MD5:") + hex;
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // An unreadable path yields an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// `size` usable bytes whose end touches a PROT_NONE page: one byte written
// (or read) past the end faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) : size_(size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // With 4096-byte pages and size 115200, body rounds up to 118784 and the mapping to
        // 122880, so data_ starts 3584 bytes in and its last byte sits just before the guard page.
        const size_t body = (size + page - 1) / page * page;
        map_len_ = body + page;
        void *m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // On failure base_ stays null so the destructor unmaps nothing.
        if (m == MAP_FAILED) {
            map_len_ = 0;
            return;
        }
        base_ = static_cast<uint8_t *>(m);
        // Only bytes after the end are guarded; reading before data_ stays inside the mapping and
        // does not fault.
        mprotect(base_ + body, page, PROT_NONE);
        // With size 0, data_ points at the guard page itself.
        data_ = base_ + body - size;
    }
    ~GuardedBuffer()
    {
        if (base_) munmap(base_, map_len_);
    }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    // For the C calls that take sizes as int.
    int isize() const { return static_cast<int>(size_); }

private:
    size_t size_;
    size_t map_len_ = 0;
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
};

}  // namespace media_test

#endif
