// Parses arbitrary bytes as a stored user format: every range read is
// handed out as a row; a stream that is short or carries counts past its
// end must give a status, never a read outside the content or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "host/status.h"
#include "output/format_stream.h"

namespace {

status_t check_row(void* context, qis::format_control_row* row) {
  auto* rows = static_cast<std::size_t*>(context);
  ++*rows;
  // Every character field keeps its width: touching each byte lets the
  // sanitizer see a row that was written past.
  volatile char sum = 0;
  const char* bytes = reinterpret_cast<const char*>(row);
  for (std::size_t i = 0; i < sizeof *row; ++i) sum = static_cast<char>(sum + bytes[i]);
  (void)sum;
  return ST_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy so that a read one byte past the content is caught.
  std::vector<std::uint8_t> content(data, data + size);
  qis::format_control_row row{};
  std::size_t rows = 0;
  status_t st = qis::parse_format_stream(std::span<const std::uint8_t>(content.data(), content.size()), &row,
                                         &check_row, &rows);
  // Every range takes at least 36 bytes of content.
  if (rows * 36 > size) std::abort();
  if (st != ST_OK && st != ST_FAIL) std::abort();
  return 0;
}
