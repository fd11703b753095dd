// Options, the registry's neighbours and display colours of the stand-in host
// (host/supervisor_options.h).
#include "platform/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/display_colours.h"
#include "host/option_numbers.h"
#include "host/status.h"
#include "host/supervisor_options.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "platform/host.h"

namespace platform {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale. Both the setters and
// xoptcgt pass names through here, which makes "Abc" and "ABC" one entry.
std::string upper_name(const std::string& name) {
  std::string u = name;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// Copies at most capacity bytes of the value and answers its full length.
status_t answer(const std::string& value, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  // A null buffer or a negative capacity leaves no room, which turns the call into a pure length
  // query.
  std::size_t room = buffer == nullptr || capacity < 0 ? 0 : static_cast<std::size_t>(capacity);
  std::size_t n = value.size() < room ? value.size() : room;
  // No terminator is added, so the caller must go by the length. For the value "HELLO" and
  // capacity 3 the buffer gets "HEL" while length_out says 5; a length above the capacity is the
  // only sign of a cut value, since the status is ST_OK either way.
  if (n > 0) std::memcpy(buffer, value.data(), n);
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(value.size());
  return ST_OK;
}

status_t xyrcgef(std::uint32_t option, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  auto& s = host::current().area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.numbered.find(option);
  if (it == s.numbered.end()) return ST_NOT_FOUND;
  // The copy is made while the lock is still held, so set_option cannot replace the text halfway
  // through.
  return answer(it->second, buffer, capacity, length_out);
}

status_t xoptcgt(const char* name, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  // Tested before upper_name, whose std::string parameter must not be built from a null pointer.
  if (name == nullptr) return ST_NOT_FOUND;
  auto& s = host::current().area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.named.find(upper_name(name));
  if (it == s.named.end()) return ST_NOT_FOUND;
  return answer(it->second, buffer, capacity, length_out);
}

// Looks at the sign of the length and nothing else; zero is accepted.
status_t yhpwcrp_impl(void*, std::int32_t length) { return length < 0 ? ST_BAD_ARGUMENT : ST_OK; }

// A host numeric option not set by the session has this value (PUT/INPUT
// messages per call).
constexpr double DEFAULT_FORMAT_ERRORS = 20;

// Reads the same map as xyrcgef but answers a number. A value set by the session wins over the
// built-in default.
status_t xyrngef_impl(std::uint32_t option, double* value, task_control_record*) {
  if (value == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.numbered.find(option);
  if (it == s.numbered.end()) {
    // One option alone has a default; an unset option with another number is not found and *value
    // keeps what it held.
    if (option != OPTION_FORMAT_ERRORS) return ST_NOT_FOUND;
    *value = DEFAULT_FORMAT_ERRORS;
    return 0;
  }
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12abc" gives 12. Text with no number at
  // its start leaves end at the beginning and counts as not found, for OPTION_FORMAT_ERRORS too:
  // the default stands in for an absent entry, not for an unreadable one.
  if (end == it->second.c_str()) return ST_NOT_FOUND;
  *value = v;
  return 0;
}

installer install_options([](host& h) {
  h.set<::host::xyrcgef_slot>(&xyrcgef);
  h.set<::host::xoptcgt_slot>(&xoptcgt);
  h.set<::host::yhpwcrp_slot>(&yhpwcrp_impl);
  h.set<::host::xyrngef_slot>(&xyrngef_impl);
});

}  // namespace

// Stores the text as given and replaces an earlier value. Whether it reads as a number is decided
// later, in xyrngef_impl.
void set_option(host& h, std::uint32_t option, const std::string& value) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.numbered[option] = value;
}

void clear_option(host& h, std::uint32_t option) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Erasing an absent option does nothing. Once OPTION_FORMAT_ERRORS is erased, xyrngef_impl
  // answers 20 again.
  s.numbered.erase(option);
}

void set_named_option(host& h, const std::string& name, const std::string& value) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.named[upper_name(name)] = value;
}

void clear_named_option(host& h, const std::string& name) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.named.erase(upper_name(name));
}

// The stand-in's number reader of the tokenizer and its display manager's
// colours: see host/supervisor_options.h. The display manager's colours are a fixed
// palette; the resource counts its opens so that a colour query that does
// not close it shows as a leak.
namespace {

// One per host. The constructor fills the palette and the functions below just read it; the open
// count is what changes, under the lock.
struct display_state {
  std::mutex lock;
  std::uint16_t palette[DM_COLOURS][3];
  // Opens minus closes. It cannot go below zero, because xurclos refuses a close when the count is
  // already 0.
  std::int32_t open = 0;
  display_state();
};

// Carries no state of use; its address serves as a non-null handle.
struct display_resource_record {
  int spare = 0;
};

status_t wuggdmc(display_resource* resource, std::int32_t colour, std::uint16_t* rgb_out) {
  auto& s = host::current().area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Colours count from 1 and DM_COLOURS itself is valid, hence the colour - 1 in the palette
  // index. On a refusal rgb_out is left untouched.
  if (rgb_out == nullptr || colour < 1 || colour > DM_COLOURS) return ST_NOT_FOUND;
  if (resource == nullptr) return ST_NOT_FOUND;
  for (int i = 0; i < 3; ++i) rgb_out[i] = s.palette[colour - 1][i];
  return ST_OK;
}

status_t xuropen(display_resource** resource_out) {
  if (resource_out == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Each open hands out the address of this same static record, so handles do not tell opens apart
  // and nothing has to be freed. The count alone keeps track.
  static display_resource_record record;
  *resource_out = reinterpret_cast<display_resource*>(&record);
  ++s.open;
  return ST_OK;
}

status_t xurclos(display_resource* resource) {
  auto& s = host::current().area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // A close without a matching open is an error and leaves the count alone.
  if (resource == nullptr || s.open == 0) return ST_BAD_ITEM;
  --s.open;
  return ST_OK;
}

installer install_style_host([](host& h) {
  h.set<::host::wuggdmc_slot>(&wuggdmc);
  h.set<::host::xuropen_slot>(&xuropen);
  h.set<::host::xurclos_slot>(&xurclos);
});

leak_check check_display_resource([](host& h, std::vector<std::string>& out) {
  auto& s = h.area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Two opens and one close leave 1 here and produce one message, whatever the size of the
  // difference.
  if (s.open != 0)
    out.push_back("display-manager resource opened " + std::to_string(s.open) + " times more than closed");
});

display_state::display_state() {
  // Colour numbers 1 to 15: blue, red, pink, green, cyan, yellow, white,
  // orange, black, magenta, gray, brown, and the system background,
  // secondary background and foreground.
  static const std::uint8_t bytes[DM_COLOURS][3] = {
      {0, 0, 255},     {255, 0, 0},     {255, 0, 128},   {0, 255, 0},     {0, 255, 255},
      {255, 255, 0},   {255, 255, 255}, {255, 128, 0},   {0, 0, 0},       {255, 0, 255},
      {128, 128, 128}, {160, 80, 0},    {255, 255, 255}, {192, 192, 192}, {0, 0, 0}};
  // Widens 8 bits to 16 over the full range: 255 * 257 = 65535, 128 * 257 = 32896, and 0 stays 0.
  for (int i = 0; i < DM_COLOURS; ++i)
    for (int j = 0; j < 3; ++j) palette[i][j] = static_cast<std::uint16_t>(bytes[i][j] * 257);
}

}  // namespace

}  // namespace platform
