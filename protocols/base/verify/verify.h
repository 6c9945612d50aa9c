#ifndef ZENTOA_VERIFY_H
#define ZENTOA_VERIFY_H

#include "cms_export.h"

// Environment setting naming the verify-string key as 32 hex digits; unset,
// the build's own key is used.
#define ZENTOA_VERIFY_KEY_ENV "ZENTOA_VERIFY_KEY"

// Turns a verify string (Base64 of AES-128-ECB of "x&user&password&...",
// URL-coded) into user and password. Both outputs need 64 bytes; a field of
// more than 63 characters fails. 0, or -1 with the outputs untouched.
CMS_EXTERN_C int VerifyDecode(const char *verify, char *user, char *password);

#endif
