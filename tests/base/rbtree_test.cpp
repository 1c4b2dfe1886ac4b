#include "base/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Item {
  int key;
  int id;
  rblink_t link;
};

Item* ItemOf(rblink_t* l) {
  return reinterpret_cast<Item*>(reinterpret_cast<char*>(l) - offsetof(Item, link));
}

int CmpKey(const void* key, const rblink_t* l) {
  const int k = *static_cast<const int*>(key);
  const int e = ItemOf(const_cast<rblink_t*>(l))->key;
  return k > e ? 1 : (k < e ? -1 : 0);
}

void InsertByKey(rblink_t** root, Item* item) {
  rb_insert_after(root, rb_lower(*root, CmpKey, &item->key), &item->link);
}

// Checks the link layout and both red-black invariants below n; returns the black height of the
// subtree (missing children count 1), raises *height to the longest path in nodes and counts the
// nodes.
int CheckSubtree(const rblink_t* n, bool red, int depth, int* height, size_t* count) {
  if (n == nullptr) {
    *height = std::max(*height, depth);
    return 1;
  }
  ++*count;
  int black[2];
  for (int i = 0; i < 2; ++i) {
    const rblink_t* c = n->child[i];
    if (c == nullptr) {
      EXPECT_EQ(n->childColour[i], kRbNoChild);
    } else {
      EXPECT_EQ(c->parent, n);
      EXPECT_TRUE(n->childColour[i] == kRbRed || n->childColour[i] == kRbBlack);
      if (red) {
        EXPECT_NE(n->childColour[i], kRbRed) << "red node with a red child";
      }
    }
    black[i] =
        CheckSubtree(c, c != nullptr && n->childColour[i] == kRbRed, depth + 1, height, count);
  }
  EXPECT_EQ(black[0], black[1]) << "unequal black heights";
  return black[0] + (red ? 0 : 1);
}

// Verifies the tree's shape and that walking it both ways gives exactly `expected`.
void ExpectTree(rblink_t* root, const std::vector<Item*>& expected) {
  if (root != nullptr) {
    EXPECT_EQ(root->parent, nullptr);
  }
  int height = 0;
  size_t count = 0;
  CheckSubtree(root, false, 0, &height, &count);
  ASSERT_EQ(count, expected.size());
  EXPECT_LE(height, 2 * std::log2(static_cast<double>(count) + 1) + 1e-9);

  std::vector<Item*> forward;
  for (rblink_t* l = rb_next(root, nullptr); l != nullptr; l = rb_next(root, l)) {
    forward.push_back(ItemOf(l));
  }
  EXPECT_EQ(forward, expected);
  std::vector<Item*> backward;
  for (rblink_t* l = rb_prev(root, nullptr); l != nullptr; l = rb_prev(root, l)) {
    backward.push_back(ItemOf(l));
  }
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, expected);
}

std::vector<std::unique_ptr<Item>> MakeItems(const std::vector<int>& keys) {
  std::vector<std::unique_ptr<Item>> items;
  for (size_t i = 0; i < keys.size(); ++i) {
    items.push_back(std::make_unique<Item>(Item{keys[i], static_cast<int>(i), {}}));
  }
  return items;
}

TEST(RbTree, EmptyTree) {
  rblink_t* root = nullptr;
  int key = 1;
  rblink_t dummy{};
  rblink_t* pos = &dummy;  // to see it overwritten
  EXPECT_EQ(rb_next(nullptr, nullptr), nullptr);
  EXPECT_EQ(rb_prev(nullptr, nullptr), nullptr);
  EXPECT_EQ(rb_find(root, CmpKey, &key), nullptr);
  EXPECT_EQ(rb_lower(root, CmpKey, &key), nullptr);
  EXPECT_EQ(rb_find_pos(root, CmpKey, &key, &pos), nullptr);
  EXPECT_EQ(pos, nullptr);

  Item item{7, 0, {}};
  item.link.parent = item.link.child[0] = item.link.child[1] = &item.link;  // stale links
  rb_insert_after(&root, nullptr, &item.link);
  EXPECT_EQ(root, &item.link);
  EXPECT_EQ(item.link.parent, nullptr);
  EXPECT_EQ(item.link.child[0], nullptr);
  EXPECT_EQ(item.link.child[1], nullptr);
  EXPECT_EQ(item.link.childColour[0], kRbNoChild);
  EXPECT_EQ(item.link.childColour[1], kRbNoChild);

  EXPECT_EQ(rb_erase(&root, &item.link), 0);
  EXPECT_EQ(root, nullptr);
}

// Equal keys inserted key-ordered come newest first; rb_find gives the first of them, and
// inserting after it puts the new element directly behind it.
TEST(RbTree, EqualKeysNewestFirst) {
  auto items = MakeItems({5, 1, 5, 9, 5});
  rblink_t* root = nullptr;
  for (auto& it : items) InsertByKey(&root, it.get());
  ExpectTree(root,
             {items[1].get(), items[4].get(), items[2].get(), items[0].get(), items[3].get()});

  int key = 5;
  rblink_t* pos = nullptr;
  EXPECT_EQ(rb_find(root, CmpKey, &key), &items[4]->link);
  EXPECT_EQ(rb_find_pos(root, CmpKey, &key, &pos), &items[4]->link);
  EXPECT_EQ(pos, &items[1]->link);

  Item behind{5, 99, {}};
  rb_insert_after(&root, rb_find(root, CmpKey, &key), &behind.link);
  ExpectTree(root, {items[1].get(), items[4].get(), &behind, items[2].get(), items[0].get(),
                    items[3].get()});
}

// Lookups on keys 10, 20, 20, 30 (the second 20 inserted first, so it comes last).
TEST(RbTree, LookupPositions) {
  auto items = MakeItems({20, 10, 30, 20});
  rblink_t* root = nullptr;
  for (auto& it : items) InsertByKey(&root, it.get());
  // In order: [1]=10, [3]=20, [0]=20, [2]=30.
  struct Case {
    int key;
    int find;   // index of the rb_find result, -1 for null
    int lower;  // index of the rb_lower / rb_find_pos position, -1 for null
  } cases[] = {
      {5, -1, -1}, {10, 1, -1}, {15, -1, 1}, {20, 3, 1}, {25, -1, 0}, {30, 2, 0}, {35, -1, 2},
  };
  auto link = [&](int i) { return i < 0 ? nullptr : &items[i]->link; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    rblink_t* pos = &items[0]->link;
    EXPECT_EQ(rb_find(root, CmpKey, &c.key), link(c.find));
    EXPECT_EQ(rb_lower(root, CmpKey, &c.key), link(c.lower));
    EXPECT_EQ(rb_find_pos(root, CmpKey, &c.key, &pos), link(c.find));
    EXPECT_EQ(pos, link(c.lower));
  }
}

// Sorted input is the worst case for an unbalanced tree.
TEST(RbTree, ThousandSortedKeys) {
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending);
    std::vector<int> keys;
    for (int i = 0; i < 1000; ++i) keys.push_back(ascending ? i : 999 - i);
    auto items = MakeItems(keys);
    rblink_t* root = nullptr;
    for (auto& it : items) InsertByKey(&root, it.get());
    std::vector<Item*> expected;
    for (auto& it : items) expected.push_back(it.get());
    if (!ascending) std::reverse(expected.begin(), expected.end());
    ExpectTree(root, expected);
  }
}

// rb_insert_after at every kind of position: before all, after the last, after a node that has a
// right subtree (the new node goes to the left of its successor).
TEST(RbTree, InsertAfterPositions) {
  auto items = MakeItems(std::vector<int>(64, 0));
  rblink_t* root = nullptr;
  std::vector<Item*> expected;
  std::mt19937 rng(7);
  for (auto& it : items) {
    const size_t at = rng() % (expected.size() + 1);  // 0: before all
    rb_insert_after(&root, at == 0 ? nullptr : &expected[at - 1]->link, &it->link);
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), it.get());
    ASSERT_NO_FATAL_FAILURE(ExpectTree(root, expected));
  }
}

TEST(RbTree, EraseNodeWithTwoChildren) {
  std::vector<int> keys;
  for (int i = 0; i < 15; ++i) keys.push_back(i);
  auto items = MakeItems(keys);
  rblink_t* root = nullptr;
  for (auto& it : items) InsertByKey(&root, it.get());
  std::vector<Item*> expected;
  for (auto& it : items) expected.push_back(it.get());

  // The root of a tree of 15 always has two children; erase roots until that stops holding.
  while (root != nullptr && root->child[0] != nullptr && root->child[1] != nullptr) {
    Item* victim = ItemOf(root);
    EXPECT_EQ(rb_erase(&root, &victim->link), 0);
    EXPECT_EQ(victim->link.parent, nullptr);
    EXPECT_EQ(victim->link.child[0], nullptr);
    EXPECT_EQ(victim->link.child[1], nullptr);
    expected.erase(std::find(expected.begin(), expected.end(), victim));
    ASSERT_NO_FATAL_FAILURE(ExpectTree(root, expected));
  }
  EXPECT_LT(expected.size(), 15u);
}

// Random key-ordered inserts, positional inserts and erases over a small key range (so that equal
// keys are common), checked against a plain vector after every step; then everything is erased
// in random order.
TEST(RbTree, RandomOperationsKeepInvariants) {
  std::mt19937 rng(20240611);
  std::vector<std::unique_ptr<Item>> store;
  std::vector<Item*> expected;
  rblink_t* root = nullptr;
  for (int step = 0; step < 4000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 4 || expected.empty()) {
      store.push_back(std::make_unique<Item>(Item{static_cast<int>(rng() % 50), step, {}}));
      Item* it = store.back().get();
      InsertByKey(&root, it);
      auto at = std::lower_bound(expected.begin(), expected.end(), it->key,
                                 [](const Item* e, int k) { return e->key < k; });
      expected.insert(at, it);
    } else if (op < 6) {
      // Positional insert next to an existing element keeps the key order: give it that key.
      const size_t at = rng() % expected.size();
      store.push_back(std::make_unique<Item>(Item{expected[at]->key, step, {}}));
      Item* it = store.back().get();
      rb_insert_after(&root, &expected[at]->link, &it->link);
      expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at) + 1, it);
    } else {
      const size_t at = rng() % expected.size();
      Item* victim = expected[at];
      rb_erase(&root, &victim->link);
      EXPECT_EQ(victim->link.parent, nullptr);
      EXPECT_EQ(victim->link.child[0], nullptr);
      EXPECT_EQ(victim->link.child[1], nullptr);
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTree(root, expected)) << "step " << step;
    if (!expected.empty()) {
      const int key = expected[rng() % expected.size()]->key;
      auto first = std::find_if(expected.begin(), expected.end(),
                                [&](const Item* e) { return e->key == key; });
      ASSERT_EQ(rb_find(root, CmpKey, &key), &(*first)->link);
    }
  }
  ASSERT_FALSE(expected.empty());

  std::shuffle(expected.begin(), expected.end(), rng);
  while (!expected.empty()) {
    rb_erase(&root, &expected.back()->link);
    expected.pop_back();
  }
  EXPECT_EQ(root, nullptr);
}

}  // namespace
