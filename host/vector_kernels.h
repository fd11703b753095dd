// Host services of the numerical library: vector arithmetic on doubles
// (tables 11 and 12), an ordered tree of double keys (table 10) and the
// callback sort (table 472). Strides count elements; n is the element count.
// A host table is indexed by its slot number.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Vector kernels, table 11.
// Σ x[i]·y[i].
KIV_STUB(tables::VECTOR_KERNELS, 3, double, zinner, (const double* x, const double* y, std::int32_t n),
         (x, y, n))
// Σ x[i·sx]·y[i].
KIV_STUB(tables::VECTOR_KERNELS, 4, double, zvdotj1,
         (const double* x, std::int32_t sx, const double* y, std::int32_t n), (x, sx, y, n))
// Σ x[i].
KIV_STUB(tables::VECTOR_KERNELS, 6, double, zvsum, (const double* x, std::int32_t n), (x, n))
// The largest |x[i·sx]|.
KIV_STUB(tables::VECTOR_KERNELS, 19, double, zvamxj, (const double* x, std::int32_t sx, std::int32_t n),
         (x, sx, n))
// y[i] = a·x[i]; x may be y.
KIV_STUB(tables::VECTOR_KERNELS, 30, void, zvscl11, (const double* x, double* y, std::int32_t n, double a),
         (x, y, n, a))
// d[i] = x[i] + a·y[i]; d may be x.
KIV_STUB(tables::VECTOR_KERNELS, 35, void, zvaxpy,
         (double* d, const double* x, const double* y, std::int32_t n, double a), (d, x, y, n, a))
// The Euclidean norm of x[0], x[sx], ... x[(n-1)·sx], without overflow for
// large components.
KIV_STUB(tables::VECTOR_KERNELS, 43, double, zvenorm, (std::int32_t n, std::int32_t sx, const double* x),
         (n, sx, x))

// Kernels on packed matrices and strided updates, table 12.
// Row j of the symmetric matrix whose packed lower triangle (rows from 0)
// starts at a, times v: Σ over k < n of a(j, k)·v[k]; the elements with
// k > j are read from row k by symmetry.
KIV_STUB(tables::PACKED_KERNELS, 3, double, zvdots1,
         (const double* a, std::int32_t j, const double* v, std::int32_t n), (a, j, v, n))
// d[i] += a·s[i].
KIV_STUB(tables::PACKED_KERNELS, 22, void, zvxay11, (double* d, const double* s, std::int32_t n, double a),
         (d, s, n, a))
// x[i·sx] += a·y[i].
KIV_STUB(tables::PACKED_KERNELS, 23, void, zvxayj1,
         (double* x, std::int32_t sx, const double* y, std::int32_t n, double a), (x, sx, y, n, a))
// x[i] += a·y[i·sy].
KIV_STUB(tables::PACKED_KERNELS, 24, void, zvxay1j,
         (double* x, const double* y, std::int32_t sy, std::int32_t n, double a), (x, y, sy, n, a))
// x[i] = x0[i] + a·d[i]; x may be x0.
KIV_STUB(tables::PACKED_KERNELS, 38, void, zvz111,
         (double* x, const double* x0, const double* d, std::int32_t n, double a), (x, x0, d, n, a))

// Ordered tree, table 10. A node starts with the container's three words;
// the caller's fields, the key among them, follow.
struct ordered_tree_links {
  void* link;   // left subtree; after ztrelst, the next larger node
  void* right;  // right subtree
  std::intptr_t height;
};

// Key kind of a double key.
constexpr std::int32_t TREE_KEY_DOUBLE = -7;

// Inserts node into the tree at root, keyed by the double at byte key_offset
// of the node (at least sizeof(ordered_tree_links)). Answers the node that
// holds the key: node itself when the key is new, else the node already in
// the tree (node is then not inserted). Answers null for a key kind other
// than TREE_KEY_DOUBLE or a key offset inside the links. Keys order by
// value; unordered values (NaN, missing values) come after every number.
KIV_STUB(tables::ORDERED_TREE, 2, void*, ztrebld,
         (void** root, void* node, std::int32_t key_kind, std::int32_t key_offset),
         (root, node, key_kind, key_offset))
// Turns the tree into an ascending list: root becomes the smallest node and
// each node's link word points to the next larger node, null at the end.
KIV_STUB(tables::ORDERED_TREE, 3, void, ztrelst, (void** root), (root))

// Callback sort, table 472.
//
// The caller's routines: start and finish take the routine area; get fills
// a record buffer of the record length and answers SORT_END_OF_RECORDS when
// no record is left; put takes each record once, in key order. Each is
// handed to the host as a host-callable descriptor (vir2g).
struct sort_routine_area;
using sort_area_routine = status_t(sort_routine_area* area);
using sort_record_routine = status_t(sort_routine_area* area, void* record);

constexpr status_t SORT_END_OF_RECORDS = 0x801;

// One key of the key list: its bytes start at the record's start (one key).
// Key type 1: a double made byte-comparable; 2: text bytes; 3: an integer,
// most significant byte first, compared as a signed number. Descending keys
// arrive complemented, so the host sorts every key's bytes ascending and
// the direction only marks them.
struct sort_key_entry {
  std::int32_t key_length;
  std::int32_t payload_offset;
  std::int16_t key_type;
  std::int16_t direction;  // 1 ascending, 2 descending
  std::uint8_t reserved[8];
};
static_assert(sizeof(sort_key_entry) == 20);

constexpr std::int16_t SORT_KEY_DOUBLE = 1;
constexpr std::int16_t SORT_KEY_TEXT = 2;
constexpr std::int16_t SORT_KEY_INTEGER = 3;

// The part of the sort control block handed to every routine.
struct sort_routine_area {
  void* context;               // the caller's sort context
  std::int32_t record_mode;    // 1
  void* key_descriptor;        // the caller's description of its key
  std::int32_t record_length;  // as the caller set it up
  std::uint64_t records_to_read;
  std::uint64_t records_read;  // kept by the get routine
  std::uint64_t records_put;   // kept by the put routine
  routine routines[8];         // get, put, six more (null)
  // Descriptors of routines[]; descriptors[0] holds the start routine
  // until the start wrapper takes it.
  const host_descriptor* descriptors[8];
  host_pool* pool;                  // the sort's pool
  std::uint8_t key_count;           // set by the start routine
  std::int32_t key_mode;            // 1
  sort_key_entry* keys;             // key list, set by the start routine
  std::int32_t key_length;          // set by the start routine
  std::int32_t key_area_length;     // set by the start routine
  std::int32_t sort_record_length;  // set by the start routine; what the host sorts
  void* context_copy;               // the sort context again
  status_t memory_status;           // ST_NO_MEMORY
};

constexpr unsigned SORT_GET = 0;
constexpr unsigned SORT_PUT = 1;

struct sort_control_block {
  routine start;                             // module address of the start routine
  routine finish;                            // module address of the finish routine
  const host_descriptor* start_descriptor;   // called with &area
  const host_descriptor* finish_descriptor;  // null: none
  sort_routine_area area;
};

// Runs the sort: start, get until SORT_END_OF_RECORDS, put per record in
// key order, finish (called whenever start was called). Answers the first
// failing status of a routine, ST_BAD_ITEM for a key list or record length
// the host cannot sort by, ST_NO_MEMORY when the records do not fit, else
// the finish routine's status.
KIV_STUB(tables::CALLBACK_SORT, 2, status_t, zsortap, (sort_control_block * block), (block))

}  // namespace host
