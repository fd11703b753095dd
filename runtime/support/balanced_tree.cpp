// Height-balanced tree insertion with single and double rotations.
//
// The path from the root to the new node's parent is kept in a fixed array:
// a balanced tree of depth 128 would need more than 2^88 nodes, so a deeper
// path means a damaged tree or a comparator that does not order, and the
// insert is refused. Every check happens before the new node is linked, so a
// refused insert leaves the tree exactly as it was.
#include "runtime/support/balanced_tree.h"

#include <cmath>
#include <cstring>

#include "host/debug_trace.h"

namespace kiv {

namespace {

constexpr int max_depth = 128;

tree_node* refuse() {
  static constexpr char text[] = "ztrebld: invalid compare";
  host::xebug(text, static_cast<std::int32_t>(sizeof text - 1));
  return nullptr;
}

int sign(std::int32_t c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

std::int32_t compare_keys(const tree_node* a, const tree_node* b, std::int32_t key_length,
                          std::int32_t key_offset, tree_compare* comparator) {
  if (comparator != nullptr) return comparator(a, b, key_length, key_offset);
  const char* ka = reinterpret_cast<const char*>(a) + key_offset;
  const char* kb = reinterpret_cast<const char*>(b) + key_offset;
  if (key_length < 0) {
    double x, y;
    std::memcpy(&x, ka, sizeof x);
    std::memcpy(&y, kb, sizeof y);
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) - std::isnan(y);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return ztrecc(a, b, key_length, key_offset);
}

tree_node*& child(tree_node* n, int side) { return side < 0 ? n->left : n->right; }

}  // namespace

std::int32_t ztrecc(const void* a, const void* b, std::int32_t length, std::int32_t offset) {
  if (length <= 0) return 0;
  int c = std::memcmp(static_cast<const char*>(a) + offset, static_cast<const char*>(b) + offset,
                      static_cast<std::size_t>(length));
  return sign(c);
}

tree_node* ztrebdf(tree_node** root, tree_node* node, std::int32_t key_length, std::int32_t key_offset,
                   tree_compare* comparator) {
  if (root == nullptr || node == nullptr) return nullptr;
  if (*root == nullptr) {
    node->left = node->right = nullptr;
    node->balance = 0;
    *root = node;
    return node;
  }

  // Walk down, remembering each node and the side taken, and s: the deepest
  // node on the path whose balance is not 0 (the root when there is none).
  tree_node* path[max_depth];
  int side[max_depth];
  int depth = 0, s_at = 0;
  for (tree_node* p = *root; p != nullptr; p = child(p, side[depth - 1])) {
    if (depth == max_depth) return refuse();
    int c = sign(compare_keys(node, p, key_length, key_offset, comparator));
    if (c == 0) return p;
    path[depth] = p;
    side[depth] = c;
    if (p->balance != 0) s_at = depth;
    ++depth;
  }

  // The nodes from s down get new balances: ask the comparator again and
  // refuse unless every answer is the one it gave on the way down.
  for (int i = s_at; i < depth; ++i)
    if (sign(compare_keys(node, path[i], key_length, key_offset, comparator)) != side[i]) return refuse();

  tree_node* s = path[s_at];
  const int a = side[s_at];
  // A balance outside -1..1, or s leaning to a side that holds no node, is a
  // damaged tree.
  if (s->balance < -1 || s->balance > 1 || (s->balance == a && s_at == depth - 1)) return refuse();

  node->left = node->right = nullptr;
  node->balance = 0;
  child(path[depth - 1], side[depth - 1]) = node;
  for (int i = s_at + 1; i < depth; ++i) path[i]->balance = static_cast<std::int16_t>(side[i]);

  if (s->balance == 0) {
    s->balance = static_cast<std::int16_t>(a);
    return node;
  }
  if (s->balance == -a) {
    s->balance = 0;
    return node;
  }

  // s leans further to side a: rotate. r is s's child on side a.
  tree_node* r = path[s_at + 1];
  tree_node* top;
  if (r->balance == a) {
    child(s, a) = child(r, -a);
    child(r, -a) = s;
    s->balance = r->balance = 0;
    top = r;
  } else {
    // r leans to -a: p, r's child on that side, is the next node on the path.
    tree_node* p = s_at + 2 < depth ? path[s_at + 2] : node;
    child(r, -a) = child(p, a);
    child(p, a) = r;
    child(s, a) = child(p, -a);
    child(p, -a) = s;
    s->balance = static_cast<std::int16_t>(p->balance == a ? -a : 0);
    r->balance = static_cast<std::int16_t>(p->balance == -a ? a : 0);
    p->balance = 0;
    top = p;
  }
  if (s_at == 0)
    *root = top;
  else
    child(path[s_at - 1], side[s_at - 1]) = top;
  return node;
}

}  // namespace kiv
