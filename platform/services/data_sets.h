// Data sets of the stand-in host (tables 203 and 205), read from CSV text
// files of any size: held in memory or streamed from the file (see
// data_set_rows).
//
// The first row names the variables; each name may carry a description:
//   NAME            type and length inferred from the values
//   NAME:$12        character, 12 bytes
//   NAME:$          character, as long as the longest value
//   NAME:8          numeric (an 8-byte double; no other numeric length)
//   NAME:8:DATE9.   numeric with a format ("NAME::DATE9." leaves the type
//                   to inference; a "$" format makes it character)
// An inferred variable is numeric when every value reads as a number or a
// missing value (".", "._", ".A" to ".Z", or an empty field), or through
// the informat of its format, and character otherwise, as long as its
// longest value (at least 1). Fields are separated by commas; a field in
// double quotes may hold commas, line ends and doubled quotes. Rows end
// with LF or CR LF.
//
// Observation buffer: the numeric variables first, 8 bytes each in column
// order, then the character variables blank-padded, in column order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/data_sets.h"
#include "host/open_data_sets.h"
#include "host/where_stack.h"

namespace platform {

class host;

struct data_set_variable {
  std::string name;    // as written in the header
  std::int32_t type;   // VARIABLE_NUMERIC or VARIABLE_CHARACTER
  std::int32_t length;
  std::int32_t offset;
  std::string format;  // e.g. "DATE9.", empty when none
};

// Limits that keep a hostile file from taking the host's memory: text read
// from memory, variables, a field. A data set held in memory holds at most
// 256 MiB of observations; one streamed from its file has no bound but the
// number of observations.
constexpr std::size_t DATA_SET_MAX_FILE = 64u << 20;
constexpr std::size_t DATA_SET_MAX_VARIABLES = 1000;
constexpr std::size_t DATA_SET_MAX_FIELD = 32767;

// How a data set opened from a file keeps its observations. Held: every
// observation decoded into memory, for readers that go back and forth
// (sorts, BY groups). Streamed: the file stays open and its rows are
// decoded a bounded block at a time as they are read, for readers that
// pass over the data once; reading out of order works but parses again
// from the nearest of the marks kept every few hundred rows.
enum class data_set_rows { held, streamed };

class data_set {
 public:
  // Reads a data set from CSV text (path: from a file), which is scanned
  // once, in bounded blocks, and checked whole before the open answers.
  // The data set is registered with the host (xvfind finds it) until it
  // is destroyed.
  static status_t read(host& h, std::string_view text, std::unique_ptr<data_set>& out);
  static status_t open(host& h, const std::string& path, std::unique_ptr<data_set>& out,
                       data_set_rows rows = data_set_rows::held);
  ~data_set();

  open_data_set& record() { return file_.data; }
  // The open-file record (its data set first), with the WHERE stack fields.
  open_file& file() { return file_; }
  const std::vector<data_set_variable>& variables() const { return variables_; }
  std::int32_t observations() const { return file_.data.observation_count; }
  std::size_t observation_length() const { return buffer_.size(); }

  // Copies observation number (0-based) into the observation buffer.
  status_t read_observation(std::int32_t number);
  // Decodes observations first to first + count - 1 into out, observation
  // length bytes each, without touching the observation buffer: several
  // threads may call it at once, each taking its own block of rows.
  status_t read_observations(std::int32_t first, std::int32_t count, std::uint8_t* out) const;
  // The value of variable index (0-based) in the buffer, as shown: through
  // its format, else BEST12. for a numeric and the text for a character one.
  std::string shown(std::size_t index) const;

 private:
  struct reader;
  explicit data_set(host& h);
  static status_t build(host& h, std::unique_ptr<reader> r, bool hold, std::unique_ptr<data_set>& out);
  host& host_;
  open_file file_{};
  std::vector<data_set_variable> variables_;
  std::vector<variable_entry> entries_;
  std::vector<std::uint8_t> rows_;  // held: observation_count buffers back to back
  std::vector<std::uint8_t> buffer_;
  std::unique_ptr<reader> reader_;  // streamed: the file and the rows decoded last
};

// The data set registered for a record, or null.
data_set* find_data_set(host& h, const open_data_set* record);
// The data set opened after the one of record (null: the first), in the
// order they were opened, or null after the last.
data_set* next_data_set(host& h, const open_data_set* record);

}  // namespace platform
