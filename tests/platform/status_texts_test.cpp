// The stand-in's catalogue gives every status a user may be shown a text
// that says what went wrong, with the values the failing routine prepared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/block_records.h"
#include "host/open_data_sets.h"
#include "host/status.h"
#include "platform/messages.h"
#include "tests/support/host_fixture.h"

namespace {

class status_texts : public host_test {
 protected:
  template <std::size_t N>
  void expect_texts(const status_t (&statuses)[N]) {
    for (status_t st : statuses)
      EXPECT_EQ(platform::status_text(host(), st, {}).rfind("Status 0x", 0), std::string::npos) << std::hex << st;
  }
};

TEST_F(status_texts, statuses_read_with_their_values) {
  struct {
    status_t status;
    std::vector<std::string> values;
    const char* text;
  } cases[] = {
      {host::ST_BAD_PAGE_NUMBER, {}, "A page outside the file was asked for"},
      {0x8001F8AE, {"Item", "\\a\\b"}, "The compressed contents of Item \\a\\b are damaged."},
      {0x8001F8AD, {"Item", "\\a"}, "could not be compressed"},
      {0x8001D022, {"FOO"}, "Variable FOO is not on file."},
      {0x8001D018, {"SUBSTR", "2"}, "Too few arguments for the function SUBSTR (at least 2)."},
      {0x8001F89C, {"Item store STORE.DEMO"}, "Item store STORE.DEMO is not an item store."},
      {host::ST_FILE_IN_USE, {}, "in use by another process"},
      {host::ST_NOT_REGULAR_FILE, {}, "not a regular file"},
      {host::ST_LIBRARY_ABSENT, {"Item store STORE.X"}, "Item store STORE.X cannot be made: the directory"},
      {DS_RAGGED_ROW, {"7", "1", "3"}, "Line 7 has 1 fields, but the header names 3 variables."},
      {0x80122141, {"work.templates"}, "No template store holds work.templates."},
      {0x80122032, {"Base.Freq.OneWay"}, "Template Base.Freq.OneWay was not found."},
      {0x801220A0, {"Table"}, "Table is a stored template, not a directory."},
      // Flag bits above the code do not hide the text.
      {0x8041F8AE, {"Item", "x"}, "The compressed contents of Item x are damaged."},
  };
  for (const auto& c : cases)
    EXPECT_NE(platform::status_text(host(), c.status, c.values).find(c.text), std::string::npos)
        << std::hex << c.status << ": " << platform::status_text(host(), c.status, c.values);
}

// No status the item store, the WHERE module, the block service or the
// data sets answer falls back to a bare number.
TEST_F(status_texts, every_status_of_stores_clauses_files_and_data_sets_has_a_text) {
  const status_t statuses[] = {
      0x80000803, 0x80000805, 0x80003010, 0x80003809, 0x80003811, 0x80003812, 0x80003813, 0x80003815,
      0x80003816, 0x80003817, 0x80003818, 0x8000381A, 0x80003828, 0x80003850, 0x80003851, 0x8001C803,
      0x8001F835, 0x8001F89C, 0x8001F89D, 0x8001F89E, 0x8001F89F, 0x8001F8A0, 0x8001F8A1, 0x8001F8A2,
      0x8001F8A3, 0x8001F8AC, 0x8001F8AD, 0x8001F8AE, 0x8001F8D5, 0x8001F8D7, 0x8001F8D8, 0x8001F8ED,
      0x8001F8EE, 0x8001F8EF, 0x8001F8F2, 0x8001F8F3, 0x8001F8F5, 0x8001F8F6, 0x8001F8F9, 0x8001F8FA,
      0x8001F8FB, 0x8001F8FC, 0x8001F8FD, 0x8001F8FE, 0x0001F8A7, 0x0001F8AF, 0x0001F8F0, 0x8001D001,
      0x8001D002, 0x8001D003, 0x8001D004, 0x8001D005, 0x8001D006, 0x8001D007, 0x8001D008, 0x8001D00C,
      0x8001D00E, 0x8001D014, 0x8001D017, 0x8001D018, 0x8001D019, 0x8001D01A, 0x8001D01B, 0x8001D01C,
      0x8001D01D, 0x8001D01E, 0x8001D01F, 0x8001D020, 0x8001D021, 0x8001D022, 0x8001D023, 0x8001D024,
      0x8001D025, 0x0001D025, 0x8001C80B, 0x8020D001, 0x8020D002, 0x8020D003, 0x8020D004, 0x8020D005,
      0x8020D006, 0x8020D007, 0x8020D008,
  };
  expect_texts(statuses);
}

// Nor does any status of output delivery, its data objects and templates,
// or the host's object system, formats, functions and transcoding.
TEST_F(status_texts, every_status_of_output_delivery_and_the_object_system_has_a_text) {
  const status_t statuses[] = {
      0x8000080B, 0x8000200A, 0x8000200D, 0x80003810, 0x80008001, 0x80008002, 0x80008008, 0x80008015,
      0x8000801E, 0x80008021, 0x80008023, 0x80008026, 0x8000802A, 0x8000802C, 0x8001B008, 0x8001B009,
      0x8001B00A, 0x8001C006, 0x8001C007, 0x8001C008, 0x8001D831, 0x8001F84F, 0x8001F857, 0x80122001,
      0x80122002, 0x80122003, 0x80122004, 0x80122006, 0x80122007, 0x8012200E, 0x80122018, 0x80122019,
      0x80122032, 0x80122033, 0x8012209E, 0x801220A0, 0x801220A1, 0x801220A2, 0x8012213F, 0x80122141,
      0x80122148, 0x80122163, 0x801221C2, 0x801221C3, 0x801222B6, 0x801222B7, 0x801222B8, 0x801222B9,
      0x801222BA, 0x801223D0, 0x801223D1, 0x801223D2, 0x801223D3, 0x801223D5, 0x801223D6, 0x801223E0,
      0x801223E1, 0x8020D101, 0x8020D102, 0x8020D103, 0x8020D201, 0x8020D202, 0x803FE807, 0x803FE808,
      0x803FE809, 0x803FE80A,
  };
  expect_texts(statuses);
}

}  // namespace

// Nor does any status of the record layer, its storage engine and the
// kernel I/O extension, of rzqry's kernel, nor those of the output manager,
// matrices and library listings.
TEST_F(status_texts, every_status_of_the_record_layer_and_the_output_manager_has_a_text) {
  const status_t statuses[] = {
      0x80008020, 0x80122235, 0x801223E8, 0x8001F821, 0x80000801, 0x8001C801, 0x8001F80F, 0x8041F80F,
      0x8001F831, 0x8001F83A, 0x8001F853, 0x8001F860, 0x8001F861, 0x8001F862, 0x8001F863, 0x8001F8CC,
      0x8001F8CE, 0x8001F8D1, 0x8002103C, 0x8041F80B, 0x8041F81A, 0x80421010, 0x80421040, 0x80C1F817,
      0x8041F80D, 0x8041F836, 0x8001F864, 0x8001F865, 0x8042100C, 0x8042100F, 0x80421036, 0x80021042,
      0x80021043, 0x803FC003, 0x803FC004, 0x803FC008, 0x803FC064,
  };
  expect_texts(statuses);
}
