#include "base/rbtree.h"

// Colours live in the parent's link bytes, so every helper below reads and writes a node's colour
// through its current parent. Rotations keep every node's colour: they move the bytes along with
// the nodes, and the fix-ups recolour explicitly afterwards. Both fix-ups walk up by parent
// pointers, so nothing recurses and nothing needs a bound on the height.

namespace {

inline int Side(const rblink_t* n) {
  return n->parent->child[1] == n ? 1 : 0;
}

// A missing node and the root count as black.
inline uint8_t Colour(const rblink_t* n) {
  if (n == nullptr || n->parent == nullptr) return kRbBlack;
  return n->parent->childColour[Side(n)];
}

inline bool IsRed(const rblink_t* n) {
  return Colour(n) == kRbRed;
}

// The root's colour is not stored: setting it is a no-op, which is the same as making it black.
inline void SetColour(rblink_t* n, uint8_t c) {
  if (n->parent != nullptr) n->parent->childColour[Side(n)] = c;
}

inline rblink_t* Extreme(rblink_t* n, int dir) {
  if (n == nullptr) return nullptr;
  while (n->child[dir] != nullptr) n = n->child[dir];
  return n;
}

inline void Attach(rblink_t* parent, int dir, rblink_t* n, uint8_t colour) {
  parent->child[dir] = n;
  parent->childColour[dir] = colour;
  n->parent = parent;
}

// Rotates x down towards `dir`; its child on the other side takes its place. Colours stay with
// their nodes (a node that becomes the root loses its stored colour and counts as black).
void Rotate(rblink_t** root, rblink_t* x, int dir) {
  const int other = 1 - dir;
  rblink_t* y = x->child[other];
  rblink_t* b = y->child[dir];
  const uint8_t cx = Colour(x);
  const uint8_t cy = Colour(y);
  const uint8_t cb = y->childColour[dir];

  rblink_t* p = x->parent;
  if (p == nullptr) {
    *root = y;
    y->parent = nullptr;
  } else {
    const int side = Side(x);
    p->child[side] = y;
    p->childColour[side] = cy;
    y->parent = p;
  }
  x->child[other] = b;
  x->childColour[other] = cb;
  if (b != nullptr) b->parent = x;
  Attach(y, dir, x, cx);
}

void InsertFixup(rblink_t** root, rblink_t* x) {
  // x is red and its parent may be red; a red parent is never the root, so it has a parent.
  while (x->parent != nullptr && IsRed(x->parent)) {
    rblink_t* p = x->parent;
    rblink_t* g = p->parent;
    const int pd = Side(p);
    rblink_t* u = g->child[1 - pd];
    if (IsRed(u)) {
      g->childColour[0] = kRbBlack;
      g->childColour[1] = kRbBlack;
      SetColour(g, kRbRed);
      x = g;
      continue;
    }
    if (Side(x) != pd) {
      // Inner child: turn it into the outer case first.
      Rotate(root, p, pd);
      x = p;
      p = x->parent;
    }
    Rotate(root, g, 1 - pd);
    // p now stands where g stood, with x and g as its children.
    SetColour(p, kRbBlack);
    p->childColour[0] = kRbRed;
    p->childColour[1] = kRbRed;
    return;
  }
}

// n is a black non-root leaf about to be removed: restores the black heights as if it were gone.
void EraseFixup(rblink_t** root, rblink_t* n) {
  while (n->parent != nullptr) {
    rblink_t* p = n->parent;
    const int d = Side(n);
    rblink_t* s = p->child[1 - d];  // exists: n's side has black height of at least one
    if (IsRed(s)) {
      Rotate(root, p, d);
      SetColour(s, kRbBlack);
      s->childColour[d] = kRbRed;  // p
      s = p->child[1 - d];
    }
    rblink_t* nearc = s->child[d];
    rblink_t* farc = s->child[1 - d];
    if (!IsRed(nearc) && !IsRed(farc)) {
      p->childColour[1 - d] = kRbRed;  // s
      if (IsRed(p)) {
        SetColour(p, kRbBlack);
        return;
      }
      n = p;
      continue;
    }
    if (!IsRed(farc)) {
      // Only the near child is red: rotate it up so that it becomes the sibling, with the old
      // sibling as its far child. The recolouring below covers both.
      Rotate(root, s, 1 - d);
      s = nearc;
    }
    // The sibling takes p's place and colour; p and the far child end black.
    const uint8_t cp = Colour(p);
    Rotate(root, p, d);
    SetColour(s, cp);
    s->childColour[0] = kRbBlack;
    s->childColour[1] = kRbBlack;
    return;
  }
}

}  // namespace

rblink_t* rb_next(rblink_t* root, rblink_t* node) {
  if (node == nullptr) return Extreme(root, 0);
  if (node->child[1] != nullptr) return Extreme(node->child[1], 0);
  while (node->parent != nullptr && Side(node) == 1) node = node->parent;
  return node->parent;
}

rblink_t* rb_prev(rblink_t* root, rblink_t* node) {
  if (node == nullptr) return Extreme(root, 1);
  if (node->child[0] != nullptr) return Extreme(node->child[0], 1);
  while (node->parent != nullptr && Side(node) == 0) node = node->parent;
  return node->parent;
}

rblink_t* rb_find_pos(rblink_t* root, rb_cmp_fn cmp, const void* key, rblink_t** pos) {
  rblink_t* match = nullptr;
  rblink_t* after = nullptr;
  for (rblink_t* n = root; n != nullptr;) {
    const int r = cmp(key, n);
    if (r > 0) {
      after = n;
      n = n->child[1];
    } else {
      if (r == 0) match = n;
      n = n->child[0];
    }
  }
  if (pos != nullptr) *pos = after;
  return match;
}

rblink_t* rb_find(rblink_t* root, rb_cmp_fn cmp, const void* key) {
  return rb_find_pos(root, cmp, key, nullptr);
}

rblink_t* rb_lower(rblink_t* root, rb_cmp_fn cmp, const void* key) {
  rblink_t* after = nullptr;
  for (rblink_t* n = root; n != nullptr;) {
    if (cmp(key, n) > 0) {
      after = n;
      n = n->child[1];
    } else {
      n = n->child[0];
    }
  }
  return after;
}

void rb_insert_after(rblink_t** root, rblink_t* pos, rblink_t* node) {
  node->child[0] = nullptr;
  node->child[1] = nullptr;
  node->childColour[0] = kRbNoChild;
  node->childColour[1] = kRbNoChild;
  if (pos == nullptr) {
    rblink_t* first = Extreme(*root, 0);
    if (first == nullptr) {
      node->parent = nullptr;
      *root = node;
      return;
    }
    Attach(first, 0, node, kRbRed);
  } else if (pos->child[1] == nullptr) {
    Attach(pos, 1, node, kRbRed);
  } else {
    Attach(Extreme(pos->child[1], 0), 0, node, kRbRed);
  }
  InsertFixup(root, node);
}

int rb_erase(rblink_t** root, rblink_t* x) {
  // y is the node physically unlinked: x itself, or x's predecessor when x has two children.
  rblink_t* y = x;
  if (x->child[0] != nullptr && x->child[1] != nullptr) y = Extreme(x->child[0], 1);

  rblink_t* c = y->child[0] != nullptr ? y->child[0] : y->child[1];
  rblink_t* p = y->parent;
  if (c != nullptr) {
    // y is black with a single red child: the child takes y's place and colour.
    if (p == nullptr) {
      *root = c;
      c->parent = nullptr;
    } else {
      const int side = Side(y);
      p->child[side] = c;  // the byte already holds y's colour
      c->parent = p;
    }
  } else if (p == nullptr) {
    *root = nullptr;
  } else {
    if (!IsRed(y)) EraseFixup(root, y);
    // The fix-up rotates around y but always leaves it below the same parent.
    const int side = Side(y);
    p->child[side] = nullptr;
    p->childColour[side] = kRbNoChild;
  }

  if (y != x) {
    // y takes x's place, links and colour; nobody else moves.
    rblink_t* xp = x->parent;
    if (xp == nullptr) {
      *root = y;
    } else {
      xp->child[Side(x)] = y;
    }
    y->parent = xp;
    for (int i = 0; i < 2; ++i) {
      y->child[i] = x->child[i];
      y->childColour[i] = x->childColour[i];
      if (y->child[i] != nullptr) y->child[i]->parent = y;
    }
  }

  x->parent = nullptr;
  x->child[0] = nullptr;
  x->child[1] = nullptr;
  x->childColour[0] = kRbNoChild;
  x->childColour[1] = kRbNoChild;
  return 0;
}
