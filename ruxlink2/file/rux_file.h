#ifndef RUXLINK2_FILE_RUX_FILE_H
#define RUXLINK2_FILE_RUX_FILE_H

// 64-bit file access for the file transfer, and the path helpers it uses.

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class CRuxFile : public IRuxFile {
public:
    CRuxFile() {}
    ~CRuxFile() override { Close(); }
    CRuxFile(const CRuxFile &) = delete;
    CRuxFile &operator=(const CRuxFile &) = delete;

    int OpenFile(char *path, int writable) override;
    int OpenFileW(wchar_t *path, int writable) override;
    int CreateFile(char *path) override;
    void Close() override;
    int IsOpen() override { return fp_ != nullptr ? 1 : 0; }
    long long GetFileLength() override;
    int Write(unsigned char *data, int len) override;
    int Read(unsigned char *buff, int len) override;
    int Seek(int toEnd) override;
    int SeekTo(int fromEnd, long long offset) override;
    void Destroy() override { delete this; }

    // Opens the last path again for writing, at its end.
    int ReOpenLastFile();
    int OpenFile(const std::string &path, int writable) { return OpenFile(const_cast<char *>(path.c_str()), writable); }
    int CreateFile(const std::string &path) { return CreateFile(const_cast<char *>(path.c_str())); }

private:
    std::string path_;
    FILE *fp_ = nullptr;
};

int SeekFile64(FILE *f, long long offset, int whence);
long long TellFile64(FILE *f);
long long GetFileSize(FILE *f);

// The part of a path behind its last '/' or '\' (a trailing run of
// separators stays with the name before it); no copy.
const char *base_name(const char *path);
// base_name copied into dst (room for the whole path), cut at its last '.'
// when it has one and is longer than one character.
char *base(char *dst, const char *path);
std::string ClearString(const std::string &text);
// Creates every directory along the path (the last part too unless isFile).
void CreateMultiDir(const std::string &path, int isFile);
void RuxCreateDir(const std::string &path);

// A name a peer sent, reduced to one path component: its base name without
// trailing separators or control characters. Empty when nothing safe is left
// ("", ".", "..").
std::string SafeFileComponent(const char *name);

}  // namespace RUX2

#endif
