/*
 * Prepares frame heads: a zeroed head stamped with magic and version, and a bounded,
 * always-terminated codec name.
 */
#include "P2PFrameHead.h"

#include <cstring>

void initFrameHead(P2PFrameHead *head)
{
    memset(head, 0, sizeof *head);
    head->magic = P2P_FRAME_HEAD_MAGIC;
    head->version = P2P_FRAME_HEAD_VERSION;
    head->headType = 0;
}

void setFrameHeadCodec(P2PFrameHead *head, const char *name)
{
    memset(head->codec, 0, sizeof head->codec);
    // A null name leaves the codec empty.
    if (name) strncpy(head->codec, name, sizeof head->codec - 1);
}
