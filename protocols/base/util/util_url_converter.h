#ifndef ZENTOA_UTIL_URL_CONVERTER_H
#define ZENTOA_UTIL_URL_CONVERTER_H

#include <stddef.h>

// A new heap text (free it): blank -> '+', unreserved bytes kept, others %XX.
char *url_encode(const char *text, size_t length, size_t *outLength);
// In place: '+' -> blank, %XX -> the byte; terminates and answers the new length.
size_t url_decode(char *text, size_t length);
int Xxcode_htoi(const char *two);

#endif
