// The table, fact and matrix builders (see table_builders.h).
//
// Type letters (format name, decimals, column type, width):
//   L  -       0   4 long integer   6
//   c  -       0   6 characters     9
//   d  -       0   3 integer        3
//   g  -      89   5 double        12
//   i  -       0   3 integer        6
//   l  -       0   6 characters    30   (sources up to 256 characters)
//   n  -      89   5 double         8
//   p  PVALUE  0   5 double         6
//   s  -       2   5 double         5
//   t  -       0   6 characters    15
// A character column reads a NUL-terminated text at its address; the
// negative KEY_LENGTH says so (-256 for l, -32 for the others). Numeric
// columns read their value at the address and get no length.
#include "output/table_builders.h"

#include <cstring>
#include <vector>

#include "data/matrix.h"
#include "data/output_builders.h"
#include "host/debug_trace.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "runtime/methods.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

constexpr std::int32_t LONG_TEXT = 256;  // characters of an l source, and of an s fact
constexpr std::int32_t SHORT_TEXT = 32;
constexpr std::uint16_t ITEM_DOUBLES = 11;  // an address of doubles

struct letter_row {
  char letter;
  const char* format;
  std::int32_t decimals, type, width;
};

constexpr letter_row letters[] = {
    {'L', nullptr, 0, COLUMN_LONG, 6},        {'c', nullptr, 0, COLUMN_CHARACTERS, 9},
    {'d', nullptr, 0, COLUMN_INTEGER, 3},     {'g', nullptr, 89, COLUMN_DOUBLE, 12},
    {'i', nullptr, 0, COLUMN_INTEGER, 6},     {'l', nullptr, 0, COLUMN_CHARACTERS, 30},
    {'n', nullptr, 89, COLUMN_DOUBLE, 8},     {'p', "PVALUE", 0, COLUMN_DOUBLE, 6},
    {'s', nullptr, 2, COLUMN_DOUBLE, 5},      {'t', nullptr, 0, COLUMN_CHARACTERS, 15}};

// A failure of a builder goes to the log; the builder then answers it.
status_t logged(status_t st) {
  if (st_failed(st)) host::xprrlog(0, st);
  return st;
}

text_handle intern(const char* text) {
  if (text == nullptr) return qistxt("", 0);
  return qistxt(text, static_cast<std::int32_t>(std::strlen(text)));
}

argument_item handle_of(std::uint16_t key, text_handle h) {
  return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(h));
}

// One OM_NEW_COL for a column of letter at address, the items in the order
// producing code has always sent them: format name first when the letter
// has one, width and decimals first for a numeric column without one.
status_t new_column(void* data, std::int32_t number, text_handle label, const char* name, char letter,
                    void* address, bool set_format_after) {
  const char* format = nullptr;
  std::int32_t decimals = 0, type = 0, width = 0;
  if (get_format(letter, &format, &decimals, &type, &width) != 0) return ST_BAD_ARGUMENT;
  const bool characters = type == COLUMN_CHARACTERS;
  text_handle format_handle = format != nullptr ? intern(format) : nullptr;
  std::vector<argument_item> items;
  if (!set_format_after && format_handle != nullptr) {
    items.push_back(handle_of(KEY_FORMAT, format_handle));
  } else if (!characters || set_format_after) {
    items.push_back(make_int_item(KEY_WIDTH, width));
    items.push_back(make_int_item(KEY_DECIMALS, decimals));
  }
  items.push_back(handle_of(KEY_NAME, intern(name)));
  items.push_back(handle_of(KEY_LABEL, label));
  items.push_back(make_address_item(KEY_ADDRESS, ITEM_ADDRESS, address));
  if (characters) items.push_back(make_int_item(KEY_LENGTH, letter == 'l' ? -LONG_TEXT : -SHORT_TEXT));
  items.push_back(make_int_item(KEY_TYPE, type));
  status_t st = wobmth(data, nullptr, OM_NEW_COL, static_cast<std::int32_t>(items.size()), items.data());
  if (st_failed(st) || !set_format_after || format_handle == nullptr) return st;
  argument_item set[2] = {make_int_item(KEY_COLUMN_NUMBER, number), handle_of(KEY_FORMAT, format_handle)};
  return wobmth(data, nullptr, OM_SET_COL, 2, set);
}

// The matrix items common to the three matrix builders, in the order of
// the builders' table.
struct matrix_call {
  text_handle template_name, name, label;
  const double* data;
  std::int32_t rows, columns, width;
  bool square;  // qismat, qismatv: options "sc", row names, label kind 2, splits
  argument_item row_names{}, column_labels{};
  text_handle row_heading = nullptr;
};

std::int32_t add_matrix(void* manager, const matrix_call& m) {
  std::vector<argument_item> items = {
      handle_of(KEY_TEMPLATE, m.template_name), handle_of(KEY_NAME, m.name), handle_of(KEY_LABEL, m.label),
      make_address_item(KEY_MATRIX_DATA, ITEM_DOUBLES, const_cast<double*>(m.data)),
      make_int_item(KEY_MATRIX_ROWS, m.rows), make_int_item(KEY_MATRIX_COLUMNS, m.columns)};
  if (m.square) items.push_back(text_item(KEY_105, "sc"));
  items.push_back(make_int_item(KEY_MATRIX_WIDTH, m.width));
  if (m.square) items.push_back(m.row_names);
  items.push_back(m.column_labels);
  if (m.square) items.push_back(make_int_item(KEY_371, 2));
  items.push_back(handle_of(KEY_HEADER, m.label));
  // The vector's first KEY_SPACE is overridden by the one after the header.
  if (!m.square) items.push_back(make_int_item(KEY_SPACE, 0));
  items.push_back(make_int_item(KEY_SPACE, 1));
  items.push_back(make_int_item(KEY_366, 1));
  if (m.square) {
    argument_item split = make_int_item(KEY_SPLIT, 0), csplit = make_int_item(KEY_CSPLIT, 0);
    split.type = csplit.type = ITEM_BYTE;
    items.push_back(split);
    items.push_back(csplit);
    items.push_back(handle_of(KEY_ROW_HEADING, m.row_heading));
  }
  status_t st = wobmth(manager, nullptr, OM_ADD_MATRIX, static_cast<std::int32_t>(items.size()), items.data());
  return st_failed(logged(st)) ? 1 : 0;
}

// The n names interned into handles (the caller's array).
bool intern_names(text_handle* handles, const char* const* names, std::int32_t n) {
  if (n < 0 || n > 0xFFFF || (n > 0 && (handles == nullptr || names == nullptr))) return false;
  for (std::int32_t i = 0; i < n; ++i) handles[i] = intern(names[i]);
  return true;
}

// A counted array of n text handles.
argument_item handles_item(std::uint16_t key, text_handle* handles, std::int32_t n) {
  argument_item i{};
  i.key = key;
  i.type = ITEM_TEXT_HANDLES;
  i.counted.length = static_cast<std::uint16_t>(n);
  i.counted.address = handles;
  return i;
}

}  // namespace

KIV_EXPORT std::int32_t get_format(char letter, const char** format_name, std::int32_t* decimals,
                                   std::int32_t* type, std::int32_t* width) {
  if (format_name != nullptr) *format_name = nullptr;
  if (decimals != nullptr) *decimals = 0;
  for (const letter_row& r : letters)
    if (r.letter == letter) {
      if (format_name != nullptr) *format_name = r.format;
      if (decimals != nullptr) *decimals = r.decimals;
      if (type != nullptr) *type = r.type;
      if (width != nullptr) *width = r.width;
      return 0;
    }
  return 1;
}

KIV_EXPORT void* qistab(const table_description* d, void* factory) {
  if (d == nullptr || factory == nullptr || d->columns < 0 ||
      (d->columns > 0 && (d->letters == nullptr || d->addresses == nullptr || d->column_names == nullptr))) {
    logged(ST_BAD_ARGUMENT);
    return nullptr;
  }
  // The name and label go onto the data object directly, as its attribute
  // rows would take them: a factory need not apply attributes given after
  // KEY_ATTRIBUTES_FOLLOW.
  argument_item make[3] = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "data"),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  status_t st = wobmth(factory, nullptr, OM_NEW_INSTANCE, 3, make);
  void* data = make[2].address;
  if (!st_failed(st) && data == nullptr) st = ST_FAIL;
  if (!st_failed(st)) set_data_texts(data, intern(d->name), d->label, nullptr, nullptr);
  for (std::int32_t j = 0; !st_failed(st) && j < d->columns; ++j)
    st = new_column(data, j + 1, d->column_labels != nullptr ? d->column_labels[j] : nullptr, d->column_names[j],
                    d->letters[j], d->addresses[j], true);
  if (!st_failed(st)) st = wobmth(data, nullptr, OM_INIT, 0, nullptr);
  if (st_failed(st)) {
    // A half-declared table is of no use to anyone: it goes.
    if (data != nullptr) delete_object(data);
    logged(st);
    return nullptr;
  }
  return data;
}

KIV_EXPORT std::int32_t qisinsc(void* data, text_handle label, const char* name, char letter, void* address) {
  if (data == nullptr) return logged(ST_BAD_ARGUMENT), 1;
  return st_failed(logged(new_column(data, 0, label, name, letter, address, false))) ? 1 : 0;
}

KIV_EXPORT std::int32_t qisaddf(void* facts, text_handle label, const void* value, char letter) {
  if (std::strchr("dilnps", letter) == nullptr || letter == '\0') {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "qisaddfact: unknown format %c", letter);
    host::xebug(text, n);
    return 1;
  }
  if (facts == nullptr || value == nullptr) return logged(ST_BAD_ARGUMENT), 1;
  std::vector<argument_item> items = {handle_of(KEY_LABEL, label)};
  switch (letter) {
    case 'd': {
      std::int32_t v = 0;
      std::memcpy(&v, value, sizeof v);
      argument_item i = make_int_item(KEY_VALUE, v);
      i.type = ITEM_LONG;
      items.push_back(i);
      break;
    }
    case 'i': {
      std::int32_t v = 0;
      std::memcpy(&v, value, sizeof v);
      items.push_back(make_int_item(KEY_VALUE, v));
      break;
    }
    case 'n':
    case 'p': {
      argument_item i{};
      i.key = KEY_VALUE;
      i.type = ITEM_DOUBLE;
      std::memcpy(&i.real, value, sizeof i.real);
      items.push_back(i);
      items.push_back(handle_of(KEY_FORMAT, intern(letter == 'n' ? "BEST8." : "PVALUE6.")));
      break;
    }
    default: {  // l: the whole text; s: at most its first 256 characters
      const char* text = static_cast<const char*>(value);
      std::size_t n = std::strlen(text);
      if (letter == 's' && n > static_cast<std::size_t>(LONG_TEXT)) n = LONG_TEXT;
      items.push_back(handle_of(KEY_VALUE, qistxt(text, static_cast<std::int32_t>(n))));
      items.push_back(make_int_item(KEY_WIDTH, static_cast<std::int32_t>(n)));
      break;
    }
  }
  status_t st = wobmth(facts, nullptr, OM_ADD, static_cast<std::int32_t>(items.size()), items.data());
  return st_failed(logged(st)) ? 1 : 0;
}

KIV_EXPORT std::int32_t qismat(void* manager, text_handle template_name, text_handle* handles_out,
                               const double* matrix, std::int32_t n, const char* const* names, std::int32_t width,
                               std::int32_t, text_handle row_heading, text_handle label, text_handle name) {
  if (manager == nullptr || !intern_names(handles_out, names, n)) return logged(ST_BAD_ARGUMENT), 1;
  matrix_call m{template_name, name, label, matrix, n, n, width, true};
  m.row_names = handles_item(KEY_ROW_NAMES, handles_out, n);
  m.column_labels = handles_item(KEY_COL_LABELS, handles_out, n);
  m.row_heading = row_heading;
  return add_matrix(manager, m);
}

KIV_EXPORT std::int32_t qismatv(void* manager, text_handle template_name, const double* matrix, std::int32_t n,
                                const name_record* names, std::int32_t width, std::int32_t,
                                text_handle row_heading, text_handle label, text_handle name) {
  if (manager == nullptr || n < 0) return logged(ST_BAD_ARGUMENT), 1;
  matrix_call m{template_name, name, label, matrix, n, n, width, true};
  m.row_names = make_address_item(KEY_ROW_NAME_RECORDS, ITEM_REFERENCE, const_cast<name_record*>(names));
  m.column_labels = make_address_item(KEY_COL_LABEL_RECORDS, ITEM_REFERENCE, const_cast<name_record*>(names));
  m.row_heading = row_heading;
  return add_matrix(manager, m);
}

KIV_EXPORT std::int32_t qisvec(void* manager, text_handle template_name, text_handle* handles_out,
                               const double* vector, std::int32_t n, const char* const* names, std::int32_t width,
                               std::int32_t, text_handle label, text_handle name) {
  if (manager == nullptr || !intern_names(handles_out, names, n)) return logged(ST_BAD_ARGUMENT), 1;
  matrix_call m{template_name, name, label, vector, 1, n, width, false};
  m.column_labels = handles_item(KEY_COL_LABELS, handles_out, n);
  return add_matrix(manager, m);
}

}  // namespace qis
