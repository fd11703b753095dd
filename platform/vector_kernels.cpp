// Vector kernels, ordered tree and callback sort of the stand-in host: see
// host/vector_kernels.h. The tree is an AVL tree whose balance lives in the
// container's words of each node; the sort is a stable merge sort over the
// records' key bytes, so records with equal keys keep the order of arrival.
#include "host/vector_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/host.h"

namespace platform {

namespace {

// A count of zero or less skips the loop and gives 0, as in the other sums here.
double zinner(const double* x, const double* y, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

double zvdotj1(const double* x, std::int32_t sx, const double* y, std::int32_t n) {
  double s = 0.0;
  // The stride counts elements, so sx = 3 reads x[0], x[3], x[6]. The index is widened before the
  // multiplication because i * sx could overflow 32 bits.
  for (std::int32_t i = 0; i < n; ++i) s += x[static_cast<std::ptrdiff_t>(i) * sx] * y[i];
  return s;
}

double zvsum(const double* x, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) s += x[i];
  return s;
}

double zvamxj(const double* x, std::int32_t sx, std::int32_t n) {
  double m = 0.0;
  // The order of the arguments matters: std::max keeps m when the comparison with a NaN is false,
  // so NaN elements are passed over. An empty vector gives 0.
  for (std::int32_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[static_cast<std::ptrdiff_t>(i) * sx]));
  return m;
}

void zvscl11(const double* x, double* y, std::int32_t n, double a) {
  // Each element is read before it is written, so y may be the same array as x.
  for (std::int32_t i = 0; i < n; ++i) y[i] = a * x[i];
}

void zvaxpy(double* d, const double* x, const double* y, std::int32_t n, double a) {
  for (std::int32_t i = 0; i < n; ++i) d[i] = x[i] + a * y[i];
}

// Scaled by the largest component so that squares neither overflow nor
// underflow.
double zvenorm(std::int32_t n, std::int32_t sx, const double* x) {
  const double scale = zvamxj(x, sx, n);
  // A zero scale would lead to 0 / 0 below, and an infinite one is already the answer.
  if (scale == 0.0 || !std::isfinite(scale)) return scale;
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double v = x[static_cast<std::ptrdiff_t>(i) * sx] / scale;
    s += v * v;
  }
  // For 3e200 and 4e200 the scale is 4e200, the scaled squares add up to 0.5625 + 1 = 1.5625, and
  // the result is 1.25 * 4e200 = 5e200, although squaring the inputs directly would overflow.
  return scale * std::sqrt(s);
}

// Multiplies row j of a symmetric matrix by v, with just the lower triangle stored row by row. Row
// j starts at j(j + 1) / 2; elements right of the diagonal are taken from column j of the later
// rows. For j = 1 and n = 3 the terms use a[1], a[2] and a[4].
double zvdots1(const double* a, std::int32_t j, const double* v, std::int32_t n) {
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) * (j + 1) / 2;
  double s = 0.0;
  // Stops at n when v is shorter than the stored row; the second loop is then empty. With j = 4
  // and n = 2 only a[10] and a[11] are used.
  const std::int32_t within = std::min(j + 1, n);
  for (std::int32_t k = 0; k < within; ++k) s += a[row + k] * v[k];
  for (std::int32_t k = j + 1; k < n; ++k) s += a[static_cast<std::ptrdiff_t>(k) * (k + 1) / 2 + j] * v[k];
  return s;
}

void zvxay11(double* d, const double* s, std::int32_t n, double a) {
  for (std::int32_t i = 0; i < n; ++i) d[i] += a * s[i];
}

void zvxayj1(double* x, std::int32_t sx, const double* y, std::int32_t n, double a) {
  for (std::int32_t i = 0; i < n; ++i) x[static_cast<std::ptrdiff_t>(i) * sx] += a * y[i];
}

void zvxay1j(double* x, const double* y, std::int32_t sy, std::int32_t n, double a) {
  for (std::int32_t i = 0; i < n; ++i) x[i] += a * y[static_cast<std::ptrdiff_t>(i) * sy];
}

void zvz111(double* x, const double* x0, const double* d, std::int32_t n, double a) {
  for (std::int32_t i = 0; i < n; ++i) x[i] = x0[i] + a * d[i];
}

// ---- Ordered tree ----

using links = ::host::ordered_tree_links;

// The links must be the first thing in a node, as the node's address is taken as theirs.
links* node_links(void* node) { return static_cast<links*>(node); }

double node_key(void* node, std::int32_t offset) {
  double k;
  // Copied bytewise because the key's offset need not be aligned for a double.
  std::memcpy(&k, static_cast<char*>(node) + offset, sizeof k);
  return k;
}

// An empty subtree has height 0 and a leaf 1.
std::intptr_t height(void* node) { return node == nullptr ? 0 : node_links(node)->height; }

void fix_height(void* node) {
  links* l = node_links(node);
  l->height = 1 + std::max(height(l->link), height(l->right));
}

// Needs a left child. The caller must store the returned node in place of the old one, or the
// subtree is lost.
void* rotate_right(void* node) {
  void* left = node_links(node)->link;
  node_links(node)->link = node_links(left)->right;
  node_links(left)->right = node;
  // The lowered node comes first, since the height of the new top is computed from it.
  fix_height(node);
  fix_height(left);
  return left;
}

void* rotate_left(void* node) {
  void* right = node_links(node)->right;
  node_links(node)->right = node_links(right)->link;
  node_links(right)->link = node;
  fix_height(node);
  fix_height(right);
  return right;
}

// Expects both subtrees to be balanced with correct heights, and answers the node that now heads
// this subtree.
void* rebalance(void* node) {
  fix_height(node);
  links* l = node_links(node);
  const std::intptr_t balance = height(l->link) - height(l->right);
  if (balance > 1) {
    // When the inner grandchild is the taller one, a single rotation would just move the imbalance
    // across. Inserting 30, 10, 20 gives balance 2 at 30 with 20 to the right of 10: turning 10
    // left brings 20 up, and turning 30 right then puts 20 on top.
    if (height(node_links(l->link)->link) < height(node_links(l->link)->right))
      l->link = rotate_left(l->link);
    return rotate_right(node);
  }
  if (balance < -1) {
    if (height(node_links(l->right)->right) < height(node_links(l->right)->link))
      l->right = rotate_right(l->right);
    return rotate_left(node);
  }
  return node;
}

// A total order of keys: numbers by value, then the unordered values (NaN,
// missing values among them) by their bits, so that no key breaks the tree.
int key_order(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (!na && !nb) return a < b ? -1 : (b < a ? 1 : 0);
  // A number comes before an unordered value, whichever side it is on.
  if (na != nb) return na ? 1 : -1;
  std::uint64_t ba, bb;
  std::memcpy(&ba, &a, sizeof ba);
  std::memcpy(&bb, &b, sizeof bb);
  return ba < bb ? -1 : (bb < ba ? 1 : 0);
}

// Depth is bounded by the AVL height (about 1.44·log2 of the node count).
void* insert(void* subtree, void* node, double key, std::int32_t offset, void*& holder) {
  // The free place is found: the new node becomes the subtree and is its own holder.
  if (subtree == nullptr) {
    holder = node;
    return node;
  }
  const int order = key_order(key, node_key(subtree, offset));
  links* l = node_links(subtree);
  if (order < 0) {
    l->link = insert(l->link, node, key, offset, holder);
  } else if (order > 0) {
    l->right = insert(l->right, node, key, offset, holder);
  } else {
    // The key is already present, so the tree stays as it is and the new node is not linked in.
    // The holder tells the caller which node has the key.
    holder = subtree;
    return subtree;
  }
  // Runs at each level on the way back up, so the heights below are already right when a node is
  // examined.
  return rebalance(subtree);
}

// Answers the node that holds the key: the given node if it was added, or the earlier one with an
// equal key. Null means the arguments were refused. The key must lie behind the links, which
// insertion overwrites.
void* ztrebld(void** root, void* node, std::int32_t key_kind, std::int32_t key_offset) {
  if (root == nullptr || node == nullptr || key_kind != ::host::TREE_KEY_DOUBLE ||
      key_offset < static_cast<std::int32_t>(sizeof(links)))
    return nullptr;
  const double key = node_key(node, key_offset);
  links* l = node_links(node);
  // The node is reset to a leaf before the search, even if an equal key is then found. A node
  // already in the tree must therefore not be passed again, as it would lose its children.
  l->link = nullptr;
  l->right = nullptr;
  l->height = 1;
  void* holder = nullptr;
  *root = insert(*root, node, key, key_offset, holder);
  return holder;
}

// Turns the tree into a list in ascending key order, chained through link, with *root at the
// smallest key. The walk keeps its own stack instead of recursing.
void ztrelst(void** root) {
  if (root == nullptr || *root == nullptr) return;
  std::vector<void*> order, stack;
  void* at = *root;
  while (at != nullptr || !stack.empty()) {
    while (at != nullptr) {
      stack.push_back(at);
      at = node_links(at)->link;
    }
    at = stack.back();
    stack.pop_back();
    order.push_back(at);
    at = node_links(at)->right;
  }
  // Relinking waits until the walk is complete, because the walk still needs the left and right
  // links. The result is no longer a tree and must not be used as a root for ztrebld.
  for (std::size_t i = 0; i < order.size(); ++i) {
    links* l = node_links(order[i]);
    l->link = i + 1 < order.size() ? order[i + 1] : nullptr;
    l->right = nullptr;
    l->height = 0;
  }
  *root = order.front();
}

// ---- Callback sort ----

status_t call_area(const host_descriptor* d, ::host::sort_routine_area* area) {
  if (d == nullptr || d->function == nullptr) return ST_BAD_ITEM;
  return reinterpret_cast<::host::sort_area_routine*>(d->function)(area);
}

status_t call_record(const host_descriptor* d, ::host::sort_routine_area* area, void* record) {
  if (d == nullptr || d->function == nullptr) return ST_BAD_ITEM;
  return reinterpret_cast<::host::sort_record_routine*>(d->function)(area, record);
}

// Orders two records by the one key at their start.
bool key_less(const std::uint8_t* a, const std::uint8_t* b, const ::host::sort_key_entry& key) {
  const auto length = static_cast<std::size_t>(key.key_length);
  if (key.key_type == ::host::SORT_KEY_INTEGER) {
    // Two's complement, most significant byte first: flipping the sign bit
    // makes the bytes compare as unsigned in signed order.
    const std::uint8_t ha = a[0] ^ 0x80u, hb = b[0] ^ 0x80u;
    if (ha != hb) return ha < hb;
    // With equal first bytes the rest compares as unsigned; a key of one byte compares zero bytes
    // here and counts as equal. As an example of the flip, -1 (0xFF) becomes 0x7F and 1 (0x01)
    // becomes 0x81, so -1 sorts first.
    return std::memcmp(a + 1, b + 1, length - 1) < 0;
  }
  // The other two key types are compared as unsigned bytes from the first to the last, without
  // being decoded.
  return std::memcmp(a, b, length) < 0;
}

// Pulls in all records through the get routine, sorts them in memory and hands them to the put
// routine. It takes exactly one key, which must fit in the record.
status_t run_sort(::host::sort_control_block* block) {
  auto* area = &block->area;
  const std::int32_t record_length = area->sort_record_length;
  if (area->key_count != 1 || area->keys == nullptr || record_length <= 0) return ST_BAD_ITEM;
  // A copy, because the get and put routines receive the area and the key should stay the same for
  // the whole sort.
  const ::host::sort_key_entry key = area->keys[0];
  if (key.key_length <= 0 || key.key_length > record_length ||
      (key.key_type != ::host::SORT_KEY_DOUBLE && key.key_type != ::host::SORT_KEY_TEXT &&
       key.key_type != ::host::SORT_KEY_INTEGER))
    return ST_BAD_ITEM;

  const auto width = static_cast<std::size_t>(record_length);
  std::vector<std::uint8_t> records;
  std::vector<std::size_t> order;
  std::size_t count = 0;
  try {
    for (;;) {
      // Makes room for one more zeroed record before asking for it. Growing may move the buffer,
      // so a get routine must not keep the pointer after it returns. The spare record left at the
      // end of input is outside count.
      records.resize((count + 1) * width, 0);
      const status_t st =
          call_record(area->descriptors[::host::SORT_GET], area, records.data() + count * width);
      // Tested before st_failed, so the end of input finishes the loop however st_failed would
      // class it.
      if (st == ::host::SORT_END_OF_RECORDS) break;
      if (st_failed(st)) return st;
      ++count;
    }
    order.resize(count);
  } catch (const std::bad_alloc&) {
    return ST_NO_MEMORY;
  }

  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  const std::uint8_t* base = records.data();
  // Sorts indexes instead of records, so whole records are not moved about; the buffer no longer
  // grows, which keeps base valid.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return key_less(base + x * width, base + y * width, key);
  });
  for (std::size_t i : order) {
    const status_t st = call_record(area->descriptors[::host::SORT_PUT], area, records.data() + i * width);
    // A failing put stops the output, but the records before it have already been delivered.
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

// Runs start, sort and finish in that order. The start routine is required and the finish routine
// may be absent; a failed start skips the sort but not the finish.
status_t zsortap(::host::sort_control_block* block) {
  if (block == nullptr || block->start_descriptor == nullptr) return ST_BAD_ITEM;
  status_t st = call_area(block->start_descriptor, &block->area);
  if (!st_failed(st)) st = run_sort(block);
  // The finish routine gives back what start took, whatever happened since.
  if (block->finish_descriptor != nullptr) {
    const status_t finished = call_area(block->finish_descriptor, &block->area);
    // The first failure is the one reported: the finish status counts only if all went well before
    // it.
    if (!st_failed(st)) st = finished;
  }
  return st;
}

installer install_vector_kernels([](host& h) {
  h.set<::host::zinner_slot>(&zinner);
  h.set<::host::zvdotj1_slot>(&zvdotj1);
  h.set<::host::zvsum_slot>(&zvsum);
  h.set<::host::zvamxj_slot>(&zvamxj);
  h.set<::host::zvscl11_slot>(&zvscl11);
  h.set<::host::zvaxpy_slot>(&zvaxpy);
  h.set<::host::zvenorm_slot>(&zvenorm);
  h.set<::host::zvdots1_slot>(&zvdots1);
  h.set<::host::zvxay11_slot>(&zvxay11);
  h.set<::host::zvxayj1_slot>(&zvxayj1);
  h.set<::host::zvxay1j_slot>(&zvxay1j);
  h.set<::host::zvz111_slot>(&zvz111);
  h.set<::host::ztrebld_slot>(&ztrebld);
  h.set<::host::ztrelst_slot>(&ztrelst);
  h.set<::host::zsortap_slot>(&zsortap);
});

}  // namespace

}  // namespace platform
