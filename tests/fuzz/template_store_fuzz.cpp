// Reads arbitrary bytes as the stored parts of a template store that are
// read before any object exists: a directory's extension and the object
// reference of "_type_". Either gets an answer; none may crash or read past
// its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "templates/template_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<std::uint8_t> bytes(data, data + size);
  const auto length = static_cast<std::uint32_t>(bytes.size());
  const qis::directory_extension_view v = qis::read_directory_extension(bytes.data(), length, 3);
  if (v.has_check != (length >= 4)) std::abort();
  if (!v.extended && v.kind != 3) std::abort();
  qis::names_template_family(bytes.data(), length);
  return 0;
}
