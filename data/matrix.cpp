/*
 * Builds one output table from matrix slices set side by side. OM_ADD_SLICE reads its items into a
 * slice taken from the object's pool, chains it behind the earlier ones, checks it and makes the
 * text handles for its names, labels and text cells. OM_ADD_MATRIX then walks the chain, refuses
 * unequal or refused slices, settles widths and decimals, and drives a new data object through
 * scalars, columns, OM_INIT and rows. Columns address the numbers in place, so a caller's data
 * array or cell function must stay valid until OM_ADD_MATRIX returns. The slices must come first,
 * because the first one supplies the row texts and the base of prefixed column texts.
 */
#include "data/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "data/dsuper.h"
#include "data/output_builders.h"
#include "data/rows.h"
#include "host/debug_trace.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/kernel_messages.h"
#include "host/kernel_text.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "runtime/class_definition.h"
#include "runtime/format_texts.h"
#include "runtime/methods.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "runtime/trace.h"
#include "statgraph/numeric/small.h"

namespace qis {

namespace {

// Width of one fixed-width name or cell text when the caller gives none, or gives one that is not
// positive.
constexpr std::int32_t DEFAULT_ELEMENT_WIDTH = 8;
constexpr std::int32_t DEFAULT_CSMIN = 2;
constexpr std::int32_t DEFAULT_CSMAX = 6;
// Upper bound of the scalar rs, which is otherwise the row count: 4 rows give 4, 250 rows give 10.
constexpr std::int32_t MAX_RS = 10;

matrix_block* matrix_of(void* object, const method_context* context) {
  return module_block<matrix_block>(object, context);
}

// An object without a recorded pool allocates from the default pool of the global anchor.
host_pool* pool_of(const matrix_fields& m) {
  return m.pool != nullptr ? m.pool : v_global_gcb_anchor->default_pool;
}

// Zero bytes become one, so that an empty slice still makes a proper request and callers can take
// null to mean out of memory. Sizes above 0x7FFFFFFF are refused before the cast to 32 bits, which
// could cut them to a small number. The zero fill matters to callers: handles that a loop does not
// reach stay null, and the fields of a new slice start at 0.
void* allocate(const matrix_fields& m, std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > 0x7FFFFFFF) return nullptr;
  return kiv::vmalcp_handler(pool_of(m), static_cast<std::uint32_t>(bytes), POOL_ZERO_FILL);
}

// For these types an item carries an address together with a length, and pointer_of reads its
// counted member; for the others it reads the plain address.
bool counted_type(std::uint16_t type) { return type >= ITEM_TEXT && type <= 37; }

// What an item points to and, for a counted item, how many elements it
// says it holds (-1: not said).
const void* pointer_of(const argument_item& item, std::int32_t* available) {
  if (counted_type(item.type) || item.type == ITEM_TEXT_HANDLES) {
    *available = item.counted.length;
    return item.counted.address;
  }
  *available = -1;
  return item.address;
}

// A negative size means that the item did not state one, so the check passes and the caller
// answers for the length. The second argument is a count and not an index: with 3 available,
// element 2 is asked for as 3 and passes, element 3 as 4 and fails.
bool within(std::int32_t available, std::int64_t needed) { return available < 0 || needed <= available; }

// A pattern names one number: exactly one %d, and no conversion besides
// "%%". Anything else is not handed to the formatter.
bool one_number_pattern(const char* text, std::int32_t length) {
  // "Row%d" and "100%% of %d" pass. "%5d" fails because a digit follows the percent sign, and
  // "Total" fails because it has no number. A percent sign at the very end is refused before the
  // character behind it would be read. Stepping over the second character makes "%%d" a literal
  // percent sign and a plain d.
  std::int32_t numbers = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    if (text[i] != '%') continue;
    if (i + 1 >= length) return false;
    if (text[i + 1] == '%') {
      ++i;
    } else if (text[i + 1] == 'd') {
      ++numbers;
      ++i;
    } else {
      return false;
    }
  }
  return numbers == 1;
}

// ---- texts ----

struct text_maker {
  void* manager;
  status_t note = ST_OK;  // ST_TRUNCATED once a text was cut

  // A handle of the text cut at trailing blanks and at MATRIX_TEXT_MAX;
  // *max_length grows to its length. An empty text gives no handle.
  text_handle make(const char* text, std::int64_t length, std::int32_t* max_length) {
    // A null text or a negative length counts as empty, so callers can hand over unset fields as
    // they are.
    if (text == nullptr || length < 0) length = 0;
    while (length > 0 && text[length - 1] == ' ') --length;
    // Trailing blanks are gone before the limit is tested, so a short text padded far beyond
    // MATRIX_TEXT_MAX is not noted as truncated.
    if (length > MATRIX_TEXT_MAX) {
      length = MATRIX_TEXT_MAX;
      note = ST_TRUNCATED;
    }
    *max_length = std::max(*max_length, static_cast<std::int32_t>(length));
    if (length == 0) return nullptr;
    return qisstxt(manager, text, static_cast<std::int32_t>(length));
  }
  text_handle record34(const std::uint8_t* record, std::int32_t* max_length) {
    // A record starts with a two-byte length, followed by the characters. It is copied out because
    // the record may lie at any address. The clamp keeps a negative or oversized length from
    // reaching outside the record's text: -1 gives an empty text.
    std::int16_t n = 0;
    std::memcpy(&n, record, sizeof n);
    return make(reinterpret_cast<const char*>(record + 2), std::clamp<std::int32_t>(n, 0, MATRIX_RECORD_TEXT),
                max_length);
  }
  // The text of a handle, copied (the manager's buffer is reused).
  std::string text_of(text_handle h) {
    const char* t = nullptr;
    std::int32_t n = 0;
    // A null handle, a failed lookup and a missing text all read as the empty text; callers get no
    // status.
    if (h == nullptr || st_failed(qisgstr(manager, h, &t, &n)) || t == nullptr) return {};
    return std::string(t, static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, MATRIX_TEXT_MAX)));
  }
};

// Makes the handles of a key descriptor for n rows or columns. A prefixed
// text builds on the first slice's handle at the same position; that slice
// may have fewer columns (first_count), and past them the prefix stands alone.
status_t key_texts(const matrix_fields& m, slice_key_descriptor& d, std::int32_t n, bool column,
                   std::int32_t column_offset, const text_handle* first_handles, text_maker& texts,
                   std::int32_t first_count = 0) {
  // The results are d.handles and d.max_length. Both are cleared first, so that n = 0 leaves no
  // handles, which later code reads as no texts. The sources are tried in a fixed order and the
  // first one present wins: prefix, text handles, 34-byte records, pattern, counted records,
  // fixed-width characters.
  d.max_length = 0;
  d.handles = nullptr;
  if (n <= 0) return ST_OK;
  auto* handles = static_cast<text_handle*>(allocate(m, sizeof(text_handle) * static_cast<std::size_t>(n)));
  if (handles == nullptr) return ST_OBJ_NO_MEMORY;
  d.handles = handles;
  // A count of -1 means not given and covers all n. A count of 3 for n = 5 fills the first three
  // handles and leaves the last two null from the zero fill; a count above n is cut to n, the size
  // of the array.
  std::int32_t limit = d.given >= 0 ? std::min(d.given, n) : n;
  // A prefix takes effect only with base handles. Without them the descriptor's other sources are
  // used, which is how the first slice makes its own texts. The base text is shortened so that
  // prefix and base together stay within MATRIX_PREFIXED_MAX: a prefix of 4 characters leaves room
  // for that maximum less 4.
  if (d.prefix_length > 0 && first_handles != nullptr) {
    for (std::int32_t i = 0; i < n; ++i) {
      std::string text(d.prefix, static_cast<std::size_t>(d.prefix_length));
      std::string first = i < first_count ? texts.text_of(first_handles[i]) : std::string();
      text += first.substr(0, static_cast<std::size_t>(MATRIX_PREFIXED_MAX - d.prefix_length));
      handles[i] = texts.make(text.data(), static_cast<std::int64_t>(text.size()), &d.max_length);
    }
    return ST_OK;
  }
  if (d.names != nullptr && d.names_type == ITEM_TEXT_HANDLES) {
    // The caller's handles are taken over as they are and no new text is made. Positions past the
    // length stated by the item become null. The width is capped at MATRIX_TEXT_MAX to match the
    // texts made here.
    const auto* given = static_cast<const text_handle*>(d.names);
    for (std::int32_t i = 0; i < n; ++i) {
      handles[i] = within(d.names_available, i + 1) ? given[i] : nullptr;
      d.max_length = std::max(d.max_length, std::min(qisslen(handles[i]), MATRIX_TEXT_MAX));
    }
    return ST_OK;
  }
  bool made = false;
  if (d.records34 != nullptr) {
    for (std::int32_t i = 0; i < limit && within(d.records34_available, i + 1); ++i)
      handles[i] = texts.record34(d.records34 + static_cast<std::ptrdiff_t>(i) * 34, &d.max_length);
    made = true;
  } else if (d.pattern != nullptr) {
    // The number counts from 1 and runs on across slices: with a column offset of 3, the pattern
    // "Col%d" gives Col4 for i = 0. Rows pass an offset of 0. The pattern is copied to get a
    // terminating zero, since an item's text is only counted. The first snprintf measures, the
    // second writes, and the extra byte holds the terminator that the length passed to make leaves
    // out.
    for (std::int32_t i = 0; i < limit; ++i) {
      std::string pattern(d.pattern, static_cast<std::size_t>(d.pattern_length));
      int size = std::snprintf(nullptr, 0, pattern.c_str(), i + 1 + column_offset);
      std::string text(static_cast<std::size_t>(std::max(size, 0)) + 1, '\0');
      std::snprintf(text.data(), text.size(), pattern.c_str(), i + 1 + column_offset);
      handles[i] = texts.make(text.data(), size, &d.max_length);
    }
    made = true;
  } else if (d.records != nullptr) {
    const auto* records = static_cast<const counted_text_source*>(d.records);
    for (std::int32_t i = 0; i < limit && within(d.records_available, i + 1); ++i)
      handles[i] =
          texts.make(records[i].text, records[i].text != nullptr ? records[i].length : 0, &d.max_length);
    made = true;
  } else if (d.names != nullptr) {
    // Names are cut out of one character block. With width 8 and stride 12 the third name starts
    // at 24 and needs 32 characters; if the block is stated to be shorter, the loop ends and the
    // remaining handles stay null. Without a stride the names lie directly one after the other.
    std::int32_t width = d.width > 0 ? d.width : DEFAULT_ELEMENT_WIDTH;
    std::int32_t stride = d.stride > 0 ? d.stride : width;
    const auto* chars = static_cast<const char*>(d.names);
    for (std::int32_t i = 0; i < limit; ++i) {
      std::int64_t at = static_cast<std::int64_t>(i) * stride;
      if (!within(d.names_available, at + width)) break;
      handles[i] = texts.make(chars + at, width, &d.max_length);
    }
    made = true;
  }
  // Columns without any source keep their array of null handles, because declare_columns then
  // falls back from label to name and at last to a numbered name.
  if (!made && !column) {
    // Nothing given for the rows: no row column at all.
    d.handles = nullptr;
    return ST_OK;
  }
  // Entries beyond the names given are empty, one character wide.
  if (made && limit < n) d.max_length = std::max(d.max_length, 1);
  return ST_OK;
}

// One handle a cell, laid out as the data would be (by rows or columns,
// with the leading dimension).
status_t cell_texts(const matrix_fields& m, matrix_slice& s, text_maker& texts) {
  // The last row or column needs no padding behind it. Three rows of two columns with a leading
  // dimension of 5 take (3 - 1) * 5 + 2 = 12 handles. An empty slice takes none. The formula
  // relies on the leading dimension being at least the inner count, which add_slice checks
  // beforehand.
  std::int64_t outer = s.shape == 'c' ? s.columns : s.rows;
  std::int64_t inner = s.shape == 'c' ? s.rows : s.columns;
  std::int64_t cells = outer > 0 && inner > 0 ? (outer - 1) * s.leading + inner : 0;
  auto* handles =
      static_cast<text_handle*>(allocate(m, sizeof(text_handle) * static_cast<std::size_t>(cells)));
  if (handles == nullptr) return ST_OBJ_NO_MEMORY;
  // Set even when there are no cells, since a non-null array is what marks the slice as one of
  // texts in declare_columns and keeps compute_decimals away from it.
  s.cell_handles = handles;
  s.cell_max_length = 0;
  // The index also runs over the padding between rows or columns, so the caller's texts must be
  // spaced by the same leading dimension as numbers would be. When a source ends early, the
  // remaining handles stay null and those cells are empty.
  for (std::int64_t i = 0; i < cells; ++i) {
    if (s.cell_records34 != nullptr) {
      if (!within(s.cell_records34_available, i + 1)) break;
      handles[i] = texts.record34(s.cell_records34 + i * 34, &s.cell_max_length);
    } else if (s.cell_chars != nullptr) {
      std::int32_t width = s.cell_width > 0 ? s.cell_width : DEFAULT_ELEMENT_WIDTH;
      if (!within(s.cell_chars_available, (i + 1) * width)) break;
      handles[i] = texts.make(s.cell_chars + i * width, width, &s.cell_max_length);
    } else if (s.cell_handles_given != nullptr) {
      if (!within(s.cell_handles_available, i + 1)) break;
      handles[i] = s.cell_handles_given[i];
      s.cell_max_length = std::max(s.cell_max_length, std::min(qisslen(handles[i]), MATRIX_TEXT_MAX));
    }
  }
  return ST_OK;
}

// ---- cells ----

double slice_cell(void* context, std::int32_t i, std::int32_t j) {
  // The context is the slice itself, as set in add_slice. For shape d the data holds the diagonal
  // alone: with 4 and 9, cell (1, 1) is 9 and cell (0, 1) is 0. Shapes l, u and s find their
  // element through zisub; l answers 0 above the diagonal, u answers 0 below it, and s reads the
  // data for both halves.
  const auto* s = static_cast<const matrix_slice*>(context);
  switch (s->shape) {
    case 'd':
      return i == j ? s->data[i] : 0.0;
    case 'l':
      return i < j ? 0.0 : s->data[statgraph::zisub(i, j)];
    case 'u':
      return i > j ? 0.0 : s->data[statgraph::zisub(i, j)];
    case 's':
      return s->data[statgraph::zisub(i, j)];
    // Not reached for a slice that add_slice accepted, because it binds this function for the
    // shapes d, l, s and u alone.
    default: {
      char text[48];
      int n = std::snprintf(text, sizeof text, "OM_ADD_SLICE: invalid shape=%c.", s->shape);
      host::xebug(text, n);
      return 0.0;
    }
  }
}

// With a leading dimension of 5, cell (2, 1) is element 11 by rows and element 7 by columns.
// Shapes r and c need numeric data here, so a slice made of texts alone must not be passed. The
// other shapes go through the function that add_slice left in place.
double cell(const matrix_slice& s, std::int32_t i, std::int32_t j) {
  if (s.shape == 'r') return s.data[static_cast<std::int64_t>(i) * s.leading + j];
  if (s.shape == 'c') return s.data[i + static_cast<std::int64_t>(j) * s.leading];
  return s.function(s.context, i, j);
}

// A missing value is a NaN whose upper 16 bits are all set. It has to be recognized by its bits,
// because a NaN compares unequal to everything, itself included.
bool missing(double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 48) == 0xFFFF;
}

// ---- slice keys ----

enum class part { records, names, width, stride, records34, pattern, count, prefix };

// Ties an item key to one of the slice's four descriptors, through a member pointer, and to the
// field of it that the key sets. One reader can so serve rows and columns, names and labels.
struct descriptor_key {
  std::int32_t key;
  slice_key_descriptor matrix_slice::*descriptor;
  part what;
};

// A combination that is not listed is refused as not implemented. Row labels take no 34-byte
// records and no pattern, column names take no pattern, and the row descriptors take no prefix.
const descriptor_key descriptor_keys[] = {
    {KEY_ROW_NAME_RECORDS, &matrix_slice::row_names, part::records},
    {KEY_ROW_NAMES, &matrix_slice::row_names, part::names},
    {KEY_ROW_NAME_WIDTH, &matrix_slice::row_names, part::width},
    {KEY_ROW_NAME_STRIDE, &matrix_slice::row_names, part::stride},
    {KEY_ROW_NAME_RECORDS34, &matrix_slice::row_names, part::records34},
    {KEY_ROW_NAME_PATTERN, &matrix_slice::row_names, part::pattern},
    {KEY_ROW_NAME_COUNT, &matrix_slice::row_names, part::count},
    {KEY_COL_LABEL_RECORDS, &matrix_slice::column_labels, part::records},
    {KEY_COL_LABELS, &matrix_slice::column_labels, part::names},
    {KEY_COL_LABEL_WIDTH, &matrix_slice::column_labels, part::width},
    {KEY_COL_LABEL_STRIDE, &matrix_slice::column_labels, part::stride},
    {KEY_COL_LABEL_RECORDS34, &matrix_slice::column_labels, part::records34},
    {KEY_COL_LABEL_PATTERN, &matrix_slice::column_labels, part::pattern},
    {KEY_COL_LABEL_COUNT, &matrix_slice::column_labels, part::count},
    {KEY_COL_LABEL_PREFIX, &matrix_slice::column_labels, part::prefix},
    {KEY_ROW_LABEL_RECORDS, &matrix_slice::row_labels, part::records},
    {KEY_ROW_LABELS, &matrix_slice::row_labels, part::names},
    {KEY_ROW_LABEL_WIDTH, &matrix_slice::row_labels, part::width},
    {KEY_ROW_LABEL_STRIDE, &matrix_slice::row_labels, part::stride},
    {KEY_ROW_LABEL_COUNT, &matrix_slice::row_labels, part::count},
    {KEY_COL_NAME_RECORDS, &matrix_slice::column_names, part::records},
    {KEY_COL_NAMES, &matrix_slice::column_names, part::names},
    {KEY_COL_NAME_WIDTH, &matrix_slice::column_names, part::width},
    {KEY_COL_NAME_STRIDE, &matrix_slice::column_names, part::stride},
    {KEY_COL_NAME_RECORDS34, &matrix_slice::column_names, part::records34},
    {KEY_COL_NAME_COUNT, &matrix_slice::column_names, part::count},
    {KEY_COL_NAME_PREFIX, &matrix_slice::column_names, part::prefix},
};

// Reads one descriptor key; false for an item that cannot be used.
bool read_descriptor_key(slice_key_descriptor& d, part what, const argument_item& item) {
  // The addresses stored here still belong to the caller. For names and labels that is enough,
  // because key_texts turns them into handles within the same OM_ADD_SLICE call.
  std::int32_t available = -1;
  const void* at = pointer_of(item, &available);
  switch (what) {
    case part::records:
      d.records = at;
      d.records_available = available;
      break;
    case part::names:
      // The type is kept because key_texts needs it to tell an array of handles from fixed-width
      // characters; type 10 is treated like ITEM_TEXT_HANDLES.
      d.names_type = item.type == 10 ? ITEM_TEXT_HANDLES : item.type;
      d.names = at;
      d.names_available = available;
      break;
    case part::width:
      d.width = item.value;
      break;
    case part::stride:
      d.stride = item.value;
      break;
    case part::records34:
      d.records34 = static_cast<const std::uint8_t*>(at);
      d.records34_available = available;
      break;
    case part::pattern:
      // The pattern later goes to snprintf with exactly one int argument, so any other pattern has
      // to be refused before it is stored.
      if (item.type != ITEM_TEXT || item.counted.address == nullptr ||
          !one_number_pattern(static_cast<const char*>(item.counted.address), item.counted.length))
        return false;
      d.pattern = static_cast<const char*>(item.counted.address);
      d.pattern_length = item.counted.length;
      break;
    case part::count:
      d.given = item.value;
      break;
    case part::prefix:
      if (item.type != ITEM_TEXT || item.counted.address == nullptr) return false;
      d.prefix = static_cast<const char*>(item.counted.address);
      d.prefix_length = std::min<std::int32_t>(item.counted.length, MATRIX_PREFIX_MAX);
      break;
  }
  return true;
}

// The zero fill of a new slice is not enough for a descriptor: a size of 0 would mean an empty
// source and a count of 0 no names at all. With -1 both mean not stated.
void reset_descriptor(slice_key_descriptor& d) {
  d = slice_key_descriptor{};
  d.width = DEFAULT_ELEMENT_WIDTH;
  d.given = -1;
  d.records_available = d.names_available = d.records34_available = -1;
}

// Issues a message with the name of the key and the class, then answers the status for the caller
// to pass on. It serves the slice keys as well as the keys of OM_ADD_MATRIX.
status_t not_implemented(std::int32_t key) {
  std::int32_t n = 0;
  const char* name = host::wobsels(key, &n);
  static const char matrix_class[] = "qis.matrix";
  host::wrmksub(2, name, n, matrix_class, static_cast<std::int32_t>(sizeof matrix_class - 1));
  return ST_NOT_IMPLEMENTED;
}

// Reads the items of one slice; the first failure is answered.
status_t read_slice(matrix_slice& s, matrix_fields& m, std::int32_t count, const argument_item* items) {
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    const argument_item& item = items[i];
    std::int32_t available = -1;
    // The cases handled here continue with the next item; a key without a case leaves the switch
    // and is looked up in descriptor_keys. Items are applied in order, so a repeated key replaces
    // the earlier value. What was read before a failing item stays in the slice.
    switch (item.key) {
      case KEY_MATRIX_DATA:
        s.data = static_cast<const double*>(pointer_of(item, &available));
        continue;
      case KEY_CELL_FUNCTION:
        s.function = reinterpret_cast<matrix_cell_function>(item.address);
        continue;
      case KEY_CELL_CONTEXT:
        s.context = item.address;
        continue;
      case KEY_MATRIX_DECIMALS:
        // An integer item is one number of decimals for the whole slice and later wins over an
        // array. Any other type is taken as the address of an array, whose stated length
        // decimals_of checks.
        if (item.type == ITEM_INT) {
          s.decimals_value = item.value;
          s.decimals_value_given = 1;
        } else {
          s.decimals = static_cast<const std::int32_t*>(pointer_of(item, &available));
          s.decimals_count = available;
        }
        continue;
      case KEY_MATRIX_ROWS:
        s.rows = item.value;
        continue;
      case KEY_MATRIX_COLUMNS:
        s.columns = item.value;
        continue;
      case KEY_LEADING_DIMENSION:
        s.leading = item.value;
        continue;
      // The first character is the shape and the others are options, in either case. "RCU" gives
      // rows, decimals for each column, and ul on by default. "sp" gives a symmetric slice with
      // the PVALUE format. The options b, e, p and q also replace the default f, which keeps
      // matrix_add_matrix from computing decimals. Of several such options the last one holds.
      case KEY_105: {
        std::string_view options = text_of(item);
        if (!options.empty())
          s.shape = static_cast<char>(std::tolower(static_cast<unsigned char>(options[0])));
        for (std::size_t k = 1; k < options.size(); ++k) {
          char c = static_cast<char>(std::tolower(static_cast<unsigned char>(options[k])));
          if (c == 'b') s.format = qisstxt(m.string_manager, "BEST", 4);
          if (c == 'p') s.format = qisstxt(m.string_manager, "PVALUE", 6);
          if (c == 'u') m.ul_default = 1;
          if (std::strchr("bcefpq", c) != nullptr) s.decimals_option = c;
        }
        continue;
      }
      case KEY_CELL_CHAR_WIDTH:
        s.cell_width = item.value;
        s.cell_texts_given = 1;
        continue;
      case KEY_CELL_CHARS:
        s.cell_chars = static_cast<const char*>(pointer_of(item, &available));
        s.cell_chars_available = available;
        s.cell_texts_given = 1;
        continue;
      case KEY_CELL_TEXTS:
        s.cell_records34 = static_cast<const std::uint8_t*>(pointer_of(item, &available));
        s.cell_records34_available = available;
        s.cell_texts_given = 1;
        continue;
      case KEY_CELL_HANDLES:
        s.cell_handles_given = static_cast<const text_handle*>(pointer_of(item, &available));
        s.cell_handles_available = available;
        s.cell_texts_given = 1;
        continue;
      default:
        break;
    }
    const descriptor_key* k = std::find_if(std::begin(descriptor_keys), std::end(descriptor_keys),
                                           [&](const descriptor_key& d) { return d.key == item.key; });
    if (k == std::end(descriptor_keys)) return not_implemented(item.key);
    if (!read_descriptor_key(s.*(k->descriptor), k->what, item)) return ST_BAD_ITEM;
  }
  return ST_OK;
}

// ---- class methods ----

status_t matrix_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  host_pool* pool = nullptr;
  host_pool* made = nullptr;
  status_t st = construct_in_pool(object, context, count, items, &pool, &made);
  if (st_failed(st)) return st;
  // Once construct_in_pool has succeeded, the first item holds the new object, so its block is
  // found through that address. The pool is recorded for all later allocations, and own_pool tells
  // matrix_delete whether it was made for this object.
  matrix_fields& m = matrix_of(items[0].address, context)->matrix;
  m.pool = pool;
  m.own_pool = made != nullptr ? 1 : 0;
  return st;
}

// ---- instance methods ----

status_t matrix_delete(void* object, const method_context* context, std::int32_t, std::int32_t,
                       argument_item*) {
  // Slices, handle arrays and row buffers are not released one by one here; the pool they came
  // from is handed on together with the flag for its ownership.
  matrix_fields& m = matrix_of(object, context)->matrix;
  delete_pooled(object, context, m.pool, m.own_pool != 0);
  return ST_OK;
}

status_t add_slice(void* object, matrix_block* b, std::int32_t count, argument_item* items) {
  matrix_fields& m = b->matrix;
  // The managers are looked up with the first slice and then kept in the object. Failing here
  // leaves the chain untouched, and OM_ADD_MATRIX, finding no slice, publishes nothing.
  if (m.manager == nullptr) {
    task_control_block* task = qisilcb(nullptr, 1);
    if (task == nullptr || task->output_manager == nullptr || task->string_manager == nullptr)
      return ST_NO_TASK_BLOCK;
    m.manager = task->output_manager;
    m.string_manager = task->string_manager;
  }
  auto* s = static_cast<matrix_slice*>(allocate(m, sizeof(matrix_slice)));
  if (s == nullptr) {
    host::xobmksb(object, OM_ADD_SLICE);
    return ST_OBJ_NO_MEMORY;
  }
  if (m.first == nullptr) {
    m.first = s;
  } else {
    // Uses the slice that was last so far, so it must come before m.last moves on. Three slices of
    // 3 columns each get the offsets 0, 3 and 6, which number their columns continuously.
    m.column_offset += m.last->columns;
    m.last->next = s;
  }
  m.last = s;
  s->column_offset = m.column_offset;
  reset_descriptor(s->row_names);
  reset_descriptor(s->column_labels);
  reset_descriptor(s->row_labels);
  reset_descriptor(s->column_names);
  // Later slices start with the size of the first one, which they must match to be published, so
  // their callers may leave rows and columns out. The first slice starts at 0 by 0.
  s->rows = m.first != s ? m.first->rows : 0;
  s->columns = m.first != s ? m.first->columns : 0;
  s->leading = -1;
  s->decimals_count = -1;
  s->cell_chars_available = s->cell_records34_available = s->cell_handles_available = -1;
  s->shape = 'r';
  s->decimals_option = 'f';
  if (status_t st = read_slice(*s, m, count, items); st_failed(st)) return st;
  // This waits until all items are read, because shape, rows and columns may arrive in any order.
  // A slice of 4 rows and 3 columns gets a leading dimension of 3 by rows and 4 by columns. A
  // negative one given by the caller is replaced in the same way.
  if (s->leading < 0) s->leading = s->shape == 'r' ? s->columns : s->rows;
  if (s->rows < 0 || s->columns < 0 || s->leading < 0) return ST_BAD_ITEM;
  switch (s->shape) {
    case 'd':
    case 'l':
    case 's':
    case 'u':
      // Replaces a function or context that the caller may have given; these shapes are computed
      // from the data. The context points at the slice, which keeps its address in the pool.
      s->function = &slice_cell;
      s->context = s;
      break;
    case 'r':
    case 'c':
      s->function = nullptr;
      break;
    case 'f':
      break;
    default:
      return ST_FAIL;
  }
  // Every cell has a source: the caller's data, its texts or its function.
  if (s->shape == 'f' ? s->function == nullptr : s->data == nullptr && s->cell_texts_given == 0)
    return ST_BAD_ITEM;
  // These shapes have no array that a column could step through, so each row is computed into a
  // buffer and put from there. The buffer also marks the slice for put_rows and is therefore made
  // even for zero columns. Texts for single cells are refused because they need a row or column
  // layout.
  if (s->shape != 'r' && s->shape != 'c') {
    if (s->cell_texts_given != 0) return ST_FAIL;
    s->row_buffer =
        static_cast<double*>(allocate(m, sizeof(double) * static_cast<std::size_t>(std::max(s->columns, 1))));
    if (s->row_buffer == nullptr) return ST_OBJ_NO_MEMORY;
  } else if (s->leading < (s->shape == 'r' ? s->columns : s->rows)) {
    return ST_BAD_ITEM;  // rows (or columns) would overlap
  }
  text_maker texts{m.string_manager};
  bool first = m.first == s;
  // Row names and row labels are made for the first slice alone, since declare_columns takes the
  // row columns from it. The row keys of later slices are read but have no effect.
  if (first) {
    if (status_t st = key_texts(m, s->row_names, s->rows, false, 0, nullptr, texts); st_failed(st)) return st;
    if (status_t st = key_texts(m, s->row_labels, s->rows, false, 0, nullptr, texts); st_failed(st))
      return st;
  }
  // The first slice's own texts first: prefixed texts build on them.
  slice_key_descriptor plain_labels = s->column_labels, plain_names = s->column_names;
  // Working copies without the prefix give the unprefixed base texts, while the slice's own
  // descriptors keep the prefix for the second pass below.
  plain_labels.prefix_length = plain_names.prefix_length = 0;
  const text_handle* label_base = first ? nullptr : m.first_labels;
  const text_handle* name_base = first ? nullptr : m.first_names;
  if (first) {
    if (status_t st = key_texts(m, plain_labels, s->columns, true, s->column_offset, nullptr, texts);
        st_failed(st))
      return st;
    if (status_t st = key_texts(m, plain_names, s->columns, true, s->column_offset, nullptr, texts);
        st_failed(st))
      return st;
    // Kept in the object for the slices to come, with the column count that tells key_texts how
    // far the handles may be read. When the first column has no name, the labels serve as base for
    // the names too, so a name prefix works with labels alone.
    m.first_labels = plain_labels.handles;
    m.first_columns = s->columns;
    m.first_names = plain_names.handles != nullptr && s->columns > 0 && plain_names.handles[0] != nullptr
                        ? plain_names.handles
                        : plain_labels.handles;
    label_base = m.first_labels;
    name_base = m.first_names;
  }
  // Without a prefix the first slice takes the texts just made. With one, a second pass puts the
  // prefix in front of them. Later slices come here directly with the first slice's handles, which
  // have an effect only if they carry a prefix.
  if (first && s->column_labels.prefix_length == 0) {
    s->column_labels = plain_labels;
  } else if (status_t st =
                 key_texts(m, s->column_labels, s->columns, true, s->column_offset, label_base, texts,
                           m.first_columns);
             st_failed(st)) {
    return st;
  }
  if (first && s->column_names.prefix_length == 0) {
    s->column_names = plain_names;
  } else if (status_t st =
                 key_texts(m, s->column_names, s->columns, true, s->column_offset, name_base, texts,
                           m.first_columns);
             st_failed(st)) {
    return st;
  }
  if (s->cell_texts_given != 0)
    if (status_t st = cell_texts(m, *s, texts); st_failed(st)) return st;
  // ST_OK, or ST_TRUNCATED when any text of the slice was cut; the slice is complete and usable in
  // both cases.
  return texts.note;
}

status_t matrix_add_slice(void* object, const method_context* context, std::int32_t, std::int32_t count,
                          argument_item* items) {
  matrix_block* b = matrix_of(object, context);
  if (tracing(&b->base)) qistrce(context->cls, nullptr, OM_ADD_SLICE, "%s", "Entered.");
  // When the slice itself could not be allocated, the mark falls on the slice before it, if there
  // is one, and the matrix is held back as well. An earlier mark is not overwritten, so the first
  // failure is the one reported.
  status_t st = add_slice(object, b, count, items);
  // A slice refused half-read stays in the chain, marked: the matrix is
  // then never published without it.
  if (st_failed(st) && b->matrix.last != nullptr && b->matrix.last->refused == 0 && st != ST_NO_TASK_BLOCK)
    b->matrix.last->refused = st;
  return st;
}

// The keys of OM_ADD_MATRIX.
struct matrix_request {
  text_handle template_name = nullptr, name = nullptr, label = nullptr, third = nullptr, header = nullptr;
  std::int32_t produce = 1;
  std::string format_spec;
  bool format_given = false;
  std::int32_t width = MATRIX_DEFAULT_WIDTH;
  bool width_given = false;
  std::int32_t cmxwidth = 0;
  std::int32_t csmin = DEFAULT_CSMIN, csmax = DEFAULT_CSMAX;
  // These point into the caller's items and are valid during the call only. Null means not given,
  // and then no scalar is set.
  const argument_item *ts = nullptr, *contents = nullptr, *space = nullptr, *split = nullptr,
                      *csplit = nullptr, *fuzz = nullptr;
  // For ul, -1 means not given and leaves the choice to the slice option u; an explicit 0 switches
  // it off.
  std::int32_t ul = -1, ol = 0, newpage = 0, spill = 0;
  text_handle row_heading = nullptr;
  std::int32_t id_position = 0;
  bool strip_labels = false;
  std::vector<std::pair<const argument_item*, const argument_item*>> extras;  // name, value
  // Index of the first KEY_SCALAR item, or -1. From there to the end, the items are passed on to
  // the table unchanged.
  std::int32_t first_scalar = -1;
};

// A given handle is used as it is and a text gets a new one. An empty text gives null, which later
// code treats like an item that was not given.
text_handle handle_from(void* manager, const argument_item& item) {
  if (item.type == ITEM_TEXT_HANDLE) return static_cast<text_handle>(item.address);
  std::string_view t = text_of(item);
  return t.empty() ? nullptr : qisstxt(manager, t.data(), static_cast<std::int32_t>(t.size()));
}

status_t read_matrix_request(const matrix_fields& m, std::int32_t count, const argument_item* items,
                             matrix_request& q) {
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  // The first item is the template name whatever its key says, so the loop over the keys starts at
  // 1.
  q.template_name = handle_from(m.string_manager, items[0]);
  const argument_item* extra_name = nullptr;
  for (std::int32_t i = 1; i < count; ++i) {
    const argument_item& item = items[i];
    switch (item.key) {
      case KEY_NAME:
        q.name = handle_from(m.string_manager, item);
        break;
      case KEY_LABEL:
        q.label = handle_from(m.string_manager, item);
        break;
      case KEY_310:
        q.third = handle_from(m.string_manager, item);
        break;
      case KEY_HEADER:
        q.header = handle_from(m.string_manager, item);
        break;
      case KEY_TMPL_FLAG_421:
        q.produce = item.boolean.bit;
        break;
      case KEY_FORMAT_SPEC:
        if (item.type == ITEM_TEXT_HANDLE) {
          text_maker t{m.string_manager};
          q.format_spec = t.text_of(static_cast<text_handle>(item.address));
        } else {
          q.format_spec = std::string(text_of(item));
        }
        q.format_given = true;
        break;
      case KEY_MATRIX_WIDTH:
        q.width = item.value;
        q.width_given = true;
        break;
      case KEY_CSMIN:
        q.csmin = item.value;
        break;
      case KEY_CSMAX:
        q.csmax = item.value;
        break;
      case KEY_371:
        q.ts = &item;
        break;
      case KEY_TMPL_FLAG_256:
        q.ul = item.boolean.bit;
        break;
      case KEY_TMPL_FLAG_255:
        q.ol = item.boolean.bit;
        break;
      case KEY_372:
        q.newpage = item.boolean.bit;
        break;
      case KEY_295:
        q.contents = &item;
        break;
      case KEY_366:
        q.spill = item.type == ITEM_BOOLEAN ? item.boolean.bit : item.value;
        break;
      case KEY_SPACE:
        q.space = &item;
        break;
      case KEY_SPLIT:
        q.split = &item;
        break;
      case KEY_CSPLIT:
        q.csplit = &item;
        break;
      case KEY_FUZZ:
        q.fuzz = &item;
        break;
      case KEY_ROW_HEADING:
      case KEY_ROW_HEADING_2:
        q.row_heading = handle_from(m.string_manager, item);
        break;
      case KEY_TRANSFER:
        q.id_position = item.value;
        break;
      case KEY_STRIP_LABELS:
        q.strip_labels = item.boolean.bit != 0;
        break;
      case KEY_EXTRA_COLUMN_NAME:
        extra_name = &item;
        break;
      case KEY_EXTRA_COLUMN_VALUE:
        // A name stays in force for the values after it until the next name arrives. A value that
        // comes before any name gets null and its column is declared without one.
        q.extras.emplace_back(extra_name, &item);
        break;
      case KEY_SCALAR:
        if (q.first_scalar < 0) q.first_scalar = i;
        break;
      case KEY_VALUE:
        break;
      default:
        // Unknown keys are refused only before the first scalar. After it they are taken as the
        // scalars' own and left for set_scalars, so a caller has to place its scalars at the end
        // of the list.
        if (q.first_scalar < 0) return not_implemented(item.key);
        break;  // a scalar's own items
    }
  }
  return ST_OK;
}

// Decimals computed from the values, one a column (option c) or one for
// the whole slice (option f).
status_t compute_decimals(const matrix_fields& m, matrix_slice& s, std::int32_t width) {
  // Each result comes from the largest absolute value and the width. Columns with 1.5, -200 and
  // 0.1, 0.2 are measured by 200 and 0.2 under option c, and both by 200 under option f. Cells go
  // through the slice's function where it has one, so a caller's function runs here once for each
  // cell and again when the rows are put.
  bool per_column = s.decimals_option == 'c';
  std::int32_t n = per_column ? std::max(s.columns, 1) : 1;
  auto* decimals =
      static_cast<std::int32_t*>(allocate(m, sizeof(std::int32_t) * static_cast<std::size_t>(n)));
  if (decimals == nullptr) return ST_OBJ_NO_MEMORY;
  double largest = 0;
  for (std::int32_t j = 0; j < s.columns; ++j) {
    if (per_column) largest = 0;
    for (std::int32_t i = 0; i < s.rows; ++i) {
      double v = cell(s, i, j);
      // Missing values must not decide the decimals. A column that holds nothing else is measured
      // as 0.
      if (missing(v) || std::isnan(v)) continue;
      largest = std::max(largest, std::fabs(v));
    }
    if (per_column) decimals[j] = host::zpfmt(largest, width);
  }
  if (!per_column) decimals[0] = host::zpfmt(largest, width);
  // Stored in the slice, so a later OM_ADD_MATRIX on the same object finds decimals given and does
  // not compute them again.
  s.decimals = decimals;
  s.decimals_count = n;
  return ST_OK;
}

std::int32_t decimals_of(const matrix_slice& s, std::int32_t j, bool* has) {
  *has = true;
  // The single value wins over the array. From an array of 2, 0, 3 the second column gets 0 under
  // option c, while under the other options each column gets 2. If the array is stated to be too
  // short, the answer is none and the column is declared without decimals.
  if (s.decimals_value_given != 0) return s.decimals_value;
  if (s.decimals != nullptr) {
    std::int32_t at = s.decimals_option == 'c' ? j : 0;
    if (within(s.decimals_count, at + 1)) return s.decimals[at];
  }
  *has = false;
  return 0;
}

argument_item value_of(const argument_item& item) {
  argument_item v = item;
  v.key = KEY_VALUE;
  return v;
}

status_t set_scalars(const matrix_fields& m, void* data, const matrix_request& q, std::int32_t rows,
                     std::int32_t width, std::int32_t count, argument_item* items) {
  // Scalars travel as pairs, a KEY_SCALAR item with the name directly followed by a KEY_VALUE
  // item. The lambda adds both together to keep that order.
  std::vector<argument_item> pairs;
  auto add = [&](const char* name, argument_item value) {
    pairs.push_back(handle_item(
        KEY_SCALAR, qisstxt(m.string_manager, name, static_cast<std::int32_t>(std::strlen(name)))));
    value.key = KEY_VALUE;
    pairs.push_back(value);
  };
  // The request decides if it says anything about ul; otherwise the option u of a slice does.
  std::int32_t ul = q.ul >= 0 ? q.ul : m.ul_default;
  add("rs", make_int_item(0, std::min(rows, MAX_RS)));
  add("csmin", make_int_item(0, q.csmin));
  add("csmax", make_int_item(0, q.csmax));
  if (q.header != nullptr) add("header_text", handle_item(0, q.header));
  if (q.ts != nullptr) add("ts", value_of(*q.ts));
  if (ul != 0) add("ul", make_boolean_item(0, true));
  if (q.ol != 0) add("ol", make_boolean_item(0, true));
  if (q.newpage != 0) add("newpage", make_boolean_item(0, true));
  if (q.contents != nullptr) add("contents", value_of(*q.contents));
  if (q.spill != 0) add("spill", make_boolean_item(0, true));
  if (q.space != nullptr) add("space", value_of(*q.space));
  if (q.split != nullptr) {
    // Only the low byte is passed on, typed as a byte. The csplit value below is treated alike
    // unless it came as an integer, which keeps its full value and type.
    argument_item v = make_int_item(0, q.split->value & 0xFF);
    v.type = ITEM_BYTE;
    add("split", v);
  }
  if (q.csplit != nullptr) {
    argument_item v = make_int_item(0, q.csplit->type == ITEM_INT ? q.csplit->value : q.csplit->value & 0xFF);
    if (q.csplit->type != ITEM_INT) v.type = ITEM_BYTE;
    add("csplit", v);
  }
  if (width != 0) add("cmwidth", make_int_item(0, width));
  if (q.cmxwidth != 0) add("cmxwidth", make_int_item(0, q.cmxwidth));
  if (q.fuzz != nullptr) add("fuzz", value_of(*q.fuzz));
  if (status_t st =
          wobmth(data, nullptr, OM_SET_SCALARS, static_cast<std::int32_t>(pairs.size()), pairs.data());
      st_failed(st))
    return st;
  // The caller's own scalars follow in a second call, after those set here.
  if (q.first_scalar < 0) return ST_OK;
  return wobmth(data, nullptr, OM_SET_SCALARS, count - q.first_scalar, items + q.first_scalar);
}

status_t new_column(void* data, std::vector<argument_item>& items) {
  return wobmth(data, nullptr, OM_NEW_COL, static_cast<std::int32_t>(items.size()), items.data());
}

void add_id(const matrix_fields& m, std::vector<argument_item>& items) {
  items.push_back(handle_item(KEY_SCALAR, qisstxt(m.string_manager, "id", 2)));
  items.push_back(make_boolean_item(KEY_VALUE, true));
}

// The label of a matrix column without its leading blanks; none when it
// is all blanks.
text_handle stripped(const matrix_fields& m, text_handle label) {
  // The handle itself comes back when there is nothing to strip; a new one is made only for a
  // label that starts with blanks.
  text_maker t{m.string_manager};
  std::string text = t.text_of(label);
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return nullptr;
  if (start == 0) return label;
  std::int32_t unused = 0;
  return t.make(text.data() + start, static_cast<std::int64_t>(text.size() - start), &unused);
}

status_t declare_columns(const matrix_fields& m, void* data, const matrix_request& q, std::int32_t width,
                         std::int32_t spec_width, std::int32_t spec_decimals, text_handle spec) {
  const matrix_slice& first = *m.first;
  // Extra columns come before the row columns and the matrix columns. Their stride of 0 makes
  // every row read the same address, so one value repeats down the table. That address lies in the
  // caller's item list, which the rows still read later in this call. Values that are neither a
  // double nor a text are passed over.
  for (const auto& [name, value] : q.extras) {
    std::vector<argument_item> items;
    if (name != nullptr) items.push_back(handle_item(KEY_NAME, handle_from(m.string_manager, *name)));
    if (value->type == ITEM_DOUBLE) {
      items.push_back(make_int_item(KEY_TYPE, 5));
      items.push_back(make_address_item(KEY_ADDRESS, ITEM_ADDRESS, const_cast<double*>(&value->real)));
    } else if (value->type == ITEM_TEXT) {
      items.push_back(make_int_item(KEY_TYPE, 20));
      items.push_back(make_address_item(KEY_ADDRESS, ITEM_ADDRESS,
                                        const_cast<void*>(static_cast<const void*>(&value->counted))));
      items.push_back(make_int_item(KEY_LENGTH, value->counted.length));
    } else {
      continue;
    }
    items.push_back(make_int_item(KEY_STRIDE, 0));
    if (status_t st = new_column(data, items); st_failed(st)) return st;
  }
  // A row column is declared only if at least one of its texts is not empty.
  bool names = first.row_names.handles != nullptr && first.row_names.max_length >= 1;
  bool labels = first.row_labels.handles != nullptr && first.row_labels.max_length >= 1;
  std::int32_t id = q.id_position;
  // Without a given position the last row column carries the id mark: 2 with names and labels, 1
  // with either, and 0, matching no column, with neither. Positions count the row columns and then
  // the columns of the first slice, but not the extra ones. With both row columns present,
  // position 3 marks the first matrix column.
  if (id == 0) id = names && labels ? 2 : (names || labels) ? 1 : 0;
  std::int32_t position = 0;
  auto row_column = [&](const char* column, const slice_key_descriptor& d, text_handle label) {
    std::vector<argument_item> items = {
        handle_item(KEY_NAME,
                    qisstxt(m.string_manager, column, static_cast<std::int32_t>(std::strlen(column)))),
        make_int_item(KEY_TYPE, 66),
        handle_item(KEY_LABEL, label),
        make_address_item(KEY_ADDRESS, ITEM_ADDRESS, d.handles),
        make_int_item(KEY_STRIDE, static_cast<std::int32_t>(sizeof(text_handle))),
        make_int_item(KEY_345, 1),
        make_int_item(KEY_WIDTH, d.max_length)};
    if (++position == id) add_id(m, items);
    return new_column(data, items);
  };
  if (names)
    if (status_t st = row_column("RowName", first.row_names, q.row_heading); st_failed(st)) return st;
  if (labels)
    if (status_t st = row_column("RowLabel", first.row_labels, nullptr); st_failed(st)) return st;
  std::int32_t k = 1;
  for (const matrix_slice* s = m.first; s != nullptr; s = s->next, ++k) {
    char template_text[24];
    // The first slice uses the template matrix, the following ones matrix2, matrix3 and so on.
    int n = k == 1 ? std::snprintf(template_text, sizeof template_text, "matrix")
                   : std::snprintf(template_text, sizeof template_text, "matrix%d", k);
    text_handle template_name = qisstxt(m.string_manager, template_text, n);
    bool texts = s->cell_handles != nullptr;
    for (std::int32_t j = 0; j < s->columns; ++j) {
      const void* source;
      std::int32_t stride;
      if (texts) {
        source = s->shape == 'r' ? &s->cell_handles[j]
                                 : &s->cell_handles[static_cast<std::int64_t>(j) * s->leading];
        stride = static_cast<std::int32_t>(sizeof(text_handle)) * (s->shape == 'r' ? s->leading : 1);
      } else if (s->shape == 'r' || s->shape == 'c') {
        // A column is a start address and a step in bytes. By rows with a leading dimension of 5,
        // the second column starts at data[1] and steps 40 bytes. By columns with a leading
        // dimension of 4, it starts at data[4] and steps 8. Text cells work the same way with the
        // size of a handle.
        source = s->shape == 'r' ? &s->data[j] : &s->data[static_cast<std::int64_t>(j) * s->leading];
        stride = static_cast<std::int32_t>(sizeof(double)) * (s->shape == 'r' ? s->leading : 1);
      } else {
        // The buffer holds one row at a time, so the column reads the same place for each row and
        // relies on put_rows to refill it.
        source = &s->row_buffer[j];
        stride = 0;
      }
      text_handle name = s->column_names.handles != nullptr ? s->column_names.handles[j] : nullptr;
      text_handle label = s->column_labels.handles != nullptr ? s->column_labels.handles[j] : nullptr;
      // Label and name stand in for each other. If both are null, the name is numbered across all
      // slices: the first column of a slice with offset 3 becomes Col4, and its label stays empty.
      if (label == nullptr) label = name;
      if (name == nullptr) name = label;
      if (name == nullptr) {
        char col[24];
        int c = std::snprintf(col, sizeof col, "Col%d", s->column_offset + j + 1);
        name = qisstxt(m.string_manager, col, c);
      }
      // Only the label loses its leading blanks. The name was settled before, so a name borrowed
      // from the label keeps them.
      if (q.strip_labels && label != nullptr) label = stripped(m, label);
      std::vector<argument_item> items = {
          make_int_item(KEY_TYPE, texts ? 66 : 5),
          handle_item(KEY_NAME, name),
          handle_item(KEY_LABEL, label),
          make_address_item(KEY_ADDRESS, ITEM_ADDRESS, const_cast<void*>(source)),
          make_int_item(KEY_STRIDE, stride),
          make_int_item(KEY_345, 1),
          handle_item(KEY_TEMPLATE, template_name)};
      if (texts) items.push_back(make_int_item(KEY_WIDTH, std::max(s->cell_max_length, 1)));
      // A format given with the request overrides the slice's own format and decimals. Without it,
      // numeric columns use the slice's format if it has one, its given or computed decimals, and
      // the common width.
      if (q.format_given) {
        items.push_back(handle_item(KEY_FORMAT, spec));
        if (spec_width >= 0) {
          items.push_back(make_int_item(KEY_WIDTH, spec_width));
          items.push_back(make_int_item(KEY_DECIMALS, spec_decimals));
        }
      } else if (!texts) {
        if (s->format != nullptr) items.push_back(handle_item(KEY_FORMAT, s->format));
        bool has = false;
        std::int32_t d = decimals_of(*s, j, &has);
        if (has) items.push_back(make_int_item(KEY_DECIMALS, d));
        items.push_back(make_int_item(KEY_WIDTH, width));
      }
      // The position moves on for the first slice alone, since the test of k comes first; columns
      // of later slices cannot take the id mark.
      if (k == 1 && ++position == id) add_id(m, items);
      if (status_t st = new_column(data, items); st_failed(st)) return st;
    }
  }
  return ST_OK;
}

status_t put_rows(const matrix_fields& m, void* data) {
  // If each slice can be addressed directly, one OM_PUT with the row count is enough. A single
  // slice with a row buffer forces row by row putting for the whole table, because its columns
  // read one fixed place.
  bool accessor = false;
  for (const matrix_slice* s = m.first; s != nullptr; s = s->next)
    accessor = accessor || s->row_buffer != nullptr;
  if (!accessor) {
    argument_item put = make_int_item(KEY_ROW_COUNT, m.first->rows);
    return wobmth(data, nullptr, OM_PUT, 1, &put);
  }
  for (std::int32_t i = 0; i < m.first->rows; ++i) {
    // All buffers must hold row i before the put, since one OM_PUT takes the row from all slices
    // at once.
    for (const matrix_slice* s = m.first; s != nullptr; s = s->next)
      if (s->row_buffer != nullptr)
        for (std::int32_t j = 0; j < s->columns; ++j) s->row_buffer[j] = s->function(s->context, i, j);
    if (status_t st = wobmth(data, nullptr, OM_PUT, 0, nullptr); st_failed(st)) return st;
  }
  return ST_OK;
}

status_t matrix_add_matrix(void* object, const method_context* context, std::int32_t, std::int32_t count,
                           argument_item* items) {
  matrix_fields& m = matrix_of(object, context)->matrix;
  if (m.first == nullptr || m.manager == nullptr) return ST_OK;  // no slice: nothing to publish
  matrix_request q;
  if (status_t st = read_matrix_request(m, count, items, q); st_failed(st)) return st;
  // A request that produces nothing succeeds even if a slice was refused. Otherwise the status of
  // the first refused slice in the chain is answered.
  if (q.produce == 0) return ST_OK;
  for (const matrix_slice* s = m.first; s != nullptr; s = s->next)
    if (s->refused != 0) return s->refused;
  std::int32_t spec_width = -1, spec_decimals = -1;
  text_handle spec = nullptr;
  if (q.format_given) {
    task_control_record* owner = nullptr;
    if (status_t st = qissplf(owner, q.format_spec.data(), static_cast<std::int32_t>(q.format_spec.size()),
                              nullptr, nullptr, nullptr, &spec_width, &spec_decimals);
        st_failed(st))
      return st;
    // A width given with the request wins for the scalar cmwidth; otherwise the width of the
    // format is used, and then the default. The columns prefer the format's own width: a request
    // width of 12 with a format of width 10 gives cmwidth 12 and columns of 10. A format without a
    // width takes the 12 for both, and one without decimals gets 0.
    if (!q.width_given) q.width = spec_width > 0 ? spec_width : MATRIX_DEFAULT_WIDTH;
    if (spec_width < 0) spec_width = q.width;
    if (spec_decimals < 0) spec_decimals = 0;
    spec = qisstxt(m.string_manager, q.format_spec.data(), static_cast<std::int32_t>(q.format_spec.size()));
  } else if (q.width < 0) {
    // A negative width is a flag as well as a size: -12 means width 12 with the scalar cmxwidth
    // set to the default width. This applies only when no format is given.
    q.width = -q.width;
    q.cmxwidth = MATRIX_DEFAULT_WIDTH;
  }
  // The slices share their rows in the table, so the row counts must agree; the column counts are
  // required to agree as well.
  for (const matrix_slice* s = m.first->next; s != nullptr; s = s->next)
    if (s->rows != m.first->rows || s->columns != m.first->columns) {
      static const char text[] = "ERROR: QIS.MATRIX: slices have different shapes.";
      host::xebug(text, static_cast<std::int32_t>(sizeof text - 1));
      return ST_SLICE_SHAPES;
    }
  // Has to precede declare_columns, which reads the decimals. Text slices, slices with decimals
  // given, requests with a format and the options other than f and c are left out.
  for (matrix_slice* s = m.first; s != nullptr; s = s->next) {
    bool given = s->decimals_value_given != 0 || s->decimals != nullptr;
    if (s->cell_handles == nullptr && !given && !q.format_given &&
        (s->decimals_option == 'f' || s->decimals_option == 'c'))
      if (status_t st = compute_decimals(m, *s, q.width); st_failed(st)) return st;
  }
  // The table gets a pool of its own: a destination may hold it after the
  // matrix object is gone. Its columns read the slices only while the rows
  // are put.
  argument_item make[3] = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "data"),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  if (status_t st = wobmth(m.manager, nullptr, OM_NEW_INSTANCE, 3, make); st_failed(st)) return st;
  // The third item receives the new object.
  void* data = make[2].address;
  if (data == nullptr) return ST_OBJ_NO_MEMORY;
  // The header also serves as the label when the request has none.
  set_data_texts(data, q.name, q.label != nullptr ? q.label : q.header, q.third, m.string_manager);
  // From here on a failure skips the remaining steps but does not return at once, because the data
  // object still has to be deleted or ended below. The order is fixed: scalars and columns before
  // OM_INIT, then the output, and the rows last.
  status_t st = set_scalars(m, data, q, m.first->rows, q.width, count, items);
  if (!st_failed(st)) st = declare_columns(m, data, q, q.width, spec_width, spec_decimals, spec);
  if (!st_failed(st)) st = wobmth(data, nullptr, OM_INIT, 0, nullptr);
  void* output = nullptr;
  if (!st_failed(st)) {
    argument_item add[4] = {
        make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(KEY_DATA_OBJECT, ITEM_OBJECT, data),
        handle_item(KEY_TEMPLATE, q.template_name), make_address_item(KEY_POOL, ITEM_ADDRESS, pool_of(m))};
    st = wobmth(m.manager, nullptr, OM_ADD_OUTPUT, 4, add);
    // Read whatever the status is. A null address here is how the code below tells that the
    // manager took nothing over.
    output = add[0].address;
  }
  if (!st_failed(st)) st = put_rows(m, data);
  if (output == nullptr) {
    // The manager holds nothing of it: the table goes again.
    delete_object(data);
    return st;
  }
  argument_item force = make_int_item(KEY_FORCE, 1);
  // Once there is an output, both OM_TERM and OM_END_OUTPUT run even if putting the rows failed,
  // so that the table and the output are closed. The first failure is the one answered.
  status_t term = wobmth(data, nullptr, OM_TERM, 1, &force);
  if (!st_failed(st)) st = term;
  argument_item end = make_address_item(KEY_1863, ITEM_OBJECT, output);
  status_t ended = wobmth(m.manager, nullptr, OM_END_OUTPUT, 1, &end);
  return st_failed(st) ? st : ended;
}

const method_declaration_row methods[] = {{.method_id = OM_NEW},
                                          {.method_id = OM_DELETE},
                                          {.method_id = OM_ADD_SLICE},
                                          {.method_id = OM_ADD_MATRIX}};

// Each method declared above has its function here, so a new method needs an entry in both tables.
// OM_NEW is bound to the class because no instance exists when it runs.
const method_to_bind bindings[] = {
    {OM_NEW, &matrix_new, BIND_CLASS_METHOD},
    {OM_DELETE, &matrix_delete, BIND_INSTANCE_METHOD},
    {OM_ADD_SLICE, &matrix_add_slice, BIND_INSTANCE_METHOD},
    {OM_ADD_MATRIX, &matrix_add_matrix, BIND_INSTANCE_METHOD},
};

}  // namespace

status_t qismatd(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "MATRIX");
  d.methods = methods;
  // matrix_of reads the module block of each instance as a matrix_block, so the declared size has
  // to be the size of that struct.
  d.module_block_size = static_cast<std::int32_t>(sizeof(matrix_block));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
