#include "FolderHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string GetServiceHomeDir()
{
    const char *root = getenv("MIRELO_HOME");
    std::string dir;
    if (root && *root) {
        dir = root;
    } else {
        // getpwuid's record is shared static data; getpwuid_r keeps us safe
        // when another thread looks up users at the same time.
        struct passwd pw;
        struct passwd *found = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
            dir = found->pw_dir;
        else
            dir = "/tmp";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

int CreatDir(const char *path)
{
    if (!path) return 0;
    std::string copy(path);
    if (copy.empty()) return 0;

    auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    // A name after the last folder created (or anywhere, when none was) means
    // the full path itself is still to be made.
    bool nameAfterLastCreated = !isSeparator(copy[0]);
    for (size_t i = 1; i < copy.size(); ++i) {
        if (!isSeparator(copy[i])) {
            nameAfterLastCreated = true;
            continue;
        }
        copy[i] = '\0';
        if (access(copy.c_str(), F_OK) != 0) {
            if (mkdir(copy.c_str(), 0755) != 0 && errno != EEXIST) return -1;
            nameAfterLastCreated = false;
        }
        copy[i] = '/';
    }
    if (!nameAfterLastCreated) return 0;
    return mkdir(copy.c_str(), 0755) == 0 ? 0 : -1;
}
