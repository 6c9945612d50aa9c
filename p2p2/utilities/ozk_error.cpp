#include "ozk_error.h"

#include <errno.h>

namespace {

// The library's table is written against the BSD numbering of errno; each
// entry names the condition, so a Linux errno finds its code by name.
struct ErrnoName {
    int sys;  // this system's value
    int bsd;  // the number the table is written for
};

const ErrnoName kNames[] = {
    {EPERM, 1},
    {ENOENT, 2},
    {ESRCH, 3},
    {EINTR, 4},
    {EIO, 5},
    {ENXIO, 6},
    {E2BIG, 7},
    {ENOEXEC, 8},
    {EBADF, 9},
    {ECHILD, 10},
    {EDEADLK, 11},
    {ENOMEM, 12},
    {EACCES, 13},
    {EFAULT, 14},
    {ENOTBLK, 15},
    {EBUSY, 16},
    {EEXIST, 17},
    {EXDEV, 18},
    {ENODEV, 19},
    {ENOTDIR, 20},
    {EISDIR, 21},
    {EINVAL, 22},
    {ENFILE, 23},
    {EMFILE, 24},
    {ENOTTY, 25},
    {ETXTBSY, 26},
    {EFBIG, 27},
    {ENOSPC, 28},
    {ESPIPE, 29},
    {EROFS, 30},
    {EMLINK, 31},
    {EPIPE, 32},
    {EDOM, 33},
    {ERANGE, 34},
    {EAGAIN, 35},
    {EINPROGRESS, 36},
    {EALREADY, 37},
    {ENOTSOCK, 38},
    {EDESTADDRREQ, 39},
    {EMSGSIZE, 40},
    {EPROTOTYPE, 41},
    {ENOPROTOOPT, 42},
    {EPROTONOSUPPORT, 43},
    {ESOCKTNOSUPPORT, 44},
    {EPFNOSUPPORT, 46},
    {EAFNOSUPPORT, 47},
    {EADDRINUSE, 48},
    {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},
    {ENETUNREACH, 51},
    {ENETRESET, 52},
    {ECONNABORTED, 53},
    {ECONNRESET, 54},
    {ENOBUFS, 55},
    {EISCONN, 56},
    {ENOTCONN, 57},
    {ESHUTDOWN, 58},
    {ETOOMANYREFS, 59},
    {ETIMEDOUT, 60},
    {ECONNREFUSED, 61},
    {ELOOP, 62},
    {ENAMETOOLONG, 63},
    {EHOSTDOWN, 64},
    {EHOSTUNREACH, 65},
    {ENOTEMPTY, 66},
    {EUSERS, 68},
    {EDQUOT, 69},
    {ESTALE, 70},
    {EREMOTE, 71},
    {ENOLCK, 77},
    {ENOSYS, 78},
    {EOVERFLOW, 84},
    {ECANCELED, 89},
    {EIDRM, 90},
    {ENOMSG, 91},
    {EILSEQ, 92},
    {EBADMSG, 94},
    {EMULTIHOP, 95},
    {ENODATA, 96},
    {ENOLINK, 97},
    {ENOSR, 98},
    {ENOSTR, 99},
    {EPROTO, 100},
    {ETIME, 101},
    {EOPNOTSUPP, 102},  // Linux's ENOTSUP is the same value; sockets report it
};

// k of the library's table for a BSD errno 1..102; 125 where the table has
// no code of its own.
int kOfBsd(int e)
{
    if (e == 11) return 34;
    if (e == 35) return 10;
    if (e >= 1 && e <= 34) return e - 1;
    if (e >= 38 && e <= 44) return e + 47;
    if (e >= 46 && e <= 61) return e + 47;
    switch (e) {
    case 36: return 112;
    case 37: return 111;
    case 62: return 39;
    case 63: return 35;
    case 64: return 109;
    case 65: return 110;
    case 66: return 38;
    case 68: return 84;
    case 69: return 119;
    case 70: return 113;
    case 71: return 63;
    case 77: return 36;
    case 78: return 37;
    case 84: return 72;
    case 90: return 41;
    case 91: return 40;
    case 92: return 81;
    case 94: return 71;
    case 95: return 69;
    case 96: return 58;
    case 97: return 64;
    case 98: return 60;
    case 100: return 68;
    case 101: return 59;
    case 102: return 92;
    default: return 125;
    }
}

}  // namespace

int tos_convert_error(int err)
{
    for (const ErrnoName &n : kNames)
        if (n.sys == err) return OZK_TERROR(kOfBsd(n.bsd));
    return TERROR_SYSTEM;
}

const char *terror_to_string(int code) { return code == 0 ? "TERROR_OK" : "PELK ERROR"; }
