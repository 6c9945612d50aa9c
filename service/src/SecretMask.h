#ifndef MIRELO_SECRET_MASK_H
#define MIRELO_SECRET_MASK_H

#include <cstddef>
#include <string>

// Copy of a request or message text for the log, with the value of every
// password member ("pwd", "password", any case) replaced by "***". The
// member may be a JSON string or a form field (pwd=...).
std::string maskSecrets(const char *text, size_t length);
std::string maskSecrets(const std::string &text);

#endif
