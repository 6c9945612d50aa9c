#ifndef MIRELO_SAFE_FILE_NAME_H
#define MIRELO_SAFE_FILE_NAME_H

#include <string>

// Text from a request or a peer made fit to stand inside one file name: '/',
// '\\', control characters and every dot of a ".." run become '_', so it can
// neither leave its folder nor name another. Empty text gives "_".
std::string SafePathComponent(const std::string &text);

#endif
