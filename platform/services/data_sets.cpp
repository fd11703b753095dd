// Data sets read from CSV text, the observation buffer, and xvfind. The file
// is untrusted: a ragged row, an unterminated quote, an over-long field, a
// bad header or a value a numeric variable cannot hold gives a status.
#include "platform/services/data_sets.h"
#include "platform/services/regular_files.h"
#include "platform/kernel/kernel_data_access.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "host/data_sets.h"
#include "host/missing.h"
#include "host/open_data_sets.h"
#include "host/where_stack.h"
#include "platform/supervisor/formats.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/services/where_stack.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

struct data_set_state {
  std::mutex lock;
  std::map<const open_data_set*, data_set*> open;
  std::vector<data_set*> order;  // as opened
};

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (kiv::upper_ascii(a[i]) != kiv::upper_ascii(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// Bytes a CSV cursor reads from its source at a time.
constexpr std::size_t CURSOR_BYTES = 64 * 1024;

// Where a data set's CSV comes from: the file, read with pread so that
// threads may each read their own rows, or text in memory.
struct csv_source {
  int fd = -1;
  std::string_view text;  // when fd < 0

  // Up to n bytes at offset `at`; -1 when the file cannot be read.
  long read(std::uint64_t at, char* out, std::size_t n) const {
    if (fd < 0) {
      if (at >= text.size()) return 0;
      const std::size_t k = std::min<std::size_t>(n, text.size() - static_cast<std::size_t>(at));
      std::memcpy(out, text.data() + at, k);
      return static_cast<long>(k);
    }
    for (;;) {
      const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  }
};

// A row of fields as a cursor reads it. The field strings are kept from
// row to row (their room is reused); only the first `count` hold this row.
// At most `room` fields are kept: the rest of an over-long row is only
// counted, so a hostile row of a million commas takes no memory.
struct csv_row {
  std::vector<std::string> fields;
  std::size_t count = 0;
  std::size_t line = 0;  // the line the row starts on (from 1)
  std::size_t room = DATA_SET_MAX_VARIABLES + 1;
  std::string overflow;

  std::string& start(std::size_t i) {
    std::string* f = &overflow;
    if (i < room) {
      if (i == fields.size()) fields.emplace_back();
      f = &fields[i];
    }
    f->clear();
    return *f;
  }
};

// Reads CSV rows from a byte offset through a bounded buffer. Rows follow
// one grammar: fields separated by commas; a field that starts with a
// double quote runs to the closing quote, may hold commas, line ends and
// doubled quotes, and must be followed by a comma, a line end or the end;
// rows end with LF, CR LF or CR; a line with nothing on it is no row.
class csv_cursor {
 public:
  csv_cursor(const csv_source& source, std::uint64_t offset, std::size_t line)
      : source_(source), buffer_(CURSOR_BYTES), base_(offset), line_(line) {}

  // The next row into r: 1, or 0 at the end, or a failure status with
  // *failed_line the line at fault and *failed_field the field's number
  // in its row (from 1).
  status_t next(csv_row& r, std::size_t* failed_line, std::size_t* failed_field) {
    r.count = 0;
    r.line = line_;
    std::string* field = &r.start(0);
    bool row_open = false;
    auto fail = [&](status_t code, std::size_t at) {
      *failed_line = at;
      *failed_field = r.count + 1;
      return code;
    };
    for (;;) {
      int c = get();
      if (c < 0) {
        if (unreadable_) return fail(DS_CANNOT_OPEN, line_);
        if (!row_open && field->empty()) return 0;
        ++r.count;
        return 1;
      }
      if (c == '"' && field->empty()) {
        const std::size_t quote_line = line_;
        for (;;) {
          int d = get();
          if (d < 0) return fail(unreadable_ ? DS_CANNOT_OPEN : DS_UNTERMINATED_QUOTE, quote_line);
          if (d == '\n') ++line_;
          if (d == '"') {
            if (peek() != '"') break;
            get();
          }
          field->push_back(static_cast<char>(d));
          if (field->size() > DATA_SET_MAX_FIELD) return fail(DS_FIELD_TOO_LONG, line_);
        }
        const int e = peek();
        if (e >= 0 && e != ',' && e != '\n' && e != '\r') return fail(DS_BAD_VALUE, line_);
        row_open = true;
        continue;
      }
      if (c == ',') {
        field = &r.start(++r.count);
        row_open = true;
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (c == '\r' && peek() == '\n') get();
        ++line_;
        if (row_open || !field->empty()) {
          ++r.count;
          return 1;
        }
        r.line = line_;  // a blank line: the row starts on the next
        continue;
      }
      // The plain run up to the next comma, quote or line end, at once.
      const char* from = buffer_.data() + pos_ - 1;
      const char* stop = from + 1;
      const char* end = buffer_.data() + end_;
      while (stop < end && *stop != ',' && *stop != '\n' && *stop != '\r' && *stop != '"') ++stop;
      field->append(from, static_cast<std::size_t>(stop - from));
      pos_ += static_cast<std::size_t>(stop - from) - 1;
      row_open = true;
      if (field->size() > DATA_SET_MAX_FIELD) return fail(DS_FIELD_TOO_LONG, line_);
    }
  }

  // The offset of the next byte not yet taken, and its line.
  std::uint64_t offset() const { return base_ + pos_; }
  std::size_t line() const { return line_; }

 private:
  bool fill() {
    if (pos_ < end_) return true;
    if (unreadable_ || ended_) return false;
    base_ += end_;
    pos_ = end_ = 0;
    const long got = source_.read(base_, buffer_.data(), buffer_.size());
    if (got < 0) unreadable_ = true;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    end_ = static_cast<std::size_t>(got);
    return true;
  }
  int get() { return fill() ? static_cast<unsigned char>(buffer_[pos_++]) : -1; }
  int peek() { return fill() ? static_cast<unsigned char>(buffer_[pos_]) : -1; }

  const csv_source& source_;
  std::vector<char> buffer_;
  std::uint64_t base_;  // offset of buffer_[0]
  std::size_t pos_ = 0, end_ = 0;
  std::size_t line_;
  bool unreadable_ = false, ended_ = false;
};

bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 32 || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n)
    if (!((kiv::upper_ascii(c) >= 'A' && kiv::upper_ascii(c) <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// NAME[:TYPE[:FORMAT]]; type 0 and length 0 when left to inference.
status_t parse_header(std::string_view column, data_set_variable& v) {
  column = trim(column);
  std::size_t colon = column.find(':');
  v.name = std::string(column.substr(0, colon));
  v.type = 0;
  v.length = 0;
  if (!valid_name(v.name)) return DS_BAD_HEADER;
  if (colon == std::string_view::npos) return 0;
  std::string_view rest = column.substr(colon + 1);
  std::size_t second = rest.find(':');
  std::string_view type = rest.substr(0, second);
  if (second != std::string_view::npos) {
    v.format = std::string(rest.substr(second + 1));
    std::string name;
    std::int32_t w, d;
    if (parse_format_spec(v.format, name, w, d) != 0) return DS_BAD_HEADER;
    if (type.empty()) type = name[0] == '$' ? "$" : "";
  }
  if (type.empty()) return 0;
  if (type[0] == '$') {
    v.type = VARIABLE_CHARACTER;
    if (type.size() == 1) return 0;
    long n = 0;
    for (char c : type.substr(1)) {
      if (c < '0' || c > '9' || n > 32767) return DS_BAD_HEADER;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 32767) return DS_BAD_HEADER;
    v.length = static_cast<std::int32_t>(n);
    return 0;
  }
  if (type != "8") return DS_BAD_HEADER;
  v.type = VARIABLE_NUMERIC;
  v.length = 8;
  return 0;
}

// Reads a numeric field: a number, a missing value, or through the
// informat of the variable's format.
// A plain decimal (an optional minus, digits, an optional point and
// digits), the form nearly every numeric field has: read straight to the
// nearest double, which is what the F informat reads it as.
bool read_plain_decimal(std::string_view t, double& out) {
  std::size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0, digits = 0, points = 0;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k] >= '0' && t[k] <= '9') ++digits;
    else if (t[k] == '.' && points == 0) ++points;
    else return false;
  }
  if (digits == 0) return false;
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), out);
  return error == std::errc() && end == t.data() + t.size();
}

bool read_numeric(std::string_view field, const std::string& format, double& out) {
  std::string_view t = trim(field);
  if (t.size() <= 32 && read_plain_decimal(t, out)) return true;
  if (t.size() <= 32 && input_number(t, "F32.", out) == 0) return true;
  if (format.empty() || t.empty()) return false;
  std::string name;
  std::int32_t w, d;
  if (parse_format_spec(format, name, w, d) != 0 || name == "F" || name == "BEST") return false;
  std::size_t width = t.size() < 13 ? 13 : t.size();
  return input_number(t, name + std::to_string(width) + ".", out) == 0;
}

status_t xvfind_impl(open_data_set* record, const char* name, std::int32_t name_length, std::int32_t* number,
                     variable_information* information) {
  if (record == nullptr || name == nullptr || name_length <= 0 || number == nullptr || information == nullptr)
    return DS_UNKNOWN_VARIABLE;
  data_set* ds = find_data_set(host::current(), record);
  if (ds == nullptr) return ST_NOT_FOUND;
  std::string_view wanted(name, static_cast<std::size_t>(name_length));
  while (!wanted.empty() && wanted.back() == ' ') wanted.remove_suffix(1);
  const auto& vars = ds->variables();
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (!same_name(vars[i].name, wanted)) continue;
    *number = static_cast<std::int32_t>(i + 1);
    information->offset = vars[i].offset;
    information->length = static_cast<std::int16_t>(vars[i].length);
    information->type = static_cast<std::uint8_t>(vars[i].type);
    return 0;
  }
  return DS_UNKNOWN_VARIABLE;
}

status_t cannot_filter(void*, open_file*, where_node*) { return ST_APPLY_CANNOT_FILTER; }

installer install_data_sets([](host& h) { h.set<::host::xvfind_slot>(&xvfind_impl); });

leak_check open_data_sets([](host& h, std::vector<std::string>& out) {
  auto& s = h.area<data_set_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.open.empty()) out.push_back(std::to_string(s.open.size()) + " data set(s) still open");
});

// A failure to read a data set, with the substitution values of its report:
// the line at fault first.
status_t refuse(host& h, status_t code, std::size_t line, std::vector<std::string> more = {}) {
  more.insert(more.begin(), std::to_string(line));
  prepare_substitutions(h, std::move(more));
  return code;
}

// A data set's rows are found again from marks: where every MARK_ROWS-th
// observation's row starts (its offset and line), taken while the file is
// scanned. A read out of order parses from the mark before it.
constexpr std::size_t MARK_ROWS = 256;
// Bytes of observations a streamed data set decodes at a time.
constexpr std::size_t BLOCK_BYTES = 256 * 1024;
constexpr std::size_t HELD_BYTES = 256u << 20;

struct row_mark {
  std::uint64_t offset;
  std::size_t line;
};

// The first failure of one kind met while a data set is scanned.
struct pending_failure {
  status_t code = 0;
  std::size_t line = 0;
  std::vector<std::string> more;
  void note(status_t c, std::size_t l, std::vector<std::string> m) {
    if (code != 0) return;
    code = c;
    line = l;
    more = std::move(m);
  }
};

// Decodes one row into an observation buffer of `width` bytes. The scan has
// checked every row already; a file changed since gets a status.
status_t decode_row(const std::vector<data_set_variable>& vars, const csv_row& row, std::uint8_t* out,
                    std::size_t width) {
  if (row.count != vars.size()) return DS_RAGGED_ROW;
  std::memset(out, ' ', width);
  for (std::size_t c = 0; c < vars.size(); ++c) {
    const data_set_variable& v = vars[c];
    const std::string& field = row.fields[c];
    if (v.type == VARIABLE_NUMERIC) {
      double value;
      if (!read_numeric(field, v.format, value)) return DS_BAD_VALUE;
      std::memcpy(out + v.offset, &value, sizeof value);
    } else {
      if (field.size() > static_cast<std::size_t>(v.length)) return DS_FIELD_TOO_LONG;
      std::memcpy(out + v.offset, field.data(), field.size());
    }
  }
  return 0;
}

}  // namespace

// Where a data set's rows come from and, when it streams them, the rows
// decoded last and the cursor that goes on after them.
struct data_set::reader {
  csv_source source;
  std::vector<row_mark> marks;
  std::size_t block_rows = 1;
  std::vector<std::uint8_t> block;
  std::int32_t block_first = 0, block_count = 0;
  std::unique_ptr<csv_cursor> next;
  std::int32_t next_row = -1;
  csv_row row;
  ~reader() {
    if (source.fd >= 0) ::close(source.fd);
  }

  // A cursor at the start of observation `first`'s row, parsed to from the
  // mark before it; null with the status when the rows are not there.
  std::unique_ptr<csv_cursor> seek(std::int32_t first, std::size_t variables, csv_row& r, status_t& s) const {
    s = DS_NO_OBSERVATION;
    const std::size_t k = static_cast<std::size_t>(first) / MARK_ROWS;
    if (k >= marks.size()) return nullptr;
    auto cursor = std::make_unique<csv_cursor>(source, marks[k].offset, marks[k].line);
    r.room = variables;
    std::size_t failed_line = 0, failed_field = 0;
    for (std::size_t skip = static_cast<std::size_t>(first) % MARK_ROWS; skip > 0; --skip) {
      s = cursor->next(r, &failed_line, &failed_field);
      if (s != 1) {
        if (s == 0) s = DS_CANNOT_OPEN;  // the file has changed since it was scanned
        return nullptr;
      }
    }
    s = 0;
    return cursor;
  }

  // Decodes `count` rows from the cursor into out, `width` bytes each.
  static status_t decode(const std::vector<data_set_variable>& vars, std::size_t width, csv_cursor& cursor,
                         csv_row& r, std::int32_t count, std::uint8_t* out) {
    r.room = vars.size();
    std::size_t failed_line = 0, failed_field = 0;
    for (std::int32_t k = 0; k < count; ++k) {
      status_t s = cursor.next(r, &failed_line, &failed_field);
      if (s == 1) s = decode_row(vars, r, out + static_cast<std::size_t>(k) * width, width);
      else if (s == 0) s = DS_CANNOT_OPEN;
      if (s != 0) return s;
    }
    return 0;
  }
};

// Scans the whole text once, in bounded blocks: the header, the types and
// lengths left to inference, the number of rows and the marks, every row
// checked. Failures are reported as a whole read reports them: the text's
// own (a quote not closed, a field too long) first, then the header's,
// then a row of the wrong length, then a value, each the first in the file.
status_t data_set::build(host& h, std::unique_ptr<reader> r, bool hold, std::unique_ptr<data_set>& out) {
  out.reset();
  std::unique_ptr<data_set> ds(new data_set(h));
  auto& vars = ds->variables_;
  csv_cursor cursor(r->source, 0, 1);
  csv_row& row = r->row;
  std::size_t failed_line = 0, failed_field = 0;
  auto split_failure = [&](status_t code) {
    return refuse(h, code, failed_line, {"field " + std::to_string(failed_field)});
  };
  status_t s = cursor.next(row, &failed_line, &failed_field);
  if (st_failed(s)) return split_failure(s);
  if (s == 0) return refuse(h, DS_BAD_HEADER, 1, {"the file is empty"});
  pending_failure header, ragged, value;
  const std::size_t header_line = row.line;
  if (row.count > DATA_SET_MAX_VARIABLES) {
    header.note(DS_TOO_LARGE, header_line, {});
  } else {
    for (std::size_t c = 0; c < row.count && header.code == 0; ++c) {
      const std::string& column = row.fields[c];
      data_set_variable v;
      s = parse_header(column, v);
      for (const auto& other : vars)
        if (s == 0 && same_name(other.name, v.name)) s = DS_BAD_HEADER;
      if (s != 0) header.note(s, header_line, {column});
      vars.push_back(std::move(v));
    }
  }
  if (header.code != 0) vars.clear();
  const std::size_t n = vars.size();
  std::vector<char> numeric(n, 1);
  std::vector<std::size_t> longest(n, 1);
  row.room = n;
  std::size_t count = 0, last_line = header_line;
  for (;;) {
    const row_mark here{cursor.offset(), cursor.line()};
    s = cursor.next(row, &failed_line, &failed_field);
    if (st_failed(s)) return split_failure(s);
    if (s == 0) break;
    if (count % MARK_ROWS == 0) r->marks.push_back(here);
    ++count;
    last_line = row.line;
    if (header.code != 0 || ragged.code != 0) continue;
    if (row.count != n) {
      ragged.note(DS_RAGGED_ROW, row.line, {std::to_string(row.count), std::to_string(n)});
      continue;
    }
    for (std::size_t c = 0; c < n; ++c) {
      const data_set_variable& v = vars[c];
      const std::string& field = row.fields[c];
      double ignored;
      if (v.type == VARIABLE_NUMERIC) {
        if (value.code == 0 && !read_numeric(field, v.format, ignored))
          value.note(DS_BAD_VALUE, row.line, {v.name, field});
      } else if (v.type == VARIABLE_CHARACTER && v.length > 0) {
        if (field.size() > static_cast<std::size_t>(v.length))
          value.note(DS_FIELD_TOO_LONG, row.line, {"variable " + v.name});
      } else {
        if (v.type == 0 && numeric[c] != 0 && !read_numeric(field, v.format, ignored)) numeric[c] = 0;
        longest[c] = std::max(longest[c], field.size());
      }
    }
  }
  if (header.code != 0) return refuse(h, header.code, header.line, header.more);
  if (count > 0x7fffffff) return refuse(h, DS_TOO_LARGE, last_line);
  if (ragged.code != 0) return refuse(h, ragged.code, ragged.line, ragged.more);
  for (std::size_t c = 0; c < n; ++c) {
    auto& v = vars[c];
    if (v.type == 0) v.type = numeric[c] != 0 ? VARIABLE_NUMERIC : VARIABLE_CHARACTER;
    if (v.type == VARIABLE_NUMERIC) v.length = 8;
    else if (v.length == 0) v.length = static_cast<std::int32_t>(longest[c]);
  }
  // Layout: numerics first, then character variables.
  std::int64_t offset = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (auto& v : vars)
      if ((v.type == VARIABLE_NUMERIC) == (pass == 0)) {
        v.offset = static_cast<std::int32_t>(offset);
        offset += v.length;
      }
  if (offset > 0x7fffffff ||
      (hold && static_cast<double>(offset) * static_cast<double>(count) > static_cast<double>(HELD_BYTES)))
    return refuse(h, DS_TOO_LARGE, last_line);
  if (value.code != 0) return refuse(h, value.code, value.line, value.more);
  const std::size_t width = static_cast<std::size_t>(offset);
  if (hold && count > 0) {
    // A second pass decodes every row into memory.
    ds->rows_.resize(width * count);
    csv_cursor again(r->source, r->marks[0].offset, r->marks[0].line);
    for (std::size_t k = 0; k < count; ++k) {
      s = again.next(row, &failed_line, &failed_field);
      if (s == 1) s = decode_row(vars, row, ds->rows_.data() + k * width, width);
      else if (s == 0) s = DS_CANNOT_OPEN;  // the file has changed since it was scanned
      if (s != 0) return refuse(h, s, row.line);
    }
  }
  for (const auto& v : vars) ds->entries_.push_back(variable_entry{v.offset, v.length, v.type});
  ds->buffer_.assign(width, ' ');
  open_data_set& rec = ds->file_.data;
  rec.owner = nullptr;
  rec.variable_count = static_cast<std::int32_t>(vars.size());
  rec.variables = ds->entries_.data();
  rec.observation = ds->buffer_.data();
  rec.observation_length = static_cast<std::int32_t>(width);
  rec.observation_count = static_cast<std::int32_t>(count);
  rec.current = -1;
  // Reading starts again from before the first observation when the file's
  // WHERE clause changes; the stand-in's files do not filter by themselves.
  ds->file_.saved_start = -1;
  ds->file_.apply = &cannot_filter;
  if (!hold) {
    r->block_rows = std::max<std::size_t>(1, std::min<std::size_t>(4096, BLOCK_BYTES / std::max<std::size_t>(1, width)));
    ds->reader_ = std::move(r);
  }
  auto& state = h.area<data_set_state>();
  {
    std::lock_guard<std::mutex> g(state.lock);
    state.open[&ds->file_.data] = ds.get();
    state.order.push_back(ds.get());
  }
  out = std::move(ds);
  return 0;
}

status_t data_set::read(host& h, std::string_view text, std::unique_ptr<data_set>& out) {
  out.reset();
  if (text.size() > DATA_SET_MAX_FILE) return refuse(h, DS_TOO_LARGE, 1);
  auto r = std::make_unique<reader>();
  r->source.text = text;
  return build(h, std::move(r), true, out);
}

status_t data_set::open(host& h, const std::string& path, std::unique_ptr<data_set>& out, data_set_rows rows) {
  out.reset();
  // Only a regular file: a FIFO or a device would hang the read or never end.
  file_refusal why = file_refusal::none;
  const int fd = open_regular_file(path, why);
  if (fd < 0) return DS_CANNOT_OPEN;
  auto r = std::make_unique<reader>();
  r->source.fd = fd;
  return build(h, std::move(r), rows == data_set_rows::held, out);
}

data_set::data_set(host& h) : host_(h) {}

data_set::~data_set() {
  auto& state = host_.area<data_set_state>();
  std::lock_guard<std::mutex> g(state.lock);
  state.open.erase(&file_.data);
  state.order.erase(std::remove(state.order.begin(), state.order.end(), this), state.order.end());
}

status_t data_set::read_observations(std::int32_t first, std::int32_t count, std::uint8_t* out) const {
  if (first < 0 || count < 0 || count > file_.data.observation_count - first) return DS_NO_OBSERVATION;
  const std::size_t width = buffer_.size();
  if (reader_ == nullptr) {
    if (count > 0 && width > 0)
      std::memcpy(out, rows_.data() + static_cast<std::size_t>(first) * width, static_cast<std::size_t>(count) * width);
    return 0;
  }
  if (count == 0) return 0;
  csv_row row;
  status_t s = 0;
  std::unique_ptr<csv_cursor> cursor = reader_->seek(first, variables_.size(), row, s);
  return cursor == nullptr ? s : reader::decode(variables_, width, *cursor, row, count, out);
}

status_t data_set::read_observation(std::int32_t number) {
  if (number < 0 || number >= file_.data.observation_count) return DS_NO_OBSERVATION;
  std::size_t width = buffer_.size();
  if (reader_ == nullptr) {
    if (width > 0) std::memcpy(buffer_.data(), rows_.data() + static_cast<std::size_t>(number) * width, width);
    file_.data.current = number;
    return 0;
  }
  reader& r = *reader_;
  if (number < r.block_first || number >= r.block_first + r.block_count) {
    // Read in order, the rows go on from where the last block ended.
    // Ahead within the same marked stretch, the cursor skips on to the row
    // (parsing, not decoding); elsewhere it starts again from a mark.
    if (r.next != nullptr && r.next_row >= 0 && r.next_row <= number &&
        static_cast<std::size_t>(number) / MARK_ROWS == static_cast<std::size_t>(r.next_row) / MARK_ROWS) {
      std::size_t failed_line = 0, failed_field = 0;
      r.row.room = variables_.size();
      for (; r.next_row < number; ++r.next_row) {
        status_t s = r.next->next(r.row, &failed_line, &failed_field);
        if (s != 1) {
          r.next.reset();
          return s == 0 ? DS_CANNOT_OPEN : s;
        }
      }
    }
    if (r.next == nullptr || r.next_row != number) {
      r.next_row = -1;
      status_t s = 0;
      r.next = r.seek(number, variables_.size(), r.row, s);
      if (r.next == nullptr) return s;
    }
    const std::int32_t n = static_cast<std::int32_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(r.block_rows), file_.data.observation_count - number));
    r.block.resize(static_cast<std::size_t>(n) * width);
    r.block_count = 0;
    status_t s = reader::decode(variables_, width, *r.next, r.row, n, r.block.data());
    if (s != 0) {
      r.next.reset();
      return s;
    }
    r.block_first = number;
    r.block_count = n;
    r.next_row = number + n;
  }
  if (width > 0)
    std::memcpy(buffer_.data(), r.block.data() + static_cast<std::size_t>(number - r.block_first) * width, width);
  file_.data.current = number;
  return 0;
}

std::string data_set::shown(std::size_t index) const {
  if (index >= variables_.size()) return {};
  const auto& v = variables_[index];
  const std::uint8_t* at = buffer_.data() + v.offset;
  if (v.type == VARIABLE_CHARACTER) return std::string(reinterpret_cast<const char*>(at), static_cast<std::size_t>(v.length));
  double value;
  std::memcpy(&value, at, sizeof value);
  // Missing values are shown as they are written in a data set file, so that
  // what is shown reads back the same.
  if (missing::is_missing(value)) {
    char letter = missing::letter(value);
    return letter == '.' ? std::string(".") : std::string(".") + letter;
  }
  std::string out;
  if (!v.format.empty() && put_number(value, v.format, out) == 0) return out;
  put_number(value, "BEST12.", out);
  return out;
}

data_set* next_data_set(host& h, const open_data_set* record) {
  auto& state = h.area<data_set_state>();
  std::lock_guard<std::mutex> g(state.lock);
  std::size_t i = 0;
  if (record != nullptr) {
    while (i < state.order.size() && &state.order[i]->record() != record) ++i;
    ++i;
  }
  return i < state.order.size() ? state.order[i] : nullptr;
}

data_set* find_data_set(host& h, const open_data_set* record) {
  auto& state = h.area<data_set_state>();
  std::lock_guard<std::mutex> g(state.lock);
  auto it = state.open.find(record);
  return it == state.open.end() ? nullptr : it->second;
}

// The stand-in's open-file services for the per-file WHERE stack. The open
// files are the data sets the host has open, in the order they were opened.
namespace {

where_stack_state& state() { return host::current().area<where_stack_state>(); }

open_file* yofnxt_impl(open_file* previous) {
  data_set* ds = next_data_set(host::current(), previous != nullptr ? &previous->data : nullptr);
  return ds != nullptr ? &ds->file() : nullptr;
}

status_t yyorc_impl(open_file* file, status_t status) {
  if (file != nullptr) file->recorded_status = status;
  state().recorded.push_back(status);
  state().statement_words.push_back(file != nullptr ? file->statement_word : 0);
  return status;
}

status_t yowedit_impl(open_file*) {
  ++state().edits;
  return 0;
}

status_t yohopen_impl(open_file* file) {
  if (file == nullptr) return ST_BAD_ITEM;
  file->side_data_set = 1;
  return 0;
}

status_t yohterm_impl(open_file* file) {
  if (file == nullptr) return ST_BAD_ITEM;
  file->side_data_set = 0;
  return 0;
}

status_t yopnt_impl(reposition_request* request) {
  if (request == nullptr || request->file == nullptr) return ST_BAD_ITEM;
  ++state().repositions;
  return 0;
}

std::uint32_t yoaudit_impl() { return state().audit_settings; }

status_t yoarm_impl(open_file*, std::uint32_t, std::int32_t, std::int32_t) {
  ++state().monitor_events;
  return 0;
}

installer install_where_stack([](host& h) {
  h.set<::host::yofnxt_slot>(&yofnxt_impl);
  h.set<::host::yyorc_slot>(&yyorc_impl);
  h.set<::host::yowedit_slot>(&yowedit_impl);
  h.set<::host::yohopen_slot>(&yohopen_impl);
  h.set<::host::yohterm_slot>(&yohterm_impl);
  h.set<::host::yopnt_slot>(&yopnt_impl);
  h.set<::host::yoaudit_slot>(&yoaudit_impl);
  h.set<::host::yoarm_slot>(&yoarm_impl);
});

}  // namespace

namespace {

status_t yyoopen_impl(std::uint8_t* request, void** handle) {
  return open_for_reading(host::current(), request, handle);
}

installer install_output_data_sets([](host& h) {
  h.set<::host::yyoopen_slot>(&yyoopen_impl);
  h.set<::host::xoopen_slot>(&open_output_data_set);
  h.set<::host::xoclose_slot>(&close_output_data_set);
});

}  // namespace

}  // namespace platform
