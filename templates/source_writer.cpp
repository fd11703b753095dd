// qissrc: the source text of a stored template. The template is found along
// the session's template path by the path manager; every word goes to the
// writer with OM_ADD (words as texts, controls as ints; see
// source_writer.h). All working memory (the text buffer, the template cache,
// the string manager and what is restored through them) lives in a pool of
// the call's own that goes at the end, after the objects in it are deleted.
#include "templates/source_writer.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/host_functions.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/itemstore_anchor.h"
#include "host/kernel_memory.h"
#include "host/kernel_text.h"
#include "host/multibyte.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/supervisor_files.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/methods.h"
#include "runtime/name_utilities.h"
#include "runtime/session.h"
#include "runtime/string_manager.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "templates/template_lookup.h"
#include "templates/template_store.h"

namespace qis {

namespace {

constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t READ_ONLY_STORE = 336;
constexpr std::int32_t NOT_A_TEMPLATE_DIRECTORY = 202;
constexpr std::int32_t NOTHING_AT_TARGET = 204;

constexpr std::uint32_t KEEP_SOURCE_SWITCH = 0x20000;
constexpr std::uint32_t REPLACE_NOTE_SWITCH = 0x8000;
constexpr std::int32_t BUFFER_SIZE = 4096;
constexpr std::int32_t KIND_LIMIT = 64;
constexpr std::int32_t TARGET_LIMIT = 512;
constexpr std::int32_t NOTES_LIMIT = BUFFER_SIZE - 2;
constexpr std::int32_t MESSAGE_NAME_LIMIT = 256;
constexpr std::int32_t SOURCE_SELECT = 596;
constexpr std::int32_t KIND_NONE = 0, KIND_DIRECTORY = 4, KIND_ITEM = 16, KIND_LINK = 64;

// The text of a caller's counted buffer (native i16 length, characters).
std::string counted_text(const void* buffer, std::int32_t limit) {
  if (buffer == nullptr) return std::string();
  std::int16_t length = 0;
  std::memcpy(&length, buffer, sizeof length);
  const std::int32_t n = std::clamp<std::int32_t>(length, 0, limit);
  return std::string(static_cast<const char*>(buffer) + sizeof length, static_cast<std::size_t>(n));
}

void set_counted(void* buffer, const char* text, std::int32_t length) {
  const auto n = static_cast<std::int16_t>(length);
  std::memcpy(buffer, &n, sizeof n);
  std::memcpy(static_cast<char*>(buffer) + sizeof n, text, static_cast<std::size_t>(length));
}

// Sends the writer one OM_ADD with words and controls in order.
class source_out {
 public:
  explicit source_out(void* writer) : writer_(writer) {}
  source_out& word(const char* text, std::int32_t length) {
    items_.push_back(make_text_item(0, text, static_cast<std::uint16_t>(std::clamp(length, 0, 0xFFFF))));
    return *this;
  }
  source_out& word(const char* text) { return word(text, static_cast<std::int32_t>(std::strlen(text))); }
  source_out& control(std::int32_t value) {
    items_.push_back(make_int_item(0, value));
    return *this;
  }
  status_t send() {
    status_t st = wobmth(writer_, nullptr, OM_ADD, static_cast<std::int32_t>(items_.size()), items_.data());
    items_.clear();
    return st;
  }

 private:
  void* writer_;
  std::vector<argument_item> items_;
};

// A link target or notes text allocated by the path manager from the host
// control block's pool: copied out and freed.
std::string take_text(argument_item& item) {
  if (item.type != ITEM_TEXT || item.counted.address == nullptr) return std::string();
  std::string text(static_cast<const char*>(item.counted.address), item.counted.length);
  host_pool* pool = v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->default_pool : nullptr;
  if (pool != nullptr) pool->release(pool, const_cast<void*>(item.counted.address), item.counted.length, 0);
  item = make_int_item(0, 0);
  return text;
}

struct entry_kind {
  status_t status = ST_OK;
  std::int32_t kind = KIND_NONE;
  std::int32_t second = 0;
  std::string target;
  std::string notes;
};

entry_kind ptype(void* manager, const std::string& name, const std::string& libref, const std::string& member,
                 bool with_store) {
  std::vector<argument_item> items = {
      make_text_item(0, name.data(), static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xFFFF))),
      make_int_item(0, 0),
      make_int_item(0, 0),
      make_int_item(0, 0),
      make_text_item(KEY_LIBREF, libref.data(), static_cast<std::uint16_t>(libref.size())),
      make_text_item(KEY_MEMBER, member.data(), static_cast<std::uint16_t>(member.size()))};
  entry_kind k;
  k.status = wobmth(manager, nullptr, OM_PTYPE, with_store ? 6 : 4, items.data());
  k.kind = items[1].value;
  if (items[2].type == ITEM_TEXT) {
    k.target = take_text(items[2]);
  } else {
    k.second = items[2].value;
  }
  k.notes = take_text(items[3]);
  return k;
}

void message_with(std::int32_t number, const std::string& name) {
  const message_value value{
      name.data(), std::min<std::int32_t>(static_cast<std::int32_t>(name.size()), MESSAGE_NAME_LIMIT)};
  host::xpmlogv(MESSAGE_SET, number, &value, 1);
}

// The name put into the text buffer and normalised for display.
std::string normalised(char* buffer, const std::string& name, std::int32_t limit) {
  const std::int32_t n = std::min<std::int32_t>(static_cast<std::int32_t>(name.size()), limit);
  std::memcpy(buffer, name.data(), static_cast<std::size_t>(n));
  qisnorm(buffer, n, 1);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The notes quoted in the text buffer. Quoting lengthens a text; the notes
// are cut until their quoted form fits the buffer.
std::string quoted_notes(char* buffer, const std::string& notes) {
  std::int32_t n = std::min<std::int32_t>(static_cast<std::int32_t>(notes.size()), NOTES_LIMIT);
  for (;;) {
    std::memcpy(buffer, notes.data(), static_cast<std::size_t>(n));
    const std::int32_t q = quote_me(buffer, n, 1, BUFFER_SIZE);
    if (q >= 0) return std::string(buffer, static_cast<std::size_t>(q));
    n = n / 2;
  }
}

// The kind word: the class name the template is stored under, else its
// class's name; lower-cased and cut to the kind buffer.
std::string kind_word(void* object) {
  argument_item initial = make_text_item(KEY_INITIAL_ATTRIBUTES, nullptr, 0);
  std::string kind;
  if (!st_failed(wobmth(object, nullptr, OM_GET_ATTRIBUTES, 1, &initial)) && initial.type == ITEM_TEXT &&
      initial.counted.address != nullptr)
    kind.assign(static_cast<const char*>(initial.counted.address), initial.counted.length);
  if (kind.empty()) {
    const class_record* cls = static_cast<object_header*>(object)->cls;
    if (cls != nullptr && cls->name != nullptr) {
      const std::string full(cls->name, static_cast<std::size_t>(std::max(cls->name_length, 0)));
      const std::size_t dot = full.find('.');
      kind = dot == std::string::npos ? full : full.substr(dot + 1);
    }
  }
  if (kind.size() > static_cast<std::size_t>(KIND_LIMIT)) kind.resize(KIND_LIMIT);
  char buffer[KIND_LIMIT];
  std::memcpy(buffer, kind.data(), kind.size());
  // A double-byte session lower-cases only whole one-byte characters: a
  // trail byte that looks like a capital letter is part of its character.
  if (kiv::double_byte_session())
    host::wzsxlow(buffer, static_cast<std::int32_t>(kind.size()));
  else
    host::wzstrlo(buffer, static_cast<std::int32_t>(kind.size()));
  return std::string(buffer, kind.size());
}

// Creates an object of family.class in the call's pool.
void* make_object(object_header* root, const char* family, const char* cls, host_pool* pool,
                  std::vector<argument_item> extra) {
  std::vector<argument_item> items = {text_item(KEY_FAMILY, family), text_item(KEY_CLASS, cls),
                                      make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                                      make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
  items.insert(items.end(), extra.begin(), extra.end());
  if (st_failed(
          wobmth(root, nullptr, OM_NEW_INSTANCE, static_cast<std::int32_t>(items.size()), items.data())))
    return nullptr;
  return items[2].address;
}

// The store option of the define statement, or the note of where a
// template that cannot be written back lives.
status_t store_option(void* manager, source_out& out, const std::string& libref, const std::string& member,
                      std::int32_t flags) {
  argument_item query[3] = {make_text_item(0, libref.data(), static_cast<std::uint16_t>(libref.size())),
                            make_text_item(0, member.data(), static_cast<std::uint16_t>(member.size())),
                            make_int_item(0, 0)};
  if (status_t st = wobmth(manager, nullptr, OM_QUERY_STORE, 3, query); st_failed(st)) return st;
  const std::int32_t access = query[2].value;
  if (access == -1 || access == ACCESS_READ) {
    if ((flags & SOURCE_REPORT_READ_ONLY) == 0) return ST_OK;
    if (access == -1) {
      const message_value values[2] = {{"DIVUDID", 7}, {"TMPLSYS", 7}};
      host::xpmlogv(MESSAGE_SET, READ_ONLY_STORE, values, 2);
      return ST_OK;
    }
    char library[LIBREF_LENGTH];
    std::memset(library, ' ', LIBREF_LENGTH);
    std::memcpy(library, libref.data(), std::min<std::size_t>(libref.size(), LIBREF_LENGTH));
    if (kiv::wzstrip(library, LIBREF_LENGTH) == 0) host::xhldflb(library);
    const message_value values[2] = {{library, kiv::wzstrip(library, LIBREF_LENGTH)},
                                     {member.data(), static_cast<std::int32_t>(member.size())}};
    host::xpmlogv(MESSAGE_SET, READ_ONLY_STORE, values, 2);
    return ST_OK;
  }
  if (status_t st = out.word("/").word("store").word("=").send(); st_failed(st)) return st;
  if (!libref.empty()) {
    out.word(libref.data(), static_cast<std::int32_t>(libref.size()))
        .control(SOURCE_JOIN)
        .word(".")
        .control(SOURCE_JOIN);
    if (status_t st = out.send(); st_failed(st)) return st;
  }
  return out.word(member.data(), static_cast<std::int32_t>(member.size())).send();
}

// The call's objects are deleted before their pool goes, so that the object
// system keeps no object whose memory went with the pool.
void drop_pool(host_pool* pool, std::initializer_list<void*> objects) {
  for (void* o : objects)
    if (o != nullptr) wobmth(o, nullptr, OM_DELETE, 0, nullptr);
  host::xmpoold(pool);
}

}  // namespace

extern "C" status_t qissrc(void* owner, void* writer, const char* name, std::int32_t name_length,
                           std::int32_t body_option, void* libref, void* member, std::int32_t flags) {
  session_control_block* s = qisggcb(owner);
  if (s == nullptr || s->server == nullptr) return ST_NO_SESSION;
  void* manager = s->template_path_manager;
  if (manager == nullptr) return ST_TEMPLATE_NOT_FOUND;
  if (writer == nullptr || s->root == nullptr) return ST_BAD_ARGUMENT;

  host_pool* pool = nullptr;
  if (status_t st = host::wmrpc(&pool, s->pool, 0, 1024, 0x80); st_failed(st)) return st;
  status_t st = ST_OK;
  auto* buffer = static_cast<char*>(pool->allocate(pool, BUFFER_SIZE, 0));
  void* cache = make_object(
      s->root, "Collection", "AssociativeArray", pool,
      {make_int_item(KEY_COLL_162, 0), make_int_item(KEY_COLL_159, 3), make_int_item(KEY_COLL_160, 5)});
  void* strings = make_object(s->root, "qis", "string_manager", pool, {});
  if (buffer == nullptr || cache == nullptr || strings == nullptr) {
    drop_pool(pool, {strings, cache});
    return ST_NO_MEMORY;
  }

  const std::string libref_text = counted_text(libref, LIBREF_LENGTH);
  const std::string member_text = counted_text(member, MEMBER_LIMIT);
  std::string current(name != nullptr ? name : "",
                      name != nullptr ? static_cast<std::size_t>(std::max(name_length, 0)) : 0);

  // The restore keeps each template's source and store label; the
  // session's switches are put back as they were.
  char found_library[48] = {};
  char found_member[48] = {};
  void* object = nullptr;
  {
    const std::uint32_t saved = s->flags & (KEEP_SOURCE_SWITCH | REPLACE_NOTE_SWITCH);
    s->flags |= KEEP_SOURCE_SWITCH | REPLACE_NOTE_SWITCH;
    argument_item restore[8] = {
        make_text_item(0, current.data(),
                       static_cast<std::uint16_t>(std::min<std::size_t>(current.size(), 0xFFFF))),
        make_address_item(0, ITEM_OBJECT, strings),
        make_address_item(0, ITEM_OBJECT, cache),
        make_address_item(0, ITEM_OBJECT, nullptr),
        make_address_item(KEY_FOUND_LIBREF, ITEM_REFERENCE, found_library),
        make_address_item(KEY_FOUND_MEMBER, ITEM_REFERENCE, found_member),
        make_text_item(KEY_LIBREF, libref_text.data(), static_cast<std::uint16_t>(libref_text.size())),
        make_text_item(KEY_MEMBER, member_text.data(), static_cast<std::uint16_t>(member_text.size()))};
    if (!st_failed(wobmth(manager, nullptr, OM_RESTORE, 8, restore))) object = restore[3].address;
    s->flags = (s->flags & ~(KEEP_SOURCE_SWITCH | REPLACE_NOTE_SWITCH)) | saved;
  }
  const std::string kind = object != nullptr ? kind_word(object) : std::string();

  source_out out(writer);
  entry_kind k = ptype(manager, current, libref_text, member_text, true);
  std::int32_t links = 0;
  bool to_end = false;  // straight to the end: copy-back, finish, pool
  while (k.kind == KIND_LINK) {
    if (links >= SOURCE_LINK_LIMIT) {
      drop_pool(pool, {object, strings, cache});
      return ST_OK;
    }
    const std::string shown = normalised(buffer, current, BUFFER_SIZE);
    st = out.word("link").word(shown.data(), static_cast<std::int32_t>(shown.size())).send();
    // A stored target may start with a separator, which is not part of
    // the name.
    std::string target = k.target;
    if (!target.empty() && (target[0] == '\\' || target[0] == '.')) target.erase(0, 1);
    if (target.size() > static_cast<std::size_t>(TARGET_LIMIT)) target.resize(TARGET_LIMIT);
    current = normalised(buffer, target, TARGET_LIMIT);
    if (!st_failed(st))
      st = out.word("to").word(current.data(), static_cast<std::int32_t>(current.size())).send();
    if (!st_failed(st) && !k.notes.empty()) {
      const std::string quoted = quoted_notes(buffer, k.notes);
      st = out.word("/")
               .word("notes")
               .word("=")
               .word(quoted.data(), static_cast<std::int32_t>(quoted.size()))
               .send();
    }
    if (!st_failed(st)) st = out.control(SOURCE_END_STATEMENT).send();
    ++links;
    if (st_failed(st) || (flags & SOURCE_FOLLOW_LINKS) == 0) {
      to_end = true;
      break;
    }
    k = ptype(manager, current, libref_text, member_text, false);
    if (k.kind == KIND_NONE) {
      message_with(NOTHING_AT_TARGET, current);
      drop_pool(pool, {object, strings, cache});
      return ST_OK;
    }
  }

  if (!to_end) {
    const bool nothing = k.kind == KIND_NONE || k.kind == KIND_ITEM;
    const bool no_template = k.kind == KIND_DIRECTORY && k.second != 2 && k.second != 3;
    if (nothing || no_template) {
      message_with(nothing ? NOTHING_AT_TARGET : NOT_A_TEMPLATE_DIRECTORY, current);
      drop_pool(pool, {object, strings, cache});
      return links == 0 ? ST_FAIL : ST_OK;
    }
  }

  if (!to_end && object != nullptr) {
    st = out.word("define")
             .word(kind.data(), static_cast<std::int32_t>(kind.size()))
             .word(current.data(), static_cast<std::int32_t>(current.size()))
             .send();
    if (!st_failed(st) && !member_text.empty())
      st = store_option(manager, out, libref_text, member_text, flags);
    if (!st_failed(st)) st = out.control(SOURCE_END_STATEMENT).control(SOURCE_BODY_START).send();
    for (std::int32_t select : {SOURCE_SELECT, 0}) {
      if (st_failed(st)) break;
      argument_item body[3] = {make_address_item(0, ITEM_OBJECT, writer), make_int_item(0, body_option),
                               make_int_item(0, select)};
      st = wobmth(object, nullptr, OM_WRITE_SOURCE, 3, body);
    }
    if (!st_failed(st)) st = out.control(SOURCE_BODY_END).word("end").control(SOURCE_END_STATEMENT).send();
  }

  // Where the lookup ended goes back to the caller.
  std::int16_t n = 0;
  std::memcpy(&n, found_library, sizeof n);
  if (libref != nullptr && n > 0)
    set_counted(libref, found_library + 2, std::min<std::int16_t>(n, LIBREF_LENGTH));
  std::memcpy(&n, found_member, sizeof n);
  if (member != nullptr && n > 0)
    set_counted(member, found_member + 2, std::min<std::int16_t>(n, MEMBER_LIMIT));
  if ((flags & SOURCE_FINISH_TEXT) != 0) {
    const status_t finished = out.control(SOURCE_FINISH).send();
    if (!st_failed(st)) st = finished;
  }
  drop_pool(pool, {object, strings, cache});
  return st;
}

}  // namespace qis
