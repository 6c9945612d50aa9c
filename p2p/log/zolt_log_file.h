#ifndef ZOLT_LOG_FILE_H
#define ZOLT_LOG_FILE_H

// The library's log file. Built with KESTRIX_NO_FILE_LOG (the form the
// service links) LogFile writes nothing and LogError only returns its code.

#include <stdarg.h>

#include "cms_export.h"
#include "kestrix.h"  // ZOLT_Set_Log_Path, ZOLT_LogFile_FullPath

enum { ZOLT_LOG_LEVEL_ERR = 9 };

CMS_EXTERN_C void LogFile(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
CMS_EXTERN_C void LogFileV(int level, const char *fmt, va_list ap);
CMS_EXTERN_C int LogError(int enabled, const char *func, int line, int code);
// A line for standard output (with or without the log file), flushed at once.
CMS_EXTERN_C void LogConsole(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
CMS_EXTERN_C void LogConsoleV(const char *fmt, va_list ap);

// Reports an error code from an exported call with its name and line.
#define ZOLT_LOG_ERR(code) LogError(1, __func__, __LINE__, (code))

#endif
