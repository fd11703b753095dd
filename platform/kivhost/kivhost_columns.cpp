// The columns of a producing step (see kivhost.h): one value source per
// variable of a data set, a double or a counted text, declared as the
// columns of a data object and filled from each observation.
#include <cstring>
#include <string>

#include "host/ids.h"
#include "host/items.h"
#include "host/open_data_sets.h"
#include "platform/services/data_sets.h"
#include "platform/kivhost/kivhost.h"
#include "platform/objects/object_system.h"

namespace platform {

// Binds the columns once and then refills them for each observation: declare gives the data object
// the address of a field inside each source, and fill rewrites those fields in place. sources_
// must therefore not be resized while the data object uses the columns. Calling fill before
// declare does nothing, as there are no sources yet.
void observation_columns::declare(void* data, const std::function<const void*(const std::string&)>& handle) {
  const auto& vars = ds_.variables();
  sources_.assign(vars.size(), source{});
  for (std::size_t v = 0; v < vars.size(); ++v) {
    const bool numeric = vars[v].type == VARIABLE_NUMERIC;
    // A text column is given the address of unused, the start of the run of fields that holds the
    // length and the text pointer.
    argument_item col[5] = {make_int_item(KEY_TYPE, numeric ? 5 : 20),
                            make_int_item(KEY_LENGTH, numeric ? 8 : vars[v].length),
                            make_address_item(KEY_ADDRESS, ITEM_ADDRESS,
                                              numeric ? static_cast<void*>(&sources_[v].number)
                                                      : static_cast<void*>(&sources_[v].unused)),
                            make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<void*>(handle(vars[v].name))),
                            make_address_item(KEY_FORMAT, ITEM_TEXT_HANDLE, const_cast<void*>(handle(vars[v].format)))};
    // The format is the last item, so a count of 4 leaves it out when the variable has none.
    const std::int32_t n = vars[v].format.empty() ? 4 : 5;
    if (status_t st = send_method(data, OM_NEW_COL, n, col); st_failed(st))
      std::fprintf(stderr, "kivhost: column %s refused: status 0x%08X\n", vars[v].name.c_str(), st);
  }
}

void observation_columns::fill() {
  const auto& vars = ds_.variables();
  // The caller must have read the wanted observation into this buffer first.
  const std::uint8_t* buffer = ds_.record().observation;
  for (std::size_t v = 0; v < vars.size() && v < sources_.size(); ++v) {
    source& src = sources_[v];
    if (vars[v].type == VARIABLE_NUMERIC) {
      std::memcpy(&src.number, buffer + vars[v].offset, sizeof src.number);
    } else {
      src.value.assign(reinterpret_cast<const char*>(buffer + vars[v].offset), static_cast<std::size_t>(vars[v].length));
      while (!src.value.empty() && src.value.back() == ' ') src.value.pop_back();
      // Set again each time because assign may move the string's storage.
      src.text = src.value.data();
      src.length = static_cast<std::uint16_t>(src.value.size());
    }
  }
}

}  // namespace platform
