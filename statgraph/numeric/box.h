// Box-plot statistics engine: for each group of a grouped stream of values,
// whiskers, quartiles, median, mean, standard deviation and count, then the
// group's outliers, as parallel output arrays with one entry per row.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace statgraph {

struct box_block;

// Delivers up to *count records (500 on entry) into the arrays and sets
// *count to the number delivered; 0x801 marks the end of the data.
using box_get = std::int32_t (*)(box_block* block, double* group_numbers, char* group_texts, double* values,
                                 double* label_numbers, char* label_texts, std::int32_t* count);

// Filled by the caller (zero-filled first); zbox fills the outputs, all of
// which live in the engine's pool until zboxtrm.
struct box_block {
  box_get get;
  void* context;
  std::int32_t extreme;                // whiskers at the extremes, no outliers
  std::int32_t labelfar;               // only far outliers carry labels
  std::int32_t percentile_definition;  // 1 to 5; anything else becomes 5
  std::int32_t group_numeric;          // groups are doubles (normalised to 0/1)
  std::int32_t group_formatted;        // groups compare by their formatted text
  std::int32_t group_text_length;
  std::int32_t format_width;           // its absolute value is used
  const void* format;                  // host format handle of the group column
  std::int32_t labels;                 // data labels are delivered
  std::int32_t label_numeric;          // labels are doubles (0 without labels)
  std::int32_t label_text_length;
  std::int32_t rows;
  double* out_group_numbers;
  char* out_group_texts;
  double* out_label_numbers;
  char* out_label_texts;
  std::int32_t* out_tags;
  double* out_values;
  host_pool* pool;
};

// Statistic tags of the rows of one group, in output order, then one row
// per outlier.
enum box_tag : std::int32_t {
  BOX_LOWER_WHISKER = 0,
  BOX_Q1 = 1,
  BOX_MEDIAN = 2,
  BOX_Q3 = 3,
  BOX_UPPER_WHISKER = 4,
  BOX_MEAN = 5,
  BOX_STD = 6,
  BOX_COUNT = 7,
  BOX_OUTLIER = 8,
  BOX_FAR_OUTLIER = 9,
};

constexpr std::int32_t BOX_CHUNK = 500;
constexpr std::int32_t BOX_NO_MEMORY = 1016;

// 0, BOX_NO_MEMORY, or the failing status of get (the rows of the groups
// closed before it stay in the block).
std::int32_t zbox(box_block* block);
// Frees the outputs and deletes the engine's pool; the block stays the
// caller's.
void zboxtrm(box_block* block);
// The p-th fraction of the ascending x[0..n-1] by definition 1 to 5.
double percentile(double p, const double* x, std::int32_t n, std::int32_t definition);

}  // namespace statgraph
