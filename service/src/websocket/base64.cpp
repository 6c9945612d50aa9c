#include "base64.h"

#include "base64_text.h"

size_t base64(char *out, size_t capacity, const void *data, size_t length)
{
    if (length > (SIZE_MAX / 4) * 3 - 2) return 0;  // the size itself would not fit a size_t
    const size_t need = cms::Base64Size(length);
    if (out != nullptr && capacity >= need) cms::Base64Encode(data, length, out);
    return need;
}
