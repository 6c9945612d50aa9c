#ifndef MIRELO_FOLDER_HELPERS_H
#define MIRELO_FOLDER_HELPERS_H

#include <string>

// Root of the service's own folders (log, data): the login user's home
// directory, or the folder named by MIRELO_HOME when that is set and not empty
// (tests run in a temporary folder that way). Never ends in a slash unless it
// is "/" itself. Every folder the service forms starts from here.
std::string GetServiceHomeDir();

// Creates every missing folder of a path ('/' or '\\' separate the folders;
// mode 0755). Answers 0, or -1 when a folder cannot be created; the full path
// existing already (without a trailing separator) also answers -1. A null
// path answers 0.
int CreatDir(const char *path);

#endif
