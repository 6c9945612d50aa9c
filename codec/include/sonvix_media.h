#ifndef SONVIX_MEDIA_H
#define SONVIX_MEDIA_H
// Media-file reader and writer calls of sonvix.
#endif
