// The stand-in's option text (yyrcgef, from the numbered options), debug
// variables (yhedbvn) and catalogue information (wcinfo) for the record
// module, and the texts of its qualification notes (catalogue 66).
#include "platform/storage/record_host_services.h"

#include <cstring>
#include <map>
#include <mutex>

#include "host/record_host_services.h"
#include "host/supervisor_options.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/storage/storage_engine.h"

namespace platform {

namespace {

// Answers the record module's questions about an open through three callbacks that the installer
// puts in a host's slots. Option text is passed on to another slot, while debug variables and the
// catalogue word come from one state area kept per host. The setters at the end write that area
// for the host they are given, but the callbacks read the area of the current host, so a value is
// seen only while its host is current. One mutex guards both values.
struct record_service_state {
  std::mutex lock;
  std::map<std::string, std::int32_t> debug_variables;
  std::uint32_t catalogue_information = 0;
};

record_service_state& state() { return host::current().area<record_service_state>(); }

status_t yyrcgef(std::uint32_t option, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  return host_call<::host::xyrcgef_slot>(option, buffer, capacity, length_out);
}

// The status carries the answer: 1 means found and value written, ST_OK means no such variable and
// value left untouched, so a caller must not read value after ST_OK.
status_t yhedbvn(void*, const char* name, std::int32_t length, std::int32_t* value) {
  if (name == nullptr || length <= 0 || value == nullptr) return ::host::RS_NOT_SUPPORTED;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // The name is taken by its length and needs no terminating zero: "ab=cd" with length 3 looks up
  // "ab=". Using find keeps a question from creating an entry.
  auto it = s.debug_variables.find(std::string(name, static_cast<std::size_t>(length)));
  if (it == s.debug_variables.end()) return ST_OK;
  *value = it->second;
  return 1;
}

status_t wcinfo(void* file, std::int32_t item, std::uint32_t* information) {
  // Item 5 is the one item answered; file is tested for null but never selects the word.
  if (file == nullptr || item != 5 || information == nullptr) return ::host::RS_NOT_SUPPORTED;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  *information = s.catalogue_information;
  return ST_OK;
}

installer install_record_services([](host& h) {
  h.set<::host::yyrcgef_slot>(&yyrcgef);
  h.set<::host::yhedbvn_slot>(&yhedbvn);
  h.set<::host::wcinfo_slot>(&wcinfo);
  auto& m = h.area<message_state>();
  // The message catalogue has its own lock, separate from the one in record_service_state.
  std::lock_guard<std::mutex> g(m.lock);
  m.catalogue[{66, 276}] = "NOTE: The member qualifies for batch append.";
  m.catalogue[{66, 277}] = "NOTE: The member does not qualify for batch append.";
  m.catalogue[{66, 278}] = "NOTE: Many-record transfer was not asked for.";
  m.catalogue[{66, 279}] = "NOTE: The catalogue information of the file does not allow it.";
  m.catalogue[{66, 280}] = "NOTE: The member's records pass through a record transform.";
  m.catalogue[{66, 281}] = "NOTE: A WHERE clause, candidate WHERE plan or index cursor is active.";
  m.catalogue[{66, 282}] = "NOTE: The member qualifies for many-record get.";
  m.catalogue[{66, 283}] = "NOTE: The member does not qualify for many-record get.";
  m.catalogue[{66, 284}] = "NOTE: The member's records can change under a reader.";
  m.catalogue[{66, 285}] = "NOTE: The member qualifies for many-record put.";
  m.catalogue[{66, 286}] = "NOTE: The member does not qualify for many-record put.";
  m.catalogue[{66, 287}] = "NOTE: An audit trail is kept.";
  m.catalogue[{66, 288}] = "NOTE: The member has indexes or integrity constraints and no batch append is in progress.";
  m.catalogue[{66, 273}] = "NOTE: The threaded read does not use the candidate WHERE plan or index cursor.";
  m.catalogue[{66, 289}] = "NOTE: A batch append is in progress and the open checks integrity constraints.";
});

}  // namespace

void set_debug_variable(host& h, const std::string& name, std::int32_t value) {
  auto& s = h.area<record_service_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Setting a name again replaces its value.
  s.debug_variables[name] = value;
}

void clear_debug_variable(host& h, const std::string& name) {
  auto& s = h.area<record_service_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Erasing a name that was never set changes nothing.
  s.debug_variables.erase(name);
}

void set_catalogue_information(host& h, std::uint32_t word) {
  auto& s = h.area<record_service_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.catalogue_information = word;
}

}  // namespace platform
