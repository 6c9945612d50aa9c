#ifndef PELK_BST_H
#define PELK_BST_H

// Unbalanced binary-search trees of the socket and task manager. Every entry
// starts with its signed 32-bit key; entries are separate allocations (malloc)
// whose addresses never change while they live: a delete moves entry pointers
// between nodes, never entries.

#include <stdint.h>

struct BstNode {
    void *entry;
    BstNode *left;
    BstNode *right;
};

typedef int (*BstCompare)(const void *entry, int32_t key);  // <0 key goes left, 0 match, >0 right
typedef int (*BstAction)(BstNode *node, int mode);
typedef int (*BstIsDeleted)(const void *entry);

inline int32_t BstKey(const void *entry) { return *static_cast<const int32_t *>(entry); }

BstNode *pelk_bst_new_node(void *entry);
void pelk_bst_free_node(BstNode *node);
// The link (pointer to the child pointer) that holds the key, or where it would go.
BstNode **pelk_bst_search(BstNode **link, BstCompare compare, int32_t key);
// The node that already holds the entry's key, else a new leaf holding entry;
// null only when memory runs out.
BstNode *pelk_bst_insert(BstNode **link, BstCompare compare, void *entry);
void pelk_bst_delete(BstNode **link);
// Pre-order: a negative action answer counts 1 and skips the node's subtrees;
// any other non-zero answer counts 1.
int pelk_bst_walkpre(BstNode *node, BstAction action, int mode);
// Post-order: frees each entry that isDeleted marks, unlinks its node; answers how many.
int pelk_bst_walk_purge(BstNode **link, BstIsDeleted isDeleted);

#endif
