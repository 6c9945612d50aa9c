/*
 * Turns the calling thread's AVI_errno into a message. Codes outside the table fall back to its
 * last entry. Codes from AVI_ERR_OPEN to AVI_ERR_CLOSE also carry the C library's errno text,
 * either joined into the returned string or printed by perror.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "AviFile.h"
#include "CLog.h"

int &AviErrnoOfThisThread()
{
    // Each thread has its own code, so recorders running on different threads never see each
    // other's errors.
    static thread_local int code = 0;
    return code;
}

namespace {

const char *const avi_errors[] = {
    "avilib - No Error",
    "avilib - AVI file size limit reached",
    "avilib - Error opening AVI file",
    "avilib - Error reading from AVI file",
    "avilib - Error writing to AVI file",
    "avilib - Error writing index (file may still be useable)",
    "avilib - Error closing AVI file",
    "avilib - Operation (read/write) not permitted",
    "avilib - Out of memory (malloc failed)",
    "avilib - Not an AVI file",
    "avilib - AVI file has no header list (corrupted?)",
    "avilib - AVI file has no MOVI list (corrupted?)",
    "avilib - AVI file has no video data",
    "avilib - operation needs an index",
    "avilib - Unkown Error",
};
constexpr int kErrorCount = sizeof avi_errors / sizeof avi_errors[0];

// Negative or too large codes select the final "Unkown Error" entry.
int errorIndex() { return (AVI_errno < 0 || AVI_errno >= kErrorCount) ? kErrorCount - 1 : AVI_errno; }

// Open, read, write, write-index and close failures (codes 2 to 6) come from system calls, so
// errno explains them.
bool carriesSystemError(int code) { return code >= AVI_ERR_OPEN && code <= AVI_ERR_CLOSE; }

}  // namespace

const char *AVI_strerror()
{
    // The buffer is per thread, so the returned string stays valid until the same thread calls
    // again.
    static thread_local char buf[256];
    int aerrno = errorIndex();
    if (!carriesSystemError(aerrno)) return avi_errors[aerrno];
    snprintf(buf, sizeof buf, "%s - %s", avi_errors[aerrno], strerror(errno));
    return buf;
}

void AVI_print_error(const char *str)
{
    int aerrno = errorIndex();
    ConsoleError("%s: %s\n", str ? str : "", avi_errors[aerrno]);
    // perror prints errno's text after "REASON: ", so errno must not change between the failing
    // call and this one.
    if (carriesSystemError(aerrno)) perror("REASON");
}
