// Data sets read from CSV text, the observation buffer, and xvfind. The file
// is untrusted: a ragged row, an unterminated quote, an over-long field, a
// bad header or a value a numeric variable cannot hold gives a status.
#include "platform/services/data_sets.h"
#include "platform/services/regular_files.h"
#include "platform/kernel/kernel_data_access.h"

#include <algorithm>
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

// Splits CSV text into rows of fields; lines[r] is the line row r starts
// on (from 1). On a failure, *failed_line is the line at fault and
// *failed_field the field's number in its row (from 1).
status_t split_csv(std::string_view text, std::vector<std::vector<std::string>>& rows,
                   std::vector<std::size_t>& lines, std::size_t* failed_line, std::size_t* failed_field) {
  std::vector<std::string> row;
  std::string field;
  std::size_t i = 0, n = text.size();
  bool row_open = false;
  std::size_t line = 1, row_line = 1;
  auto fail = [&](status_t code, std::size_t at) {
    *failed_line = at;
    *failed_field = row.size() + 1;
    return code;
  };
  while (i < n) {
    char c = text[i];
    if (c == '"' && field.empty()) {
      const std::size_t quote_line = line;
      ++i;
      for (;;) {
        if (i >= n) return fail(DS_UNTERMINATED_QUOTE, quote_line);
        if (text[i] == '\n') ++line;
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(text[i++]);
        if (field.size() > DATA_SET_MAX_FIELD) return fail(DS_FIELD_TOO_LONG, line);
      }
      if (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') return fail(DS_BAD_VALUE, line);
      row_open = true;
      continue;
    }
    if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      row_open = true;
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      ++i;
      if (row_open || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
        lines.push_back(row_line);
      }
      ++line;
      row_line = line;
      row.clear();
      field.clear();
      row_open = false;
      continue;
    }
    field.push_back(c);
    row_open = true;
    if (field.size() > DATA_SET_MAX_FIELD) return fail(DS_FIELD_TOO_LONG, line);
    ++i;
  }
  if (row_open || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
    lines.push_back(row_line);
  }
  return 0;
}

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
bool read_numeric(std::string_view field, const std::string& format, double& out) {
  std::string_view t = trim(field);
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

}  // namespace

status_t data_set::read(host& h, std::string_view text, std::unique_ptr<data_set>& out) {
  out.reset();
  if (text.size() > DATA_SET_MAX_FILE) return refuse(h, DS_TOO_LARGE, 1);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::size_t> lines;
  std::size_t failed_line = 0, failed_field = 0;
  status_t s = split_csv(text, rows, lines, &failed_line, &failed_field);
  if (s != 0) return refuse(h, s, failed_line, {"field " + std::to_string(failed_field)});
  if (rows.empty()) return refuse(h, DS_BAD_HEADER, 1, {"the file is empty"});
  const auto& header = rows[0];
  if (header.size() > DATA_SET_MAX_VARIABLES) return refuse(h, DS_TOO_LARGE, lines[0]);
  std::unique_ptr<data_set> ds(new data_set(h));
  auto& vars = ds->variables_;
  for (const auto& column : header) {
    data_set_variable v;
    s = parse_header(column, v);
    if (s != 0) return refuse(h, s, lines[0], {column});
    for (const auto& other : vars)
      if (same_name(other.name, v.name)) return refuse(h, DS_BAD_HEADER, lines[0], {column});
    vars.push_back(std::move(v));
  }
  std::size_t count = rows.size() - 1;
  if (count > 0x7fffffff) return refuse(h, DS_TOO_LARGE, lines.back());
  for (std::size_t r = 1; r < rows.size(); ++r)
    if (rows[r].size() != vars.size())
      return refuse(h, DS_RAGGED_ROW, lines[r], {std::to_string(rows[r].size()), std::to_string(vars.size())});
  // Types and lengths left to inference.
  for (std::size_t c = 0; c < vars.size(); ++c) {
    auto& v = vars[c];
    if (v.type == 0) {
      bool numeric = true;
      double ignored;
      for (std::size_t r = 1; r < rows.size() && numeric; ++r) numeric = read_numeric(rows[r][c], v.format, ignored);
      v.type = numeric ? VARIABLE_NUMERIC : VARIABLE_CHARACTER;
    }
    if (v.type == VARIABLE_NUMERIC) {
      v.length = 8;
    } else if (v.length == 0) {
      std::size_t longest = 1;
      for (std::size_t r = 1; r < rows.size(); ++r) longest = std::max(longest, rows[r][c].size());
      v.length = static_cast<std::int32_t>(longest);
    }
  }
  // Layout: numerics first, then character variables.
  std::int64_t offset = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (auto& v : vars)
      if ((v.type == VARIABLE_NUMERIC) == (pass == 0)) {
        v.offset = static_cast<std::int32_t>(offset);
        offset += v.length;
      }
  if (offset > 0x7fffffff || static_cast<double>(offset) * static_cast<double>(count) > 256.0 * 1024 * 1024)
    return refuse(h, DS_TOO_LARGE, lines.back());
  std::size_t width = static_cast<std::size_t>(offset);
  ds->rows_.assign(width * count, ' ');
  for (std::size_t r = 0; r < count; ++r) {
    std::uint8_t* row = ds->rows_.data() + r * width;
    for (std::size_t c = 0; c < vars.size(); ++c) {
      const auto& v = vars[c];
      const std::string& field = rows[r + 1][c];
      if (v.type == VARIABLE_NUMERIC) {
        double value;
        if (!read_numeric(field, v.format, value)) return refuse(h, DS_BAD_VALUE, lines[r + 1], {v.name, field});
        std::memcpy(row + v.offset, &value, sizeof value);
      } else {
        if (field.size() > static_cast<std::size_t>(v.length))
          return refuse(h, DS_FIELD_TOO_LONG, lines[r + 1], {"variable " + v.name});
        std::memcpy(row + v.offset, field.data(), field.size());
      }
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
  auto& state = h.area<data_set_state>();
  {
    std::lock_guard<std::mutex> g(state.lock);
    state.open[&ds->file_.data] = ds.get();
    state.order.push_back(ds.get());
  }
  out = std::move(ds);
  return 0;
}

status_t data_set::open(host& h, const std::string& path, std::unique_ptr<data_set>& out) {
  out.reset();
  std::string text;
  // Only a regular file: a FIFO or a device would hang the read or never end.
  file_refusal why = read_regular_file(path, DATA_SET_MAX_FILE, text);
  if (why == file_refusal::too_large) return DS_TOO_LARGE;
  if (why != file_refusal::none) return DS_CANNOT_OPEN;
  return read(h, text, out);
}

data_set::~data_set() {
  auto& state = host_.area<data_set_state>();
  std::lock_guard<std::mutex> g(state.lock);
  state.open.erase(&file_.data);
  state.order.erase(std::remove(state.order.begin(), state.order.end(), this), state.order.end());
}

status_t data_set::read_observation(std::int32_t number) {
  if (number < 0 || number >= file_.data.observation_count) return DS_NO_OBSERVATION;
  std::size_t width = buffer_.size();
  if (width > 0) std::memcpy(buffer_.data(), rows_.data() + static_cast<std::size_t>(number) * width, width);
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
