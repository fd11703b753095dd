// The template store kivhost ships (examples/templates.kivstore): the
// templates `kivhost print` uses, made by `kivhost templates FILE` through
// the system's own save path (the template path manager's OM_PERSIST) and
// restored by name by `kivhost print`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/items.h"
#include "host/tables.h"
#include "platform/host.h"

namespace qis {
struct session_control_block;
}

namespace platform {

// The table template of `kivhost print`.
inline constexpr char PRINT_TABLE_TEMPLATE[] = "Print.Table";

// The store kivhost print reads when no --templates is given: the one in the
// sources' examples folder, else examples/templates.kivstore beside the build
// tree of the executable.
std::string default_template_store();

// A template store file as a library reference and member: the file's
// directory is assigned to the library "KIVTMPL". False when the file's
// name is no member name (see store_member).
struct template_store_file {
  std::string libref = "KIVTMPL";
  std::string member;
};
bool open_template_store_file(host& h, const std::string& file, template_store_file& out);

// An entry of kivqis's routine table (null before the module registered it).
template <typename F>
F* qis_routine(host& h, unsigned entry) {
  const registered_table* t = h.table(tables::QIS);
  return t == nullptr || t->table == nullptr ? nullptr : reinterpret_cast<F*>(t->table[entry]);
}

// The session of the output module (null when it has none).
qis::session_control_block* qis_session(host& h);

// The task's string manager.
void* task_string_manager(host& h);

// A text item over t, which must outlive the call the item is given to.
inline argument_item text_item(std::uint16_t key, std::string_view t) {
  return make_text_item(key, t.data(), static_cast<std::uint16_t>(std::min<std::size_t>(t.size(), 0xFFFF)));
}

}  // namespace platform
