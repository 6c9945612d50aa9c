/*
 * Wraps a stdio FILE in the IRuxFile interface with 64-bit seeks and sizes, plus helpers that cut,
 * clean and create paths. Each open first closes the current file, and the path of the last
 * successful open or create is kept for ReOpenLastFile.
 */
#include "rux_file.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace RUX2 {

int SeekFile64(FILE *f, long long offset, int whence)
{
    fflush(f);
    return fseeko(f, static_cast<off_t>(offset), whence);
}

long long TellFile64(FILE *f)
{
    clearerr(f);
    fflush(f);
    return static_cast<long long>(ftello(f));
}

long long GetFileSize(FILE *f)
{
    // Measures by seeking to the end and reading the position, then rewinds to 0; a failed seek or
    // a negative position gives 0.
    if (SeekFile64(f, 0, SEEK_END) != 0) return 0;
    long long n = TellFile64(f);
    SeekFile64(f, 0, SEEK_SET);
    return n < 0 ? 0 : n;
}

int CRuxFile::OpenFile(char *path, int writable)
{
    if (path == nullptr || *path == '\0') return 0;
    Close();
    // "r+b" reads and writes an existing file without truncating it; a missing file fails with 0.
    fp_ = fopen(path, writable != 0 ? "r+b" : "rb");
    if (fp_ == nullptr) return 0;
    path_ = path;
    return 1;
}

int CRuxFile::OpenFileW(wchar_t *, int)
{
    // Wide paths are not opened on this platform.
    return 1;
}

int CRuxFile::CreateFile(char *path)
{
    if (path == nullptr || *path == '\0') return 0;
    Close();
    fp_ = fopen(path, "wb");
    if (fp_ == nullptr) return 0;
    path_ = path;
    return 1;
}

void CRuxFile::Close()
{
    if (fp_ != nullptr) fclose(fp_);
    fp_ = nullptr;
}

long long CRuxFile::GetFileLength() { return fp_ != nullptr ? GetFileSize(fp_) : 0; }

int CRuxFile::Write(unsigned char *data, int len)
{
    if (fp_ == nullptr || len <= 0) return 0;
    return static_cast<int>(fwrite(data, 1, static_cast<size_t>(len), fp_));
}

int CRuxFile::Read(unsigned char *buff, int len)
{
    if (fp_ == nullptr || len <= 0) return 0;
    return static_cast<int>(fread(buff, 1, static_cast<size_t>(len), fp_));
}

int CRuxFile::Seek(int toEnd)
{
    if (fp_ == nullptr) return -1;
    return SeekFile64(fp_, 0, toEnd == 1 ? SEEK_END : SEEK_SET);
}

int CRuxFile::SeekTo(int fromEnd, long long offset)
{
    if (fp_ == nullptr) return -1;
    return SeekFile64(fp_, offset, fromEnd == 1 ? SEEK_END : SEEK_SET);
}

int CRuxFile::ReOpenLastFile()
{
    if (path_.empty()) return 0;
    // The copy keeps the argument apart from path_, which OpenFile assigns from it.
    std::string p = path_;
    if (OpenFile(p, 1) == 0) return 0;
    Seek(1);
    return 1;
}

static bool IsSep(char c) { return c == '/' || c == '\\'; }

// "a/b/c.txt" gives "c.txt", "a/b/" gives "b/", "///" gives its last "/", and an empty path comes
// back as is.
const char *base_name(const char *path)
{
    if (path == nullptr) return "";
    size_t n = strlen(path);
    if (n == 0) return path;
    // Separators at the very end stay with the name before them.
    size_t end = n;
    while (end > 0 && IsSep(path[end - 1])) --end;
    if (end == 0) return path + n - 1;  // only separators: the last one
    size_t start = end;
    while (start > 0 && !IsSep(path[start - 1])) --start;
    return path + start;
}

char *base(char *dst, const char *path)
{
    const char *b = base_name(path);
    size_t n = strlen(b);
    // memmove, since dst may overlap the buffer that path points into.
    memmove(dst, b, n + 1);
    char *dot = strrchr(dst, '.');
    // "c.txt" becomes "c"; a one-character name such as "." keeps its dot.
    if (dot != nullptr && n > 1) *dot = '\0';
    return dst;
}

std::string ClearString(const std::string &text)
{
    std::string s = text;
    for (char &c : s) {
        if (c == '?') c = '_';
    }
    return s;
}

void RuxCreateDir(const std::string &path) { mkdir(path.c_str(), 0777); }

void CreateMultiDir(const std::string &path, int isFile)
{
    // Starting at 1 skips a leading separator: "/a/b/f.txt" with isFile set creates "/a", then
    // "/a/b"; mkdir failures, such as a directory that already exists, are ignored.
    for (size_t i = 1; i < path.size(); ++i) {
        if (IsSep(path[i])) RuxCreateDir(path.substr(0, i));
    }
    if (isFile == 0 && !path.empty()) RuxCreateDir(path);
}

std::string SafeFileComponent(const char *name)
{
    std::string s = base_name(name);
    while (!s.empty() && IsSep(s.back())) s.pop_back();
    std::string out;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) continue;
        out.push_back(c);
    }
    // Checked after control characters are dropped, so a name that only becomes ".." once they go
    // is refused too.
    if (out == "." || out == "..") return std::string();
    return out;
}

}  // namespace RUX2
