// The base library's ordered container: an intrusive red-black tree.
//
// Elements embed an `rblink_t` (at any offset; callers convert between link and element by that
// offset). The tree never allocates, never copies elements and knows nothing of keys: order comes
// from the caller at every call, through a comparison callback for lookups or through an explicit
// insertion position. Equal keys are allowed.
//
// A tree is a single `rblink_t*` to its root; null is the empty tree. There is no element count
// and no lock: each owner guards its trees itself or keeps them on one thread.
//
// Lookups, insertion and erase are O(log n); `rb_next`/`rb_prev` are amortised O(1). Walking a tree
// in order is `for (l = rb_next(root, nullptr); l; l = rb_next(root, l))`, with no stack.
#pragma once

#include <cstdint>

// Colour values of the link bytes.
enum : uint8_t {
  kRbRed = 0,
  kRbBlack = 1,
  kRbNoChild = 0xFF,
};

// The link embedded in every element. The colour of a node lives in its parent's link byte for
// it; the root has no stored colour and counts as black. A link byte is kRbNoChild exactly when
// the child pointer beside it is null.
struct rblink_t {
  rblink_t* parent;        // null for the root (and for an element in no tree)
  rblink_t* child[2];      // [0] the earlier side (left), [1] the later side (right)
  uint8_t childColour[2];  // colour of child[i]: kRbRed, kRbBlack, or kRbNoChild
};

// Compares the caller's key with an element: > 0 when the key belongs after the element, 0 when it
// matches, < 0 when it belongs before. Only the sign counts.
typedef int (*rb_cmp_fn)(const void* key, const rblink_t* link);

// In-order successor of `node`; with a null node, the first element. Null past the end.
rblink_t* rb_next(rblink_t* root, rblink_t* node);
// In-order predecessor of `node`; with a null node, the last element. Null before the start.
rblink_t* rb_prev(rblink_t* root, rblink_t* node);

// The first element, in order, that matches `key`; null when none does.
rblink_t* rb_find(rblink_t* root, rb_cmp_fn cmp, const void* key);
// As rb_find; also stores in *pos the last element that the key belongs after (where the key
// would be inserted), or null when it belongs before every element.
rblink_t* rb_find_pos(rblink_t* root, rb_cmp_fn cmp, const void* key, rblink_t** pos);
// The last element that the key belongs after, or null.
rblink_t* rb_lower(rblink_t* root, rb_cmp_fn cmp, const void* key);

// Links `node` directly after `pos` in order (null `pos`: before every element) and rebalances.
// Key-ordered insertion is rb_insert_after(&root, rb_lower(root, cmp, key), node): the new element
// goes after every element ordered before its key and before every equal one, so among equal keys
// the newest comes first.
void rb_insert_after(rblink_t** root, rblink_t* pos, rblink_t* node);

// Unlinks `node` and rebalances; every other element keeps its place in the order and no element
// is copied. Afterwards the node's parent and child pointers are null (a null parent on a node
// that is not the root means "in no tree"). Always returns 0.
int rb_erase(rblink_t** root, rblink_t* node);
