#ifndef MIRELO_BASE_TEST_UTIL_H
#define MIRELO_BASE_TEST_UTIL_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// A fresh temporary folder, removed with its content at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        char templ[] = "/tmp/mirelo_base_XXXXXX";
        char *p = mkdtemp(templ);
        path_ = p ? p : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) (void)system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True when text matches pattern exactly, where '#' in the pattern stands for
// any decimal digit.
inline bool MatchesDigits(const std::string &text, const std::string &pattern)
{
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
    }
    return true;
}

// The stamp behind every log entry.
inline const std::string kStamp = " [####-##-## ##:##:##]\n";

#endif
