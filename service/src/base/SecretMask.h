#ifndef MIRELO_SECRET_MASK_H
#define MIRELO_SECRET_MASK_H

#include <cstddef>
#include <string>

// Texts of requests and messages as they may go to the log: every password
// ("pwd", "password", any case) shows as "***".

// True for the name of a password member or field.
bool isSecretName(const char *name, size_t length);

// A JSON text as the routes read it, masked after decoding, so that no
// spelling of a member name (escapes, comments, case) can carry a password
// past the mask; printed in one line. Leading white space is skipped; what
// follows the JSON value is only counted. A text that is not JSON is not
// logged at all, only its length. Empty for an empty text.
std::string maskJsonForLog(const char *text, size_t length);

// A request head (request line and header lines): password fields of the
// query (names percent-decoded) and the values of Authorization and Cookie
// headers, and of every header whose name holds "pass" or "pwd" (any case,
// e.g. X-Pwd), show as "***".
std::string maskHeadForLog(const char *head, size_t length);

// Literal-text masking of a JSON member or form field named like a password.
// Only for texts that are not decoded any further (the head's header lines).
std::string maskSecrets(const char *text, size_t length);
std::string maskSecrets(const std::string &text);

#endif
