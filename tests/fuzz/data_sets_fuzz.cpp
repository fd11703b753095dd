// libFuzzer target over CSV data sets: the input is read as a data set's
// text from memory and, written to a file, opened held and streamed; the
// observations are read in order, out of order and in blocks. Any input
// gives a status, never a stray access or a hang, and the three readings
// agree on the status and on every observation decoded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/services/data_sets.h"
#include "tests/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_host s;
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = s.directory + "/input.csv";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(text.data(), 1, size, f) != size) std::abort();
  std::fclose(f);
  std::unique_ptr<platform::data_set> memory, held, streamed;
  const status_t a = platform::data_set::read(*s.h, text, memory);
  const status_t b = platform::data_set::open(*s.h, path, held);
  const status_t c = platform::data_set::open(*s.h, path, streamed, platform::data_set_rows::streamed);
  if (a != b || b != c) std::abort();
  if (a != 0) return 0;
  const std::int32_t n = held->observations();
  const std::size_t width = held->observation_length();
  if (streamed->observations() != n || memory->observations() != n || streamed->observation_length() != width)
    std::abort();
  // In order (bounded), then out of order.
  std::vector<std::int32_t> order;
  for (std::int32_t o = 0; o < n && o < 300; ++o) order.push_back(o);
  for (std::int32_t o : {n - 1, 0, n / 2, n - 1, n / 3}) order.push_back(o);
  for (std::int32_t o : order) {
    if (o < 0 || o >= n) continue;  // the out-of-order picks of an empty set
    if (held->read_observation(o) != 0 || streamed->read_observation(o) != 0) std::abort();
    if (width > 0 && std::memcmp(held->record().observation, streamed->record().observation, width) != 0)
      std::abort();
  }
  if (streamed->read_observation(n) == 0 || streamed->read_observation(-1) == 0) std::abort();
  const std::int32_t block = n < 50 ? n : 50;
  std::vector<std::uint8_t> x(width * static_cast<std::size_t>(block)), y(x.size());
  if (held->read_observations(n - block, block, x.data()) != 0 ||
      streamed->read_observations(n - block, block, y.data()) != 0 || x != y)
    std::abort();
  return 0;
}
