// Range and SET algebra of the WHERE optimiser.
//
// A range node (RANB [lo, hi], RANL [lo, hi), RANH (lo, hi], RANN (lo, hi))
// has two literal children of one kind; its end bits are 1 for an open low
// end and 2 for an open high end. A SET node's members are points (LITN or
// LITC) and ranges; in normal form they are sorted by key (a point's value,
// a range's low bound), with no null members and no two members equal,
// overlapping or touching. The evaluator searches a SET by bisection, so
// every SET leaving the optimiser is in normal form.
//
// Missing numeric values order by code below every number; texts compare
// blank-padded, byte by byte, or in the text order of the run's flavour.
#pragma once

#include <cstdint>

#include "where/optimise_tree.h"

namespace filtr {

// The text order of the optimiser run under way on this thread: while one
// lives, literal texts compare by its context's text order (optimise_tree
// installs one for each run); otherwise bytes, blank-padded.
class text_order_scope {
 public:
  explicit text_order_scope(const opt_context& c);
  ~text_order_scope();
  text_order_scope(const text_order_scope&) = delete;
  text_order_scope& operator=(const text_order_scope&) = delete;

 private:
  const opt_context* previous_;
};

// Answers of yowccmp.
constexpr std::int32_t CMP_COMPARABLE = 1;  // mode 0 only
constexpr std::int32_t CMP_BELOW = 2;
constexpr std::int32_t CMP_EQUAL = 4;
constexpr std::int32_t CMP_ABOVE = 8;  // mode 2 only; mode 1 answers 0

// Answers of point_in_range_wh.
constexpr std::int32_t POS_BELOW = 1;
constexpr std::int32_t POS_INSIDE = 2;
constexpr std::int32_t POS_CLOSED_LOW = 4;
constexpr std::int32_t POS_CLOSED_HIGH = 8;

// Compares two literal leaves; 0 when either is null, they are not both
// LITN or both LITC, or (check_date) two LITN have different date kinds.
std::int32_t yowccmp(const where_node* a, const where_node* b, std::int32_t mode, std::int32_t check_date);
// 2 when member a sorts before member b (null members sort last), else 0.
std::int32_t NodeCompare(const where_node* a, const where_node* b);

std::int32_t range_bits(std::int32_t type);
std::int32_t range_code(std::int32_t bits);

std::int32_t point_in_range_yn(const where_node* p, const where_node* range);
std::int32_t point_in_set(const where_node* p, const where_node* set);
// Position of p against the range; closes an open end that p equals.
std::int32_t point_in_range_wh(where_node* range, const where_node* p);

// True when every literal of the two values (points, range bounds, or the
// values themselves) is of one kind, and of one date kind for numbers: the
// SET operations give exact answers only then.
bool literals_comparable(const where_node* a, const where_node* b);

// Brings a SET into normal form; 1 when something merged or a null member
// was removed.
std::int32_t do_set(opt_context& c, where_node* set);
void insert(opt_context& c, where_node* set, std::int32_t i, const where_node* x);
void add_to_set(opt_context& c, where_node* set, const where_node* x);
where_node* union_set(opt_context& c, const where_node* a, const where_node* b);
where_node* intersect_sets(opt_context& c, const where_node* a, const where_node* b);
// The common part of two ranges as a new range node sharing their bounds, or
// null (nothing in common, or bounds not comparable).
where_node* intersect_ranges(opt_context& c, const where_node* r1, const where_node* r2);
where_node* intersect_ineq_with_set(opt_context& c, const where_node* cmp, const where_node* set);
where_node* intersect_ineq_with_range(opt_context& c, const where_node* cmp, const where_node* range,
                                      where_node** extra);
where_node* differ_sets(opt_context& c, const where_node* a, const where_node* b);
where_node* differ_ranges(opt_context& c, const where_node* a, const where_node* b, where_node** extra);

// A new range node of the end bits over (lo, hi), sharing them.
where_node* make_range(opt_context& c, where_node* lo, where_node* hi, std::int32_t bits);
// Drops a piece answered by the operations above: a range piece's own node
// goes back, its bounds belong to the source; a point is the source's own.
void drop_piece(opt_context& c, where_node* piece);

}  // namespace filtr
