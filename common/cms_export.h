#ifndef CMS_EXPORT_H
#define CMS_EXPORT_H

// Marks a function as part of a library's exported C interface. Everything
// else is built with hidden visibility.
#ifdef __cplusplus
#define CMS_EXTERN_C extern "C"
#else
#define CMS_EXTERN_C
#endif
#define CMS_EXPORT CMS_EXTERN_C __attribute__((visibility("default")))

#endif
