/*
 * Finds command-line options by exact name: an option's value is the argument right after it, and
 * a flag counts wherever it appears after the program name.
 */
#ifndef ZT2_ARGS_H
#define ZT2_ARGS_H

// Command-line options of the second-generation test programs: "--name value"
// and bare "--flag".

#include <stdlib.h>
#include <string.h>

inline const char *argStr(int argc, char **argv, const char *name, const char *def)
{
    // The first match wins, and a name in the last place is skipped because no value follows it.
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

inline int argInt(int argc, char **argv, const char *name, int def)
{
    const char *v = argStr(argc, argv, name, nullptr);
    // A value that is not a number reads as 0, not as def.
    return v ? atoi(v) : def;
}

inline bool hasArg(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], name) == 0) return true;
    return false;
}

#endif
