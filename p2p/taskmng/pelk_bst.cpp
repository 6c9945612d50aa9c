/*
 * Works on trees through links (pointers to child pointers), so search hands insert and delete the
 * exact pointer to rewrite. A delete moves entry pointers rather than entries, so each entry keeps
 * its address.
 */
#include "pelk_bst.h"

#include <stdlib.h>

BstNode *pelk_bst_new_node(void *entry)
{
    BstNode *node = static_cast<BstNode *>(calloc(1, sizeof(BstNode)));
    if (node) node->entry = entry;
    return node;
}

void pelk_bst_free_node(BstNode *node) { free(node); }

BstNode **pelk_bst_search(BstNode **link, BstCompare compare, int32_t key)
{
    while (*link) {
        int c = compare((*link)->entry, key);
        if (c == 0) break;
        // A negative comparison goes left; the loop stops at the matching node or at the empty
        // link where the key belongs.
        link = c < 0 ? &(*link)->left : &(*link)->right;
    }
    return link;
}

BstNode *pelk_bst_insert(BstNode **link, BstCompare compare, void *entry)
{
    link = pelk_bst_search(link, compare, BstKey(entry));
    // An existing key keeps its node and entry; the new entry is not stored and the caller still
    // owns it.
    if (*link) return *link;
    *link = pelk_bst_new_node(entry);
    return *link;
}

void pelk_bst_delete(BstNode **link)
{
    BstNode *node = *link;
    if (node == nullptr) return;
    if (node->left == nullptr || node->right == nullptr) {
        *link = node->left ? node->left : node->right;
        pelk_bst_free_node(node);
        return;
    }
    // Two children: take the in-order predecessor's entry and unlink that node.
    BstNode **pred = &node->left;
    while ((*pred)->right) pred = &(*pred)->right;
    BstNode *p = *pred;
    void *tmp = node->entry;
    node->entry = p->entry;
    p->entry = tmp;
    *pred = p->left;
    pelk_bst_free_node(p);
}

int pelk_bst_walkpre(BstNode *node, BstAction action, int mode)
{
    if (node == nullptr) return 0;
    int r = action(node, mode);
    if (r < 0) return 1;
    int count = r != 0 ? 1 : 0;
    // Children are read after the action: it may have inserted below this node.
    count += pelk_bst_walkpre(node->left, action, mode);
    count += pelk_bst_walkpre(node->right, action, mode);
    return count;
}

int pelk_bst_walk_purge(BstNode **link, BstIsDeleted isDeleted)
{
    if (*link == nullptr) return 0;
    int n = pelk_bst_walk_purge(&(*link)->left, isDeleted);
    n += pelk_bst_walk_purge(&(*link)->right, isDeleted);
    // Children are purged first, so when a two-child node is deleted, the predecessor entry moved
    // up into it was already checked.
    if (isDeleted((*link)->entry)) {
        free((*link)->entry);
        pelk_bst_delete(link);
        ++n;
    }
    return n;
}
