// Binding of the cell-value placeholders of dynamic style expressions.
//
// A placeholder leaf is rewritten in place into a data reference: the
// payload of the node is cleared, then kind, length attribute and record
// offset are set, so that evaluation reads the value from the start of the
// record it is given. The rewrite works on the caller's copy of a tree; the
// trees a style keeps are never bound to one cell's value.
#include "templates/dynamic_styles.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "host/status.h"
#include "host/supervisor.h"

namespace qis {

namespace {

constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t NOT_A_PLACEHOLDER = 32;
constexpr std::int32_t REFERENCE_TEXT = 5;
constexpr std::int32_t REFERENCE_DOUBLE = 4;

bool same_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool is_placeholder(std::string_view name) {
  return same_blind(name, "_V_") || same_blind(name, "_VAL_") || same_blind(name, "_VALUE_");
}

}  // namespace

status_t resolve_tree(void*, where_node* node, void*, std::int32_t, const char*, std::int32_t length_attribute) {
  if (node == nullptr || node->type != WN_NAME || node->name.name_length <= 0) return ST_OK;
  // The stored length may exceed the name's room in a damaged tree: no name
  // that long is a placeholder, and only the room is ever read.
  const std::size_t length = static_cast<std::size_t>(node->name.name_length);
  const std::string_view name(node->name.name, std::min<std::size_t>(length, WHERE_NAME_ROOM));
  node->name.variable_number = CELL_VALUE_VARIABLE;
  if (length > WHERE_NAME_ROOM || !is_placeholder(name)) {
    host::xpmlog(MESSAGE_SET, NOT_A_PLACEHOLDER, static_cast<std::int32_t>(name.size()), name.data());
    return ST_OK;
  }
  std::memset(reinterpret_cast<char*>(node) + offsetof(where_node, op), 0,
              sizeof(where_node) - offsetof(where_node, op));
  node->type = WN_DREF;
  node->length_attribute = static_cast<std::int16_t>(length_attribute);
  node->dref.kind = length_attribute >= 0 ? REFERENCE_TEXT : REFERENCE_DOUBLE;
  node->dref.offset = 0;
  return ST_OK;
}

status_t resolve_name(where_node* node, void* user) {
  const auto* binding = static_cast<const cell_value_binding*>(user);
  if (binding == nullptr) return ST_OK;
  resolve_tree(binding->style, node, binding->string_manager, 0, nullptr, binding->length_attribute);
  return ST_OK;
}

}  // namespace qis
