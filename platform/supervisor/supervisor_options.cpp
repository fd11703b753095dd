// Options, the registry's neighbours and display colours of the stand-in host
// (host/supervisor_options.h).
#include "platform/supervisor/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "host/display_colours.h"
#include "host/option_numbers.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "platform/host.h"
#include "runtime/support/plain_text.h"
#include "platform/messages.h"
#include "platform/supervisor/registry.h"

// An open registry key: the node and the path it was opened by.
struct registry_key {
  // Not owned: the node belongs to the registry tree and outlives the key. No path is stored;
  // path_of rebuilds it from the node's parents.
  platform::registry_node* node;
};

namespace platform {

namespace {

// Copies at most capacity bytes of the value and answers its full length.
status_t answer(const std::string& value, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  // A null buffer or a negative capacity leaves no room, which turns the call into a query for the
  // length. "ABCDE" with a capacity of 3 copies "ABC" and reports 5, still with ST_OK, so the
  // caller must compare the two.
  std::size_t room = buffer == nullptr || capacity < 0 ? 0 : static_cast<std::size_t>(capacity);
  std::size_t n = value.size() < room ? value.size() : room;
  if (n > 0) std::memcpy(buffer, value.data(), n);
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(value.size());
  return ST_OK;
}

// The value is copied out while the lock is held, because answer reads the string in the map
// itself.
status_t xyrcgef(std::uint32_t option, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  auto& s = host::current().area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.numbered.find(option);
  if (it == s.numbered.end()) return ST_NOT_FOUND;
  return answer(it->second, buffer, capacity, length_out);
}

// The name is put in upper case just as set_named_option does before storing, so ASCII case does
// not matter. A null name is answered as one that is not set.
status_t xoptcgt(const char* name, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  if (name == nullptr) return ST_NOT_FOUND;
  auto& s = host::current().area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.named.find(kiv::upper_ascii(name));
  if (it == s.named.end()) return ST_NOT_FOUND;
  return answer(it->second, buffer, capacity, length_out);
}

// Checks only the sign of the length and ignores the first argument; a length of 0 passes.
status_t yhpwcrp_impl(void*, std::int32_t length) { return length < 0 ? ST_BAD_ARGUMENT : ST_OK; }

// A host numeric option not set by the session has this value (PUT/INPUT
// messages per call).
constexpr double DEFAULT_FORMAT_ERRORS = 20;

// Numeric options live as text in the same map that xyrcgef reads and are converted at each call.
// The default serves only an OPTION_FORMAT_ERRORS that is not set: one set to text that is no
// number answers ST_NOT_FOUND, not 20.
status_t xyrngef_impl(std::uint32_t option, double* value, task_control_record*) {
  if (value == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.numbered.find(option);
  if (it == s.numbered.end()) {
    if (option != OPTION_FORMAT_ERRORS) return ST_NOT_FOUND;
    *value = DEFAULT_FORMAT_ERRORS;
    return 0;
  }
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  // strtod leaves end at the start when it finds no number. Text after a number is ignored, so
  // "12abc" reads as 12.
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

// Any text is accepted here; whether it is a number shows only when xyrngef_impl reads it.
void set_option(host& h, std::uint32_t option, const std::string& value) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.numbered[option] = value;
}

// Clearing an option that is not set does nothing. After clearing OPTION_FORMAT_ERRORS,
// xyrngef_impl answers its default again.
void clear_option(host& h, std::uint32_t option) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.numbered.erase(option);
}

// The upper-case key makes "Name" and "NAME" one option, and the later value replaces the earlier.
void set_named_option(host& h, const std::string& name, const std::string& value) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.named[kiv::upper_ascii(name)] = value;
}

// Needs the same upper-case key as set_named_option, or the entry would not be found.
void clear_named_option(host& h, const std::string& name) {
  auto& s = h.area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.named.erase(kiv::upper_ascii(name));
}

// The stand-in's number reader of the tokenizer and its display manager's
// colours: see host/supervisor_options.h. The display manager's colours are a fixed
// palette; the resource counts its opens so that a colour query that does
// not close it shows as a leak.
namespace {

// The constructor fills the palette, and open holds the opens not yet matched by a close. The lock
// guards both.
struct display_state {
  std::mutex lock;
  std::uint16_t palette[DM_COLOURS][3];
  std::int32_t open = 0;
  display_state();
};

// Gives xuropen an object whose address can serve as the resource; its content is not used.
struct display_resource_record {
  int spare = 0;
};

// Colour numbers start at 1, so colour 1 reads row 0 of the palette. The range is checked first,
// which keeps the index inside the table. A resource is only tested for null, not matched with an
// open one.
status_t wuggdmc(display_resource* resource, std::int32_t colour, std::uint16_t* rgb_out) {
  auto& s = host::current().area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (rgb_out == nullptr || colour < 1 || colour > DM_COLOURS) return ST_NOT_FOUND;
  // Without a resource only a running display manager answers.
  if (resource == nullptr && host::current().gcb().display_manager_active == 0) return ST_NOT_FOUND;
  for (int i = 0; i < 3; ++i) rgb_out[i] = s.palette[colour - 1][i];
  return ST_OK;
}

status_t xuropen(display_resource** resource_out) {
  if (resource_out == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // All opens share this one record, so the same address comes back each time and only the count
  // tells how many are outstanding.
  static display_resource_record record;
  *resource_out = reinterpret_cast<display_resource*>(&record);
  ++s.open;
  return ST_OK;
}

// A close without a matching open is refused, so the count never drops below 0. Any non-null
// pointer is accepted while the count is above 0.
status_t xurclos(display_resource* resource) {
  auto& s = host::current().area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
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
  // Since xurclos keeps the count from going negative, a value other than 0 means closes are owed.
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
  // Multiplying by 257 spreads 8 bits over the full 16-bit range: 0 stays 0, 128 becomes 32896 and
  // 255 becomes 65535.
  for (int i = 0; i < DM_COLOURS; ++i)
    for (int j = 0; j < 3; ++j) palette[i][j] = static_cast<std::uint16_t>(bytes[i][j] * 257);
}

}  // namespace

// The stand-in host's registry (xaaopen and family), the catalogue routines
// xpmstr and xpmlogv, the encoding-name lookup wztxcei and the results
// browser xubrwsr.
namespace {

registry_state& state() { return host::current().area<registry_state>(); }

// Compares without regard to case. b is counted and needs no NUL, so a path part can be compared
// in place. The casts to unsigned char are needed because toupper is undefined for negative values
// other than EOF.
bool same_name(const std::string& a, const char* b, std::size_t n) {
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Finds a child by name, or adds it when make is set, keeping the spelling it was first given.
// Children are held by unique_ptr, so a node keeps its address when the list grows, and the node
// pointers in open keys stay good.
registry_node* child(registry_node* n, const char* name, std::size_t length, bool make) {
  for (auto& c : n->children)
    if (same_name(c->name, name, length)) return c.get();
  if (!make) return nullptr;
  auto c = std::make_unique<registry_node>();
  c->name.assign(name, length);
  c->parent = n;
  n->children.push_back(std::move(c));
  return n->children.back().get();
}

// Walks a backslash-separated path; empty parts are skipped.
registry_node* walk(registry_node* from, const char* path, std::size_t length, bool make) {
  // An empty path gives the starting node itself. Without make, the first missing part turns n
  // null and ends the loop; with it, missing parts are created on the way. "\A\\B" visits A, then
  // B.
  registry_node* n = from;
  std::size_t i = 0;
  while (n != nullptr && i < length) {
    std::size_t j = i;
    while (j < length && path[j] != '\\') ++j;
    if (j > i) n = child(n, path + i, j - i, make);
    i = j + 1;
  }
  return n;
}

// The answer points into the node's own list, so callers hold the registry lock while they search
// and use it before adding another value.
registry_value* value_of(registry_node* n, const char* name, std::size_t length) {
  for (auto& v : n->values)
    if (same_name(v.name, name, length)) return &v;
  return nullptr;
}

// Climbs to the root, putting each name in front: C under B under A grows from "C" to "B\C" to
// "A\B\C". The node without a parent is left out, so the root, like a null node, gives an empty
// path.
std::string path_of(const registry_node* n) {
  std::string p;
  for (; n != nullptr && n->parent != nullptr; n = n->parent) p = p.empty() ? n->name : n->name + "\\" + p;
  return p;
}

// Looks the pointer up in the set and never reads through it, so a pointer that is not an open key
// can be tested. The caller must hold the registry lock.
bool is_open(registry_state& s, const registry_key* k) { return k != nullptr && s.open.count(k) != 0; }

// A null parent starts at the root. Missing keys are not created but answer ST_REG_NO_KEY, with
// *key_out left null. Each open makes a key of its own, even for the same node, and each needs its
// own xaaclos.
status_t xaaopen(void*, registry_key* parent, const char* path, std::int32_t length, registry_key** key_out) {
  if (key_out == nullptr || path == nullptr || length < 0) return ST_BAD_ITEM;
  *key_out = nullptr;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (parent != nullptr && !is_open(s, parent)) return ST_BAD_ITEM;
  registry_node* n =
      walk(parent != nullptr ? parent->node : &s.root, path, static_cast<std::size_t>(length), false);
  if (n == nullptr) return ST_REG_NO_KEY;
  auto* k = new registry_key{n};
  s.open.insert(k);
  *key_out = k;
  return ST_OK;
}

status_t xaaclos(void*, registry_key* key) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!is_open(s, key)) return ST_BAD_ITEM;
  // The key leaves the open set before it is deleted, so the set holds no pointer to freed memory.
  // The node stays in the tree.
  s.open.erase(key);
  delete key;
  return ST_OK;
}

// Gives the counts and longest lengths a caller needs to size its buffers before listing with
// xaaekey and xaaeval. Lengths are in bytes without a NUL, and a key with no entries reports 0.
// Any output may be null.
status_t xaaqkey(void*, registry_key* key, std::int32_t* subkeys, std::int32_t* longest_subkey,
                 std::int32_t* values, std::int32_t* longest_value_name, std::int32_t* longest_value, void*,
                 void*) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!is_open(s, key)) return ST_BAD_ITEM;
  const registry_node* n = key->node;
  std::int32_t ls = 0, ln = 0, lv = 0;
  for (const auto& c : n->children) ls = std::max(ls, static_cast<std::int32_t>(c->name.size()));
  for (const auto& v : n->values) {
    ln = std::max(ln, static_cast<std::int32_t>(v.name.size()));
    // A number counts as 4 bytes, the size that give_data copies for it.
    lv = std::max(lv, v.type == REG_TEXT ? static_cast<std::int32_t>(v.text.size()) : 4);
  }
  if (subkeys != nullptr) *subkeys = static_cast<std::int32_t>(n->children.size());
  if (longest_subkey != nullptr) *longest_subkey = ls;
  if (values != nullptr) *values = static_cast<std::int32_t>(n->values.size());
  if (longest_value_name != nullptr) *longest_value_name = ln;
  if (longest_value != nullptr) *longest_value = lv;
  return ST_OK;
}

// Copies a text into a buffer of *length bytes; *length becomes the text's
// length. Too little room answers ST_FIELD_OVERFLOW and copies nothing.
status_t give(const std::string& text, char* out, std::int32_t* length) {
  // length is both input and output, so the room is saved before it is overwritten. A 5-byte text
  // with *length 3 answers ST_FIELD_OVERFLOW and sets *length to 5, so the caller can retry with
  // enough room. A null out asks for the length alone. No NUL is added.
  if (length == nullptr) return ST_BAD_ITEM;
  std::int32_t room = *length;
  *length = static_cast<std::int32_t>(text.size());
  if (out == nullptr) return ST_OK;
  if (room < static_cast<std::int32_t>(text.size())) return ST_FIELD_OVERFLOW;
  std::memcpy(out, text.data(), text.size());
  return ST_OK;
}

// The type is set even when the data then does not fit. For a number, a missing data_length counts
// as no room, so it is allowed only when data is null too; for a text, give refuses it with
// ST_BAD_ITEM.
status_t give_data(const registry_value& v, std::int32_t* type, void* data, std::int32_t* data_length) {
  if (type != nullptr) *type = v.type;
  if (v.type == REG_NUMBER) {
    std::int32_t room = data_length != nullptr ? *data_length : 0;
    if (data_length != nullptr) *data_length = 4;
    if (data == nullptr) return ST_OK;
    if (room < 4) return ST_FIELD_OVERFLOW;
    std::memcpy(data, &v.number, 4);
    return ST_OK;
  }
  return give(v.text, static_cast<char*>(data), data_length);
}

// Indexes run from 0 in the order the subkeys were added, so a caller can count up until
// ST_REG_NO_KEY.
status_t xaaekey(void*, registry_key* key, std::int32_t index, char* name, std::int32_t* length, std::int32_t,
                 void*) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!is_open(s, key)) return ST_BAD_ITEM;
  if (index < 0 || index >= static_cast<std::int32_t>(key->node->children.size())) return ST_REG_NO_KEY;
  return give(key->node->children[static_cast<std::size_t>(index)]->name, name, length);
}

// The end of the values is told by ST_REG_NO_KEY, as in xaaekey, not by ST_REG_NO_VALUE. The name
// is given first: if that fails, type and data are left untouched.
status_t xaaeval(void*, registry_key* key, std::int32_t index, char* name, std::int32_t* name_length,
                 std::int32_t* type, void* data, std::int32_t* data_length, std::int32_t, void*) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!is_open(s, key)) return ST_BAD_ITEM;
  if (index < 0 || index >= static_cast<std::int32_t>(key->node->values.size())) return ST_REG_NO_KEY;
  const registry_value& v = key->node->values[static_cast<std::size_t>(index)];
  if (status_t st = give(v.name, name, name_length); st_failed(st)) return st;
  return give_data(v, type, data, data_length);
}

status_t xaaqval(void*, registry_key* key, const char* name, std::int32_t length, std::int32_t* type,
                 void* data, std::int32_t* data_length, std::int32_t, void*) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!is_open(s, key) || name == nullptr || length < 0) return ST_BAD_ITEM;
  const registry_value* v = value_of(key->node, name, static_cast<std::size_t>(length));
  // A null data makes this a test of existence: it sets the type but not the length, and answers
  // ST_REG_VALUE_EXISTS instead of ST_OK. Unlike in give_data, no length query is possible this
  // way.
  if (data == nullptr) {
    if (v != nullptr && type != nullptr) *type = v->type;
    return v != nullptr ? ST_REG_VALUE_EXISTS : ST_REG_NO_VALUE;
  }
  if (v == nullptr) return ST_REG_NO_VALUE;
  return give_data(*v, type, data, data_length);
}

// Creates the value or replaces it, and a replacement may change its type. All checks come before
// the value is added, so a refused call leaves the key as it was.
status_t xaasval(void*, registry_key* key, const char* name, std::int32_t length, std::int32_t type,
                 const void* data, std::int32_t data_length, std::int32_t) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!is_open(s, key) || name == nullptr || length <= 0) return ST_BAD_ITEM;
  if (type != REG_TEXT && type != REG_NUMBER) return ST_BAD_ITEM;
  if (type == REG_TEXT && (data == nullptr || data_length < 0)) return ST_BAD_ITEM;
  registry_value* v = value_of(key->node, name, static_cast<std::size_t>(length));
  if (v == nullptr) {
    // The pointer is taken from back() after the push, so it refers to the element in the list and
    // not to a temporary.
    key->node->values.push_back({});
    v = &key->node->values.back();
    v->name.assign(name, static_cast<std::size_t>(length));
  }
  v->type = type;
  if (type == REG_TEXT) {
    v->text.assign(static_cast<const char*>(data), static_cast<std::size_t>(data_length));
  } else {
    // A number is passed by value in the data argument's place.
    v->number = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(data));
    v->text.clear();
  }
  return ST_OK;
}

// Fills one fixed block of 520 bytes: four zero bytes, the key's name at 4 and its parent's path
// at 260. The path leaves out the key's own name and is empty for a key just under the root. Only
// a what of 1 is served. A smaller *size is answered with the size needed, and nothing is written
// to the block.
status_t xaainfo(void*, registry_key* key, void*, void*, std::int32_t what, void* information,
                 std::int32_t* size, std::int32_t) {
  constexpr std::int32_t NAME_AT = 4, PATH_AT = 260, BYTES = 520;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!is_open(s, key) || what != 1 || information == nullptr || size == nullptr) return ST_BAD_ITEM;
  if (*size < BYTES) {
    *size = BYTES;
    return ST_FIELD_OVERFLOW;
  }
  auto* out = static_cast<char*>(information);
  // Zeroing the block first ends both texts with a NUL, since each is cut to leave one byte: the
  // name to 260 - 4 - 1 = 255 bytes, the path to 520 - 260 - 1 = 259.
  std::memset(out, 0, BYTES);
  std::string name = key->node->name.substr(0, PATH_AT - NAME_AT - 1);
  std::string parent = path_of(key->node->parent).substr(0, BYTES - PATH_AT - 1);
  std::memcpy(out + NAME_AT, name.data(), name.size());
  std::memcpy(out + PATH_AT, parent.data(), parent.size());
  *size = BYTES;
  return ST_OK;
}

// Encodings the stand-in knows, by name; the first name of an id is the
// one it shows.
const std::pair<const char*, std::int32_t> known_encodings[] = {{"latin1", 19},  {"utf-8", 20}, {"utf8", 20},
                                                                {"wlatin1", 24}, {"wlatin", 24}, {"ascii", 1},
                                                                {"ebcdic", 2}};

// The match ignores case, and several names may share an id: "UTF8" and "utf-8" both give 20. A
// null id_out only tests whether the name is known.
status_t wztxcei(std::int32_t, const char* name, std::int32_t length, std::int32_t* id_out) {
  const auto& known = known_encodings;
  if (name == nullptr || length <= 0) return ST_BAD_ITEM;
  for (const auto& [n, id] : known)
    if (same_name(n, name, static_cast<std::size_t>(length))) {
      if (id_out != nullptr) *id_out = id;
      return ST_OK;
    }
  return ST_NOT_FOUND;
}

// The first match wins, so the order of the table decides the name shown: 20 gives "utf-8" and 24
// gives "wlatin1". The name is a string literal, so it stays valid and the caller must not free
// it.
status_t wztxcnm(std::int32_t id, std::int32_t, const char** name_out, std::int32_t* length_out) {
  if (name_out == nullptr || length_out == nullptr) return ST_BAD_ITEM;
  for (const auto& [n, known] : known_encodings)
    if (known == id) {
      *name_out = n;
      *length_out = static_cast<std::int32_t>(std::strlen(n));
      return ST_OK;
    }
  return ST_NOT_FOUND;
}

installer install_registry([](host& h) {
  h.set<::host::xaaopen_slot>(&xaaopen);
  h.set<::host::xaaclos_slot>(&xaaclos);
  h.set<::host::xaaqkey_slot>(&xaaqkey);
  h.set<::host::xaaekey_slot>(&xaaekey);
  h.set<::host::xaaeval_slot>(&xaaeval);
  h.set<::host::xaaqval_slot>(&xaaqval);
  h.set<::host::xaasval_slot>(&xaasval);
  h.set<::host::xaainfo_slot>(&xaainfo);
  h.set<::host::wztxcei_slot>(&wztxcei);
  h.set<::host::wztxcnm_slot>(&wztxcnm);
});

leak_check open_keys([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<registry_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Names each key left open by its path; for a key on the root, nothing follows the colon.
  for (const registry_key* k : s.open) found.push_back("registry key still open: " + path_of(k->node));
});

// The carriage return is included because getline leaves it at the end of a line that closes with
// CR LF. For " a b\r", a is 1 and b is 3, which gives "a b". A blank line has no first position
// and must not reach substr.
std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace

// Adds to the registry already there: keys are created as needed and a value of the same name is
// replaced. The first malformed line ends the load with false, and lines before it stay in effect.
// Values ahead of any section go to the root.
bool load_registry(host& h, const std::string& text) {
  auto& s = h.area<registry_state>();
  std::lock_guard<std::mutex> g(s.lock);
  std::istringstream in(text);
  std::string line;
  registry_node* current = &s.root;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      // A "[" alone fails here too, as its last character is not "]", so the substr below has both
      // brackets to drop. "[]" leaves an empty path and selects the root.
      if (line.back() != ']') return false;
      std::string path = line.substr(1, line.size() - 2);
      current = walk(&s.root, path.data(), path.size(), true);
      continue;
    }
    // The first "=" splits the line, so a value may hold more of them: "a=b=c" sets a to "b=c". An
    // empty name is refused, but an empty value is a valid text.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    registry_value* v = value_of(current, name.data(), name.size());
    if (v == nullptr) {
      current->values.push_back({});
      v = &current->values.back();
      v->name = name;
    }
    if (!value.empty() && value[0] == '#') {
      char* end = nullptr;
      long n = std::strtol(value.c_str() + 1, &end, 10);
      // At least one digit must follow "#" and nothing may come after the number: "#42" stores 42,
      // while "#" and "#4x" end the load. The base is fixed at 10, so "#010" is ten.
      if (end == value.c_str() + 1 || *end != '\0') return false;
      v->type = REG_NUMBER;
      v->number = static_cast<std::int32_t>(n);
    } else {
      v->type = REG_TEXT;
      v->text = value;
    }
  }
  return true;
}

// The answer is false both for a file that cannot be opened and for one whose text is malformed.
bool load_registry_file(host& h, const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return load_registry(h, text.str());
}

// Walks without creating, so a lookup leaves no new keys behind; a missing key and a missing value
// both give null. The answer points into the registry itself, so a later xaasval on that value
// changes what the caller sees.
const registry_value* find_registry_value(host& h, const std::string& path, const std::string& name) {
  auto& s = h.area<registry_state>();
  std::lock_guard<std::mutex> g(s.lock);
  registry_node* n = walk(&s.root, path.data(), path.size(), false);
  return n == nullptr ? nullptr : value_of(n, name.data(), name.size());
}

}  // namespace platform
