// Sessions, session areas and named values of the stand-in host (table 30,
// slots 224 to 230). Every task of a host belongs to its one session unless
// a test takes sessions away.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/sessions.h"

namespace platform {

class host;

struct named_value_state {
  std::mutex lock;
  host_session session{};
  task_control_record session_owner{};
  bool sessions_enabled = true;  // false: tasks have no session
  std::map<std::string, std::unique_ptr<task_control_record>> areas;  // by upper-cased name
  std::map<std::pair<const void*, std::string>, std::uint32_t> values;
  std::map<std::pair<const void*, std::string>, std::string> texts;
};

// Sets a named text value (what xytngp reads) on an owner.
void set_named_text(host& h, const task_control_record* owner, const std::string& name, const std::string& text);
// Sets a named 32-bit value (what xytngl reads) on an owner; null: for
// every owner without a value of its own.
void set_named_value(host& h, const task_control_record* owner, const std::string& name, std::uint32_t value);
// The area of that name, or null.
task_control_record* find_area(host& h, const std::string& name);
// The named 32-bit value, or nullptr when absent.
bool named_value(host& h, const task_control_record* owner, const std::string& name, std::uint32_t* out);

}  // namespace platform
