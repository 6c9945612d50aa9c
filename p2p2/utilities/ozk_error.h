#ifndef OZK_ERROR_H
#define OZK_ERROR_H

// Error codes of the library's inner layers: -17826048 - k for a small k,
// 0 for success. System errors are converted by name, so the same code
// comes out for the same condition on every platform.

#define OZK_TERROR(k) (-17826048 - (k))

enum {
    TERROR_OK = 0,
    TERROR_NOT_FOUND = OZK_TERROR(1),
    TERROR_NO_MEMORY = OZK_TERROR(11),
    TERROR_INVALID_ARGUMENT = OZK_TERROR(21),
    TERROR_RELIABLE_QUEUE_FULL = OZK_TERROR(33),
    TERROR_LIST_POSITION = OZK_TERROR(46),
    TERROR_RELIABLE_RECV_FULL = OZK_TERROR(52),
    TERROR_DETECT_UNREACHABLE = OZK_TERROR(61),
    TERROR_BAD_PROTOCOL = OZK_TERROR(91),
    TERROR_RELIABLE_ABORTED = OZK_TERROR(100),
    TERROR_RECV_BUFFER_FULL = OZK_TERROR(102),
    TERROR_RELIABLE_OLD = OZK_TERROR(111),
    TERROR_RESOLVE_FAILED = OZK_TERROR(122),
    TERROR_TOO_MANY_CONNECTIONS = OZK_TERROR(123),
    TERROR_WRONG_STATE = OZK_TERROR(124),
    TERROR_SYSTEM = OZK_TERROR(125),
};

// errno of this system -> library code; errno values without a counterpart
// in the library's table give TERROR_SYSTEM.
int tos_convert_error(int err);
// "TERROR_OK" for 0, "PELK ERROR" for any other code.
const char *terror_to_string(int code);

#endif
