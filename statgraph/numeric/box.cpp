// The box-plot statistics engine. Records arrive grouped, in chunks of up
// to 500 through the caller's get routine; each run of records with one
// group value is a group. A group's non-missing values are kept in arrival
// order and ordered (stably, so equal values keep their arrival order) when
// the group closes.
#include "statgraph/numeric/box.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/formats.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "runtime/support/text.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

// A get call returning this status ends the reading, and a count delivered along with it is set to
// 0, so get must hand over its last records before it reports the end.
constexpr std::int32_t END_OF_DATA = 0x801;

// Numeric group values match by ==, except that missing values match by bit pattern, so different
// missing values open different groups.
bool same_number(double a, double b) {
  if (wzmis(a) != 0 || wzmis(b) != 0) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, 8);
    std::memcpy(&y, &b, 8);
    return x == y;  // one missing value equals only itself
  }
  return a == b;
}

// run() drives the engine. It loads chunks through get, opens a group with take_group, tests each
// later record with same_group, collects values with save and closes the group with finish, which
// writes its rows through grow_rows and put_row. The buffers come from the pool that zbox creates,
// and the class has no destructor to free them.
class engine {
 public:
  explicit engine(box_block* b) : b_(b) {}
  std::int32_t run();

 private:
  // Null here means failure alone, because an empty request is raised to one byte. Sizes that do
  // not fit the 32-bit length parameter are refused before the cast could truncate them.
  void* allocate(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    return kiv::vmalcp_handler(b_->pool, static_cast<std::uint32_t>(bytes == 0 ? 1 : bytes), POOL_ZERO_FILL);
  }
  // Null is skipped, which lets save and grow_rows release a whole set of blocks after some of its
  // allocations failed.
  void release(void* p) {
    if (p != nullptr) kiv::vmfree_handler(b_->pool, p, 0, 4);
  }
  bool set_up();
  void take_group(std::int32_t i);
  bool same_group(std::int32_t i);
  bool save(std::int32_t i);
  bool finish();
  // Leaves *sd untouched when there is no usable deviation, so the caller must preset it to
  // missing.
  void moments(const double* sorted, std::int32_t n, double* mean, double* sd) const;
  bool grow_rows(std::int32_t more);
  void put_row(double value, std::int32_t tag, std::int32_t arrival);

  box_block* b_;
  bool text_groups_ = false, text_labels_ = false, numeric_labels_ = false, formatted_ = false;
  std::int32_t group_length_ = 0, label_length_ = 0, format_width_ = 0;
  // Chunk buffers.
  double* values_ = nullptr;
  // Null for text groups; otherwise it points into the block headed by values_.
  double* group_numbers_ = nullptr;
  double* label_numbers_ = nullptr;
  char* group_texts_ = nullptr;
  char* label_texts_ = nullptr;
  // The current group.
  double current_number_ = 0;
  // The raw value of the group's first record, copied into the head of the text block because the
  // next get call reuses the chunk buffers.
  char* current_text_ = nullptr;
  char* formatted_current_ = nullptr;
  char* formatted_next_ = nullptr;
  // The current group's values by arrival, their labels, and the order.
  double* kept_ = nullptr;
  double* kept_label_numbers_ = nullptr;
  char* kept_label_texts_ = nullptr;
  // order_[k] is the arrival index of the k-th smallest value; finish uses it to get from a sorted
  // value back to its label.
  std::int32_t* order_ = nullptr;
  // The second half of the block headed by kept_, so it must not be released by itself.
  double* sorted_ = nullptr;
  // count_ returns to 0 when a group closes, while capacity_ and the buffers carry over to the
  // next group.
  std::int32_t count_ = 0, capacity_ = 0;
  // Output rows.
  std::int32_t out_capacity_ = 0;
};

bool engine::set_up() {
  // One to three arrays share a single block: the values, then group numbers, then label numbers.
  // Columns not in use stay null and are passed to get as null.
  const std::int32_t doubles = 1 + (b_->group_numeric != 0) + (numeric_labels_ ? 1 : 0);
  values_ = static_cast<double*>(allocate(sizeof(double) * static_cast<std::size_t>(doubles) * BOX_CHUNK));
  if (values_ == nullptr) return false;
  double* next = values_ + BOX_CHUNK;
  if (b_->group_numeric != 0) group_numbers_ = next, next += BOX_CHUNK;
  if (numeric_labels_) label_numbers_ = next;
  // One slot beyond the chunk holds the current group's text. With a length of 8 and chunks of
  // 500, that is 8 * 501 = 4008 bytes, and the chunk's own texts start at byte 8.
  const std::size_t group_bytes = text_groups_ ? static_cast<std::size_t>(group_length_) * (1 + BOX_CHUNK) : 0;
  const std::size_t label_bytes = text_labels_ ? static_cast<std::size_t>(label_length_) * BOX_CHUNK : 0;
  const std::size_t format_bytes = formatted_ ? 2 * static_cast<std::size_t>(format_width_) : 0;
  const std::size_t text_bytes = group_bytes + label_bytes + format_bytes;
  if (text_bytes > 0) {
    char* t = static_cast<char*>(allocate(text_bytes));
    if (t == nullptr) return false;
    // The pool fills with zero bytes, but texts here are padded with blanks.
    std::memset(t, ' ', text_bytes);
    if (text_groups_) current_text_ = t, group_texts_ = t + group_length_, t += group_bytes;
    if (text_labels_) label_texts_ = t, t += label_bytes;
    if (formatted_) formatted_current_ = t, formatted_next_ = t + format_width_;
  }
  return true;
}

// The record at i formatted as a group value into out.
void format_group(const box_block* b, bool text_groups, const double* numbers, const char* texts,
                  std::int32_t length, std::int32_t i, char* out, std::int32_t width) {
  // same_group compares the full width with memcmp, so whatever the formatter leaves unwritten
  // must hold the same blanks in both buffers.
  std::memset(out, ' ', static_cast<std::size_t>(width));
  if (width <= 0) return;
  if (text_groups)
    host::xfxpc(b->format, texts + static_cast<std::size_t>(i) * length, length, out, width);
  else
    host::xpfs(b->format, numbers[i], out, width);
}

// The first record stands for the whole group: its raw value goes into every output row, even when
// later records match merely through their formatted text.
void engine::take_group(std::int32_t i) {
  if (text_groups_)
    std::memcpy(current_text_, group_texts_ + static_cast<std::size_t>(i) * group_length_,
                static_cast<std::size_t>(group_length_));
  else
    current_number_ = group_numbers_ != nullptr ? group_numbers_[i] : 0;
  if (formatted_)
    format_group(b_, text_groups_, group_numbers_, group_texts_, group_length_, i, formatted_current_,
                 format_width_);
}

bool engine::same_group(std::int32_t i) {
  // Formatted groups compare what the format prints, not the raw values: if 1.2 and 1.4 both print
  // as 1, they fall into one group. With a width of 0 every record compares equal.
  if (formatted_) {
    format_group(b_, text_groups_, group_numbers_, group_texts_, group_length_, i, formatted_next_,
                 format_width_);
    return std::memcmp(formatted_next_, formatted_current_, static_cast<std::size_t>(format_width_)) == 0;
  }
  if (text_groups_)
    return std::memcmp(current_text_, group_texts_ + static_cast<std::size_t>(i) * group_length_,
                       static_cast<std::size_t>(group_length_)) == 0;
  return group_numbers_ == nullptr || same_number(current_number_, group_numbers_[i]);
}

// Appends record i to the current group, enlarging the arrays by one chunk when they are full. It
// returns false on lack of memory, with the old arrays still in place.
bool engine::save(std::int32_t i) {
  if (count_ == capacity_) {
    if (capacity_ > std::numeric_limits<std::int32_t>::max() - BOX_CHUNK) return false;
    const std::int32_t grown = capacity_ + BOX_CHUNK;
    const auto n = static_cast<std::size_t>(grown);
    // Twice the size, since the upper half becomes sorted_.
    auto* kept = static_cast<double*>(allocate(sizeof(double) * n * 2));
    auto* order = static_cast<std::int32_t*>(allocate(sizeof(std::int32_t) * n));
    double* label_numbers = numeric_labels_ ? static_cast<double*>(allocate(sizeof(double) * n)) : nullptr;
    char* label_texts = text_labels_ ? static_cast<char*>(allocate(n * static_cast<std::size_t>(label_length_)))
                                     : nullptr;
    // All new blocks must exist before an old one is released; otherwise a failure would lose
    // values already collected.
    if (kept == nullptr || order == nullptr || (numeric_labels_ && label_numbers == nullptr) ||
        (text_labels_ && label_texts == nullptr)) {
      release(kept), release(order), release(label_numbers), release(label_texts);
      return false;
    }
    const auto used = static_cast<std::size_t>(count_);
    // On the first call the old pointers are null, so there is nothing to copy. The contents of
    // order_ and sorted_ are not carried over because finish rebuilds both.
    if (used > 0) {
      std::memcpy(kept, kept_, sizeof(double) * used);
      if (numeric_labels_) std::memcpy(label_numbers, kept_label_numbers_, sizeof(double) * used);
      if (text_labels_)
        std::memcpy(label_texts, kept_label_texts_, used * static_cast<std::size_t>(label_length_));
    }
    release(kept_), release(order_), release(kept_label_numbers_), release(kept_label_texts_);
    kept_ = kept, sorted_ = kept + n, order_ = order, kept_label_numbers_ = label_numbers,
    kept_label_texts_ = label_texts, capacity_ = grown;
  }
  kept_[count_] = values_[i];
  if (numeric_labels_) kept_label_numbers_[count_] = label_numbers_[i];
  if (text_labels_)
    std::memcpy(kept_label_texts_ + static_cast<std::size_t>(count_) * label_length_,
                label_texts_ + static_cast<std::size_t>(i) * label_length_, static_cast<std::size_t>(label_length_));
  ++count_;
  return true;
}

// Makes room for more rows beyond b_->rows. put_row does not check capacity, so this must succeed
// first.
bool engine::grow_rows(std::int32_t more) {
  const std::int64_t needed = static_cast<std::int64_t>(b_->rows) + more;
  if (needed <= out_capacity_) return true;
  // Rounds up to a whole number of chunks, in 64 bits so the sum cannot overflow. With chunks of
  // 500, 496 rows plus 10 need 506 and get 1000.
  const std::int64_t grown64 = (needed + BOX_CHUNK - 1) / BOX_CHUNK * BOX_CHUNK;
  if (grown64 > std::numeric_limits<std::int32_t>::max()) return false;
  const auto grown = static_cast<std::size_t>(grown64), rows = static_cast<std::size_t>(b_->rows);
  // Same layout as the input chunk: values first, then the optional group numbers and label
  // numbers, all in one block.
  const std::size_t doubles = 1 + (b_->group_numeric != 0) + (numeric_labels_ ? 1 : 0);
  auto* numbers = static_cast<double*>(allocate(sizeof(double) * doubles * grown));
  auto* tags = static_cast<std::int32_t*>(allocate(sizeof(std::int32_t) * grown));
  const std::size_t text_width =
      (text_groups_ ? static_cast<std::size_t>(group_length_) : 0) + (text_labels_ ? static_cast<std::size_t>(label_length_) : 0);
  char* texts = text_width > 0 ? static_cast<char*>(allocate(text_width * grown)) : nullptr;
  if (numbers == nullptr || tags == nullptr || (text_width > 0 && texts == nullptr)) {
    release(numbers), release(tags), release(texts);
    return false;
  }
  double* values = numbers;
  double* next = numbers + grown;
  double* group_numbers = nullptr;
  double* label_numbers = nullptr;
  if (b_->group_numeric != 0) group_numbers = next, next += grown;
  if (numeric_labels_) label_numbers = next;
  char* group_texts = text_groups_ ? texts : nullptr;
  // Label texts follow the group texts for the full new capacity, so their offset changes with
  // each growth and the two parts have to be copied separately.
  char* label_texts = text_labels_ ? texts + (text_groups_ ? grown * group_length_ : 0) : nullptr;
  if (rows > 0) {
    std::memcpy(values, b_->out_values, rows * sizeof(double));
    std::memcpy(tags, b_->out_tags, rows * sizeof(std::int32_t));
    if (group_numbers != nullptr) std::memcpy(group_numbers, b_->out_group_numbers, rows * sizeof(double));
    if (label_numbers != nullptr) std::memcpy(label_numbers, b_->out_label_numbers, rows * sizeof(double));
    if (group_texts != nullptr) std::memcpy(group_texts, b_->out_group_texts, rows * group_length_);
    if (label_texts != nullptr) std::memcpy(label_texts, b_->out_label_texts, rows * label_length_);
  }
  release(b_->out_values), release(b_->out_tags);
  // Both kinds of text share one block, and its head is the group texts when there are any, else
  // the label texts. zboxtrm makes the same choice.
  release(text_groups_ ? b_->out_group_texts : b_->out_label_texts);
  b_->out_values = values, b_->out_tags = tags, b_->out_group_numbers = group_numbers,
  b_->out_label_numbers = label_numbers, b_->out_group_texts = group_texts, b_->out_label_texts = label_texts;
  out_capacity_ = static_cast<std::int32_t>(grown);
  return true;
}

// One output row of the current group; arrival < 0: no data label.
void engine::put_row(double value, std::int32_t tag, std::int32_t arrival) {
  // Takes the next row number; the caller has already reserved the row through grow_rows.
  const auto r = static_cast<std::size_t>(b_->rows++);
  b_->out_values[r] = value;
  b_->out_tags[r] = tag;
  if (b_->out_group_numbers != nullptr) b_->out_group_numbers[r] = current_number_;
  if (b_->out_group_texts != nullptr)
    std::memcpy(b_->out_group_texts + r * group_length_, current_text_, static_cast<std::size_t>(group_length_));
  // Statistic rows and outliers without a label get a missing value here, or blanks in the text
  // column.
  if (b_->out_label_numbers != nullptr)
    b_->out_label_numbers[r] = arrival >= 0 ? kept_label_numbers_[arrival] : missing_value();
  if (b_->out_label_texts != nullptr) {
    char* at = b_->out_label_texts + r * label_length_;
    if (arrival >= 0)
      std::memcpy(at, kept_label_texts_ + static_cast<std::size_t>(arrival) * label_length_,
                  static_cast<std::size_t>(label_length_));
    else
      std::memset(at, ' ', static_cast<std::size_t>(label_length_));
  }
}

// Mean and standard deviation of a closed group. The sums run on the values
// scaled by the power of two that brings the largest magnitude into
// [0.5, 1): a sum of values near 1e300 cannot overflow, nor the squared
// deviations of values near 1e-300 underflow. Scaling by a power of two is
// exact, and so commutes with every sum, quotient and square root here:
// ordinary data get the digits the unscaled sums give. The sum runs in
// arrival order, the squares in sorted order. A deviation too large for a
// double (values spread over nearly the whole range) leaves sd missing.
void engine::moments(const double* sorted, std::int32_t n, double* mean, double* sd) const {
  int e = 0;
  // In sorted data the largest magnitude sits at one of the two ends. For 3 and 5, frexp(5) gives
  // 0.625 and e = 3; the scaled values 0.375 and 0.625 have mean 0.5, which scales back to 4.
  std::frexp(std::max(std::fabs(sorted[0]), std::fabs(sorted[n - 1])), &e);
  double sum = 0;
  for (std::int32_t k = 0; k < n; ++k) sum += std::ldexp(kept_[k], -e);
  const double scaled_mean = sum / n;
  *mean = std::ldexp(scaled_mean, e);
  // The divisor is n - 1, so a single value has no deviation and *sd keeps what the caller put
  // there.
  if (n < 2) return;
  double ss = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    const double deviation = std::ldexp(sorted[k], -e) - scaled_mean;
    ss += deviation * deviation;
  }
  // For 3 and 5 the scaled squares sum to 0.03125; the root, about 0.17678, times 8 gives 1.41421.
  const double s = std::ldexp(std::sqrt(ss / (n - 1)), e);
  if (std::isfinite(s)) *sd = s;
}

// Closes the current group: sorts its values, computes the statistics, writes eight statistic rows
// and then one row per outlier. Returns false if the rows cannot be reserved, in which case none
// of this group's rows are written.
bool engine::finish() {
  const std::int32_t n = count_;
  const double missing = missing_value();
  // The index is also the row tag: lower whisker, first quartile, median, third quartile, upper
  // whisker, mean, standard deviation, count. A group with no kept values that reaches this point
  // reports missing statistics and a count of 0.
  double stats[8] = {missing, missing, missing, missing, missing, missing, missing, 0};
  std::int32_t low_far = 0, low = 0, high_far = 0, high = 0;
  if (n > 0) {
    for (std::int32_t k = 0; k < n; ++k) order_[k] = k;
    // Sorts indexes instead of values, so that kept_ stays in arrival order for the sum in moments
    // and for the label lookup.
    std::stable_sort(order_, order_ + n, [this](std::int32_t a, std::int32_t c) { return kept_[a] < kept_[c]; });
    for (std::int32_t k = 0; k < n; ++k) sorted_[k] = kept_[order_[k]];
    const double* x = sorted_;
    double mean = 0, sd = missing;
    moments(x, n, &mean, &sd);
    const std::int32_t d = b_->percentile_definition;
    const double q1 = percentile(0.25, x, n, d), median = percentile(0.5, x, n, d), q3 = percentile(0.75, x, n, d);
    double lower = x[0], upper = x[n - 1];
    // With extreme nonzero the whiskers reach the minimum and maximum and no outliers are written.
    if (b_->extreme == 0) {
      const double iqr = q3 - q1;
      // k walks in from the low end, first past values beyond 3 interquartile ranges, then past
      // those beyond 1.5. A value exactly on a fence is not an outlier.
      std::int32_t k = 0;
      while (k < n && x[k] < q1 - 3 * iqr) ++k, ++low_far;
      while (k < n && x[k] < q1 - 1.5 * iqr) ++k, ++low;
      // The bound j >= k keeps a value already counted as low from being counted again as high.
      // For 1, 2, 3, 4, 100 under definition 5 the quartiles are 2 and 4, the far fence is 4 + 3 *
      // 2 = 10, so 100 is far and the upper whisker falls back to 4.
      std::int32_t j = n - 1;
      while (j >= k && x[j] > q3 + 3 * iqr) --j, ++high_far;
      while (j >= k && x[j] > q3 + 1.5 * iqr) --j, ++high;
      if (k < n) lower = x[k];
      if (j >= 0) upper = x[j];
    }
    stats[0] = lower, stats[1] = q1, stats[2] = median, stats[3] = q3, stats[4] = upper, stats[5] = mean,
    stats[6] = sd, stats[7] = n;
  }
  const std::int32_t outliers = low_far + low + high_far + high;
  // Reserving all rows at once means the loops below need no failure path.
  if (!grow_rows(8 + outliers)) return false;
  for (std::int32_t t = 0; t < 8; ++t) put_row(stats[t], t, -1);
  const bool labelled = b_->labels != 0;
  auto outlier = [&](std::int32_t k, bool far) {
    // When labelfar is nonzero, ordinary outliers go without a label and far ones keep theirs.
    const bool carries = labelled && (far || b_->labelfar == 0);
    put_row(sorted_[k], far ? BOX_FAR_OUTLIER : BOX_OUTLIER, carries ? order_[k] : -1);
  };
  // Outliers go out from the extreme inward: the low side from the smallest value up, then the
  // high side from the largest value down.
  for (std::int32_t k = 0; k < low_far; ++k) outlier(k, true);
  for (std::int32_t k = low_far; k < low_far + low; ++k) outlier(k, false);
  for (std::int32_t k = n - 1; k > n - 1 - high_far; --k) outlier(k, true);
  for (std::int32_t k = n - 1 - high_far; k > n - 1 - high_far - high; --k) outlier(k, false);
  count_ = 0;
  return true;
}

std::int32_t engine::run() {
  text_groups_ = b_->group_numeric == 0;
  numeric_labels_ = b_->label_numeric != 0;
  text_labels_ = b_->labels != 0 && !numeric_labels_;
  formatted_ = b_->group_formatted != 0;
  group_length_ = text_groups_ ? std::max(b_->group_text_length, 0) : 0;
  label_length_ = text_labels_ ? std::max(b_->label_text_length, 0) : 0;
  const std::int32_t w = b_->format_width;
  // Widths are taken by magnitude, so -12 means 12. Testing the range first also keeps std::abs
  // away from the most negative integer, whose magnitude does not fit.
  format_width_ = !formatted_ ? 0 : w < -32767 || w > 32767 ? 32767 : std::abs(w);
  if (!set_up()) return BOX_NO_MEMORY;
  bool have_group = false;
  for (;;) {
    // count goes in as the buffer capacity and comes back as the number of records, so it has to
    // be reset before each call.
    std::int32_t count = BOX_CHUNK;
    const std::int32_t st = b_->get(b_, group_numbers_, group_texts_, values_, label_numbers_, label_texts_, &count);
    const bool end = st == END_OF_DATA;
    // A failing get ends the reading: the groups closed so far stay.
    if (!end && st_failed(static_cast<status_t>(st))) return st;
    if (end || count < 0) count = 0;
    // Keeps the loop inside the chunk buffers whatever count get reports. A count of 0 without the
    // end status just leads to another call.
    if (count > BOX_CHUNK) count = BOX_CHUNK;
    for (std::int32_t i = 0; i < count; ++i) {
      // have_group lives outside the chunk loop, so a group may continue from one chunk into the
      // next.
      if (!have_group) {
        take_group(i);
        have_group = true;
      } else if (!same_group(i)) {
        // finish must run before take_group, because put_row writes the current group value, which
        // take_group overwrites.
        if (!finish()) return BOX_NO_MEMORY;
        take_group(i);
      }
      // A record with a missing value still takes part in the grouping above; its value is just
      // not kept.
      if (wzmis(values_[i]) == 0 && !save(i)) return BOX_NO_MEMORY;
    }
    if (end) break;
  }
  if (have_group && count_ > 0 && !finish()) return BOX_NO_MEMORY;
  return 0;
}

}  // namespace

// Creates the pool, normalizes the options in *b and runs the engine. The output rows live in the
// pool, which stays open on return, after a failed run too, until zboxtrm releases it.
std::int32_t zbox(box_block* b) {
  if (b == nullptr || b->get == nullptr) return 1;
  // The engine starts with no output capacity, and grow_rows copies old rows only when this count
  // is above 0.
  b->rows = 0;
  b->out_values = nullptr;
  b->out_group_numbers = nullptr;
  b->pool = host::xmpoolc(0, 1024, 4);
  if (b->pool == nullptr) return BOX_NO_MEMORY;
  // Label numbers count only when labels are requested at all; the engine sizes its buffers by
  // this flag.
  b->label_numeric = b->labels != 0 && b->label_numeric != 0 ? 1 : 0;
  b->group_numeric = b->group_numeric != 0 ? 1 : 0;
  // Any value outside 1 to 5 selects definition 5, so the engine does not reach the NaN branch in
  // percentile.
  if (b->percentile_definition < 1 || b->percentile_definition > 5) b->percentile_definition = 5;
  engine e(b);
  return e.run();
}

// Frees the output and the pool. The output pointers are dead afterwards, and a second call
// returns at once because the pool is null.
void zboxtrm(box_block* b) {
  if (b == nullptr || b->pool == nullptr) return;
  // Relies on group_numeric as zbox left it, so the caller must not change that field between the
  // two calls.
  void* texts = b->group_numeric == 0 ? static_cast<void*>(b->out_group_texts) : b->out_label_texts;
  if (texts != nullptr) kiv::vmfree_handler(b->pool, texts, 0, 4);
  if (b->out_tags != nullptr) kiv::vmfree_handler(b->pool, b->out_tags, 0, 4);
  // The group and label numbers lie in this same block and need no release of their own.
  if (b->out_values != nullptr) kiv::vmfree_handler(b->pool, b->out_values, 0, 4);
  host::xmpoold(b->pool);
  b->pool = nullptr;
  b->out_values = b->out_group_numbers = b->out_label_numbers = nullptr;
  b->out_group_texts = b->out_label_texts = nullptr;
  b->out_tags = nullptr;
  b->rows = 0;
}

// Expects x sorted ascending. The position p * m is split into a whole part j and a fraction, and
// the result is a weighted mean of the j-th and the next value.
double percentile(double p, const double* x, std::int32_t n, std::int32_t definition) {
  if (x == nullptr || n <= 0) return missing_value();
  // Lifts a product that rounding left just below a whole number, so that trunc does not drop to
  // the previous value. It grows with n and stops at 1e-8 from n = 10000 on.
  const double epsilon = std::min(1e-8, 1e-12 * n);
  // Definition 4 places the percentile among n + 1 positions: for n = 4 and p = 0.5, t is 2.5 and
  // the result lies halfway between the second and third values.
  const double m = definition == 4 ? n + 1.0 : n;
  const double t = p * m + epsilon;
  auto at = [&](double k) {  // x(k), 1-based, clamped to 1..n
    // The bounds are tested while k is still a double, so the cast sees nothing outside 1..n. For
    // n = 1 and p = 0.25, j is 0 and both neighbours resolve to the single value.
    std::int64_t i = std::isnan(k) ? 1 : k < 1 ? 1 : k > n ? n : static_cast<std::int64_t>(k);
    return x[i - 1];
  };
  // Takes one observation without averaging: for n = 5 and p = 0.25, t + 0.5 is 1.75, which picks
  // the first value.
  if (definition == 2) return at(std::trunc(t + 0.5));
  const double j = std::trunc(t), f = t - j;
  double g;
  switch (definition) {
    case 1:
    case 4:
      // Linear interpolation: for n = 5 and p = 0.25, definition 1 gives 0.75 * x(1) + 0.25 *
      // x(2).
      g = f;
      break;
    case 3:
      // Becomes 0 when t is whole within tolerance, giving x(j), and 1 otherwise, giving x(j + 1).
      // Epsilon is taken off again because it was added to t.
      g = std::ceil(f - epsilon - 1e-10);
      break;
    case 5:
      g = std::ceil(f - epsilon - 1e-10);
      // A whole position averages its two neighbours: for n = 4 and p = 0.5, t is 2 and the median
      // is the mean of the second and third values.
      if (g == 0) g = 0.5;
      break;
    default:
      g = std::numeric_limits<double>::quiet_NaN();
      break;
  }
  return (1 - g) * at(j) + g * at(j + 1);
}

}  // namespace statgraph
