// Host data sets read observation by observation in the stand-in host
// (host/kernel_data_access.h).
//
// The stand-in host's services for the row path of the data objects: a
// print-output description tests can change, task signals recorded for
// tests to see, print lines built up from several writes, and data sets read
// observation by observation into bound targets (CSV files of
// platform/services/data_sets.h).
#include "platform/kernel/kernel_data_access.h"

#include <cctype>
#include <cstring>
#include <string>

#include "host/data_set_requests.h"
#include "host/host_variables.h"
#include "host/kernel_data_access.h"
#include "host/kernel_messages.h"
#include "host/kernel_tasks.h"
#include "host/open_data_sets.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/storage/block_io.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "runtime/support/bytes.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// Read bindings: (variable number, target, length) per bound variable.
struct binding {
  std::int32_t number;
  std::uint8_t* target;
  std::int32_t length;
};
// One read plan: xvgeti makes it, xvgetd adds a binding per variable, xyvget copies a row into the
// targets, and xvgett frees it. It holds the handle, not the data set, so xvgetd and xyvget look
// the data set up again on each call. The targets belong to the caller and must outlive the last
// xyvget.
struct read_bindings {
  open_data_set* handle;
  std::vector<binding> list;
};

}  // namespace

// Decodes the request (library alias in the first 8 bytes, member length and member name at fixed
// offsets), finds the member's path and opens the CSV file there. The handle given out is the
// address of the data set's record; on a failure after the null checks it is null.
status_t open_for_reading(host& h, const std::uint8_t* request, void** handle_out) {
  if (request == nullptr || handle_out == nullptr) return ST_BAD_ITEM;
  *handle_out = nullptr;
  std::string library = kiv::trimmed(reinterpret_cast<const char*>(request), 8);
  std::uint16_t n = kiv::load_u16(request + ::host::OPEN_REQUEST_MEMBER_LENGTH);
  if (n == 0 || n > ::host::OPEN_REQUEST_MAX_MEMBER) return DS_CANNOT_OPEN;
  std::string member(reinterpret_cast<const char*>(request + ::host::OPEN_REQUEST_MEMBER), n);
  std::uint32_t id = 0;
  if (!library_of_alias(h, library, id)) return DS_CANNOT_OPEN;
  std::string path = member_path(h, id, member);
  // Whatever follows the last dot gives way to csv: "lib/cars.dat" is opened as "lib/cars.csv".
  if (std::size_t dot = path.rfind('.'); dot != std::string::npos) path.resize(dot);
  std::unique_ptr<data_set> ds;
  if (status_t st = data_set::open(h, path + ".csv", ds); st_failed(st)) return st;
  auto& s = h.area<data_rows_state>();
  // Taken before the move below; moving the pointer leaves the data set, and so this address, in
  // place.
  open_data_set* record = &ds->record();
  std::lock_guard<std::mutex> g(s.lock);
  s.open[record] = std::move(ds);
  s.names[record] = {library, member};
  *handle_out = record;
  return ST_OK;
}

status_t close_read(host& h, void* handle) {
  auto& s = h.area<data_rows_state>();
  // Declared before the guard so that it is destroyed after it: the data set closes once the lock
  // is free.
  std::unique_ptr<data_set> gone;
  std::lock_guard<std::mutex> g(s.lock);
  // The handle serves only as a key, so an unknown or already closed one is refused without being
  // read.
  auto at = s.open.find(static_cast<open_data_set*>(handle));
  if (at == s.open.end()) return ST_BAD_ITEM;
  gone = std::move(at->second);
  s.open.erase(at);
  s.names.erase(static_cast<open_data_set*>(handle));
  ++s.closes;
  return ST_OK;
}

bool opened_for_reading(host& h, void* handle) {
  auto& s = h.area<data_rows_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.open.count(static_cast<open_data_set*>(handle)) != 0;
}

namespace {

data_set* open_set(open_data_set* handle) {
  return handle != nullptr ? find_data_set(host::current(), handle) : nullptr;
}

// Two kinds of answer: the observation count as an 8-byte integer, or a text cut to capacity
// without a closing zero, so "CARS" with a capacity of 3 gives "CAR" and length 3. A label is
// answered as an empty text with length 0.
status_t xoinfo_impl(open_data_set* handle, std::int32_t item, char* buffer, std::int32_t capacity,
                     std::int32_t* length_out) {
  data_set* ds = open_set(handle);
  if (ds == nullptr || buffer == nullptr || length_out == nullptr) return ST_BAD_ITEM;
  if (item == ::host::DATA_SET_OBSERVATIONS) {
    if (capacity < 8) return ST_BAD_ITEM;
    const std::int64_t n = ds->observations();
    std::memcpy(buffer, &n, 8);
    *length_out = 8;
    return ST_OK;
  }
  std::string text;
  if (item == ::host::DATA_SET_LIBRARY || item == ::host::DATA_SET_MEMBER) {
    auto& s = host::current().area<data_rows_state>();
    std::lock_guard<std::mutex> g(s.lock);
    const auto& names = s.names[handle];
    text = item == ::host::DATA_SET_LIBRARY ? names.first : names.second;
  } else if (item != ::host::DATA_SET_LABEL) {
    return ST_BAD_ITEM;
  }
  *length_out =
      static_cast<std::int32_t>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity)));
  std::memcpy(buffer, text.data(), static_cast<std::size_t>(*length_out));
  return ST_OK;
}

status_t xffile_impl(open_data_set* handle, std::int32_t use) {
  if (open_set(handle) == nullptr) return ST_BAD_ITEM;
  if (use != ::host::FILE_READ_IN_ORDER) return ST_BAD_ARGUMENT;
  auto& s = host::current().area<data_rows_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto named = s.names.find(handle);
  // Only the member name is looked up, so a name marked out of order counts in every library.
  return named != s.names.end() && s.out_of_order.count(named->second.second) != 0 ? DS_NOT_IN_ORDER : ST_OK;
}

// Hidden variables count too, so a caller going from 1 to this count must expect ST_NOT_FOUND from
// xvname for some numbers.
status_t xvallvr_impl(open_data_set* handle, std::int32_t* count_out) {
  data_set* ds = open_set(handle);
  if (ds == nullptr || count_out == nullptr) return ST_BAD_ITEM;
  *count_out = static_cast<std::int32_t>(ds->variables().size());
  return ST_OK;
}

status_t xvgeti_impl(open_data_set* handle, void** bindings_out) {
  if (open_set(handle) == nullptr || bindings_out == nullptr) return ST_BAD_ITEM;
  *bindings_out = new read_bindings{handle, {}};
  return ST_OK;
}

status_t xvgett_impl(void* bindings) {
  delete static_cast<read_bindings*>(bindings);
  return ST_OK;
}

status_t xvname_impl(open_data_set* handle, std::int32_t number, host_variable_descriptor* out) {
  data_set* ds = open_set(handle);
  if (ds == nullptr || out == nullptr) return ST_BAD_ITEM;
  if (number < 1 || static_cast<std::size_t>(number) > ds->variables().size()) return ST_NOT_FOUND;
  {
    auto& s = host::current().area<data_rows_state>();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.hidden.count(number) != 0) return ST_NOT_FOUND;
  }
  const data_set_variable& v = ds->variables()[static_cast<std::size_t>(number - 1)];
  *out = host_variable_descriptor{};
  // Not copied: the characters belong to the data set's variable, so they are good only while it
  // stays open.
  out->name = v.name.data();
  out->name_length = static_cast<std::int32_t>(v.name.size());
  out->type = static_cast<std::uint8_t>(v.type);
  out->length = v.length;
  return ST_OK;
}

status_t xvgetd_impl(void* bindings, std::int32_t number, void* target, std::int32_t length) {
  auto* b = static_cast<read_bindings*>(bindings);
  data_set* ds = b != nullptr ? open_set(b->handle) : nullptr;
  if (ds == nullptr || target == nullptr || number < 1 ||
      static_cast<std::size_t>(number) > ds->variables().size())
    return ST_BAD_ITEM;
  const data_set_variable& v = ds->variables()[static_cast<std::size_t>(number - 1)];
  // Shorter than the variable is allowed and gives its first bytes; longer is refused, because
  // xyvget would copy bytes beyond the variable.
  if (length < 0 || length > v.length) return ST_BAD_ITEM;
  b->list.push_back({number, static_cast<std::uint8_t*>(target), length});
  return ST_OK;
}

status_t xvgete_impl(void* bindings) { return bindings != nullptr ? ST_OK : ST_BAD_ITEM; }

// The request's count of observations already read doubles as the zero-based number of the next:
// with 3 rows, 0 to 2 are read and 3 gives DS_NO_OBSERVATION. The count is not advanced here; that
// is the caller's part.
status_t xonext_impl(::host::data_set_read_request* request) {
  data_set* ds = request != nullptr ? open_set(request->handle) : nullptr;
  if (ds == nullptr) return ST_BAD_ITEM;
  if (request->observations >= ds->observations()) return DS_NO_OBSERVATION;
  return ds->read_observation(static_cast<std::int32_t>(request->observations));
}

// Turns the end of the data into 1 and passes other statuses through.
status_t xofprc_impl(open_data_set*, status_t status) { return status == DS_NO_OBSERVATION ? 1 : status; }

status_t xyvget_impl(void* bindings) {
  auto* b = static_cast<read_bindings*>(bindings);
  data_set* ds = b != nullptr ? open_set(b->handle) : nullptr;
  if (ds == nullptr) return ST_BAD_ITEM;
  for (const binding& x : b->list) {
    const data_set_variable& v = ds->variables()[static_cast<std::size_t>(x.number - 1)];
    // Reads the row xonext left in the record, so xonext must succeed first.
    std::memcpy(x.target, ds->record().observation + v.offset, static_cast<std::size_t>(x.length));
    // Character targets need one byte more than the bound length: bound with 8, the zero goes to
    // the ninth byte.
    if (v.type == VARIABLE_CHARACTER) x.target[x.length] = 0;
  }
  return ST_OK;
}

installer install_data_rows_host([](host& h) {
  h.set<::host::xffile_slot>(&xffile_impl);
  h.set<::host::xoinfo_slot>(&xoinfo_impl);
  h.set<::host::xvallvr_slot>(&xvallvr_impl);
  h.set<::host::xvgett_slot>(&xvgett_impl);
  h.set<::host::xvgeti_slot>(&xvgeti_impl);
  h.set<::host::xvname_slot>(&xvname_impl);
  h.set<::host::xvgetd_slot>(&xvgetd_impl);
  h.set<::host::xvgete_slot>(&xvgete_impl);
  h.set<::host::xonext_slot>(&xonext_impl);
  h.set<::host::xofprc_slot>(&xofprc_impl);
  h.set<::host::xyvget_slot>(&xyvget_impl);
});

}  // namespace

}  // namespace platform
