/*
 * Doubly linked list of calloc'd nodes that hold caller pointers. Appends, prepends and inserts
 * all go through linkBefore, which keeps first, last and length consistent. Removals free only the
 * node, never its data, and lookups compare pointers.
 */
#include "tlist.h"

#include <stdlib.h>

#include "ozk_error.h"

namespace {

TListNode *newNode(void *data)
{
    TListNode *n = static_cast<TListNode *>(calloc(1, sizeof(TListNode)));
    if (n) n->data = data;
    return n;
}

// Links n before `at` (null: at the end).
void linkBefore(TList *list, TListNode *n, TListNode *at)
{
    n->next = at;
    // Example: in [A, B], linking n before B sets n.prev to A, A.next to n and B.prev to n, giving
    // [A, n, B] with length 3; with at null the new node follows the old last node.
    n->prev = at ? at->prev : list->last;
    if (n->prev)
        n->prev->next = n;
    else
        list->first = n;
    if (at)
        at->prev = n;
    else
        list->last = n;
    ++list->length;
}

}  // namespace

TList *tlistNew(void) { return static_cast<TList *>(calloc(1, sizeof(TList))); }

int tlistRemoveall(TList *list)
{
    if (!list) return TERROR_INVALID_ARGUMENT;
    for (TListNode *n = list->first; n;) {
        TListNode *next = n->next;
        free(n);
        n = next;
    }
    list->first = list->last = nullptr;
    list->length = 0;
    return 0;
}

int tlistDestroy(TList *list)
{
    if (!list) return TERROR_INVALID_ARGUMENT;
    tlistRemoveall(list);
    free(list);
    return 0;
}

int tlistAppend(TList *list, void *data)
{
    if (!list) return TERROR_INVALID_ARGUMENT;
    TListNode *n = newNode(data);
    if (!n) return TERROR_NO_MEMORY;
    linkBefore(list, n, nullptr);
    return 0;
}

int tlistPrepend(TList *list, void *data)
{
    if (!list) return TERROR_INVALID_ARGUMENT;
    TListNode *n = newNode(data);
    if (!n) return TERROR_NO_MEMORY;
    linkBefore(list, n, list->first);
    return 0;
}

int tlistInsert(TList *list, void *data, int position)
{
    if (!list) return TERROR_INVALID_ARGUMENT;
    // Handled apart because tlistAtIndex rejects index 0 on an empty list.
    if (position == 0) return tlistPrepend(list, data);
    TListNode *at = tlistAtIndex(list, position);
    // A position equal to the length fails here, e.g. 3 on a three-node list; tlistAppend adds at
    // the end.
    if (!at) return TERROR_LIST_POSITION;
    TListNode *n = newNode(data);
    if (!n) return TERROR_NO_MEMORY;
    linkBefore(list, n, at);
    return 0;
}

int tlistRemoveNode(TList *list, TListNode *node)
{
    // The node must belong to this list; its neighbours are relinked, or first and last are moved
    // when it sits at an end, before it is freed.
    if (!list || !node) return TERROR_INVALID_ARGUMENT;
    if (node->prev)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    --list->length;
    free(node);
    return 0;
}

int tlistRemove(TList *list, void *data)
{
    if (!list) return TERROR_INVALID_ARGUMENT;
    TListNode *n = tlistFind(list, data);
    return n ? tlistRemoveNode(list, n) : TERROR_NOT_FOUND;
}

TListNode *tlistFind(TList *list, void *data)
{
    for (TListNode *n = list ? list->first : nullptr; n; n = n->next)
        if (n->data == data) return n;
    return nullptr;
}

uint32_t tlistLength(TList *list) { return list ? list->length : 0; }
TListNode *tlistHead(TList *list) { return list ? list->first : nullptr; }
TListNode *tlistTail(TList *list) { return list ? list->last : nullptr; }

TListNode *tlistAtIndex(TList *list, int index)
{
    // Walks from the head, so the cost grows with the index.
    if (!list || index < 0 || (uint32_t)index >= list->length) return nullptr;
    TListNode *n = list->first;
    while (index-- > 0) n = n->next;
    return n;
}

int tlistForeach(TList *list, TListForeachFn fn, void *user)
{
    if (!list || !fn) return TERROR_INVALID_ARGUMENT;
    for (TListNode *n = list->first; n;) {
        TListNode *next = n->next;  // fn may unlink the node it is given
        fn(n->data, user);
        n = next;
    }
    return 0;
}
