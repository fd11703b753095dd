// The stand-in host's registry: an in-memory tree of keys with text and
// number values, loaded by a test or by kivhost from a small text, and the
// catalogue routines of the registry's users (xpmstr, xpmlogv), the
// encoding-name lookup and the results browser.
//
// Registry text, one line each:
//   [QIS\DESTINATIONS\HTML]      a key (made with its parents); later values go under it
//   Style=Journal               a text value
//   Lines=#42                   a number value
//   ; ...                       a comment
// Blank lines are skipped; names keep their case but are found without it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/registry.h"
#include "host/types.h"

namespace platform {

class host;

struct registry_value {
  std::string name;
  std::int32_t type = REG_TEXT;
  std::string text;         // REG_TEXT
  std::int32_t number = 0;  // REG_NUMBER
};

struct registry_node {
  std::string name;
  registry_node* parent = nullptr;
  std::vector<std::unique_ptr<registry_node>> children;  // in creation order
  std::vector<registry_value> values;                    // in creation order
};

struct registry_state {
  std::mutex lock;
  registry_node root;
  std::set<const registry_key*> open;  // keys opened and not closed
  std::vector<std::string> browsed;    // addresses shown by xubrwsr
};

// Adds the keys and values of a registry text; false (and nothing more is
// read) at the first line that is not understood.
bool load_registry(host& h, const std::string& text);
bool load_registry_file(host& h, const std::string& path);
// A value under a key path, or null.
const registry_value* find_registry_value(host& h, const std::string& path, const std::string& name);

}  // namespace platform
