#ifndef TLIST_H
#define TLIST_H

// Doubly linked list of data pointers. The list never frees the data it
// holds. Every operation on a null list answers TERROR_INVALID_ARGUMENT,
// failed allocations TERROR_NO_MEMORY.

#include <stdint.h>

struct TListNode {
    void *data;
    TListNode *next;
    TListNode *prev;
};

struct TList {
    TListNode *first;
    TListNode *last;
    uint32_t length;
};

TList *tlistNew(void);
// Removes every node and frees the list.
int tlistDestroy(TList *list);
// Frees every node; the list becomes empty.
int tlistRemoveall(TList *list);
int tlistAppend(TList *list, void *data);
int tlistPrepend(TList *list, void *data);
// Position 0 prepends; else the node goes before the node at that position.
// A position at or beyond the length answers TERROR_LIST_POSITION.
int tlistInsert(TList *list, void *data, int position);
int tlistRemoveNode(TList *list, TListNode *node);
// Removes the first node holding data; TERROR_NOT_FOUND when none does.
int tlistRemove(TList *list, void *data);
TListNode *tlistFind(TList *list, void *data);
uint32_t tlistLength(TList *list);
TListNode *tlistHead(TList *list);
TListNode *tlistTail(TList *list);
TListNode *tlistAtIndex(TList *list, int index);
typedef void (*TListForeachFn)(void *data, void *user);
int tlistForeach(TList *list, TListForeachFn fn, void *user);

#endif
