// Paths, lookup, links and message substitution values.
//
// Path grammar (separator s, default backslash):
//   path      := [s [s]] component { s component }   -- no trailing s
//   component := name | name "#" digits | ""          -- "" goes up one level
// A leading s starts at the root (s alone names the root); s s starts at the
// parent of the starting directory. With PATH_GENERATIONS a component of 3 or
// more characters may end in "#" and digits after its last "#" (not in first
// position): the generation number.
//
// Inner components are resolved with links followed; any inner component
// that fails ends the walk with its status. Link targets are resolved from
// the link's directory, at most MAX_LINK_DEPTH links deep. A link that has an
// open node is read and followed under an item read lock (level 4), released
// when the following ends, whatever its outcome.
#include "itemstore/paths.h"

#include <algorithm>
#include <memory>

#include "host/block_records.h"
#include "host/itemstore_anchor.h"
#include "host/kernel_messages.h"
#include "host/kernel_text.h"
#include "host/libraries.h"
#include "host/multibyte.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/path_text.h"
#include "itemstore/pins.h"
#include "itemstore/routines.h"
#include "itemstore/slotted_pages.h"
#include "runtime/support/bytes.h"

namespace pages {

namespace {

constexpr std::int32_t STORE_MESSAGES = 63;

using kiv::load_u16;
using kiv::load_u32;

std::string name_of(const open_node* n) {
  return std::string(reinterpret_cast<const char*>(n->image + IMAGE_TEXTS), n->image[IMAGE_NAME_LENGTH]);
}

bool is_directory(const open_node* n) { return entry_kind(n->image) == KIND_DIRECTORY; }
bool numbered(const open_node* n) { return (load_u16(n->image + IMAGE_FLAGS) & FLAG_NUMBERED) != 0; }
bool numeric_name(const open_node* n) { return (load_u16(n->image + IMAGE_FLAGS) & FLAG_NUMERIC_NAME) != 0; }

std::string kind_word(std::uint32_t kind) {
  const char* word = nullptr;
  std::int32_t n = entstr(kind, &word);
  return std::string(word, static_cast<std::size_t>(std::max(n, 0)));
}

// The page of the entry the last lookup in d found: the page whose index
// the lookup searched. The image cannot say: a directory with pages of its
// own keeps a page list where a single-page directory names its page, and
// the list's first word is no page at all.
std::uint32_t entries_page(const open_node* d) { return d->current_page; }

status_t fail(item_token* t, status_t status, open_node* d, std::uint32_t kind, const char* name, std::int32_t length,
              std::int32_t number) {
  status_t s = pathsub(t->os, 8, d, nullptr, kind, name, length, number, 0);
  return s != ST_OK ? s : status;
}

status_t load_root(item_token* t, open_node** node) {
  open_store* os = t->os;
  if (os->store->root != nullptr) {
    *node = os->store->root;
    return ST_OK;
  }
  page_record* r = nullptr;
  status_t st = readpag(os, 3, &r);
  if (st_failed(st)) return ST_IS_NOT_FOUND;  // a store without pages: the caller creates the root
  std::uint32_t offset = 0, length = 0;
  if (!segment_of(page_bytes(os, r), 1, offset, length) || length < IMAGE_SIZE ||
      std::memcmp(r->buffer + offset + IMAGE_TEXTS, "ROOT", 4) != 0 ||
      IMAGE_SIZE + static_cast<std::uint32_t>(r->buffer[offset + IMAGE_LABEL_LENGTH]) +
              r->buffer[offset + IMAGE_EXTENSION_LENGTH] + r->buffer[offset + IMAGE_NAME_LENGTH] >
          length) {
    rlspage(os, r);
    return ST_IS_NOT_STORE;
  }
  open_node* root = nullptr;
  st = treeadd(os, r->buffer + offset, &root);
  rlspage(os, r);
  if (st_failed(st)) return st;
  root->entry_page = 3;
  root->entry_slot = 1;
  *node = root;
  return ST_OK;
}

// A link's contents in any other form than raw bytes inline or in one
// piece (compressed, or on several pages), through the contents reader on a
// stand-in node; the reader checks every piece, and the bytes delivered must
// come to the stored length.
status_t read_link_stream(open_store* os, const std::uint8_t* im, std::string& target) {
  const std::uint32_t length = load_u32(im + IMAGE_LENGTH);
  auto node = std::make_unique<open_node>();
  std::memcpy(node->image, im, IMAGE_SIZE);
  item_token r{};
  r.os = os;
  r.node = node.get();
  start_reading(&r);
  status_t st = ST_OK;
  while (!st_failed(st)) {
    st = readbuf(&r);
    if (st_failed(st) || st == ST_IS_END) break;
    std::uint32_t k = r.size - std::min(r.position, r.size);
    if (k > length - target.size()) {
      st = ST_IS_DAMAGED;
      break;
    }
    target.append(reinterpret_cast<const char*>(r.buffer + r.position), k);
    r.position = r.size;
  }
  if (st == ST_IS_END) st = target.size() == length ? ST_OK : ST_IS_DAMAGED;
  finish_token(&r);
  drop_lists(os, node.get());
  return st;
}

// The target text of a link: inline, its one piece, or its stream.
status_t link_target(open_store* os, const std::uint8_t* im, std::string& target) {
  std::uint32_t length = load_u32(im + IMAGE_LENGTH);
  std::uint16_t flags = load_u16(im + IMAGE_FLAGS);
  target.clear();
  if ((flags & (FLAG_COMPRESSED | FLAG_CHUNK_INLINE | FLAG_LIST_INLINE | FLAG_LIST_SEGMENT)) != 0)
    return read_link_stream(os, im, target);
  if (length <= INLINE_SIZE && (os->flags & OPEN_NEVER_INLINE) == 0) {
    target.assign(reinterpret_cast<const char*>(im + IMAGE_INLINE), length);
    return ST_OK;
  }
  std::uint8_t* bytes = nullptr;
  std::uint32_t got = length;
  std::uint16_t slot = load_u16(im + IMAGE_PIECE_SLOT);
  status_t st = readseg(os, &bytes, &got, load_u32(im + IMAGE_PIECE_PAGE), slot);
  if (st_failed(st)) return st;
  if (got < length) st = ST_IS_DAMAGED;
  else target.assign(reinterpret_cast<const char*>(bytes), length);
  pool_put(os->pool, bytes, std::max<std::uint32_t>(got, 4));
  return st;
}

// Copies a target text into the opening's link buffer (grown as needed),
// followed by a zero byte.
status_t keep_link_text(open_store* os, const std::string& target) {
  if (os->link_size < target.size() + 1) {
    auto* buffer = static_cast<char*>(pool_get(os->pool, static_cast<std::uint32_t>(target.size() + 1)));
    if (buffer == nullptr) return ST_NO_MEMORY;
    pool_put(os->pool, os->link_buffer, os->link_size);
    os->link_buffer = buffer;
    os->link_size = static_cast<std::uint32_t>(target.size() + 1);
  }
  std::memcpy(os->link_buffer, target.data(), target.size());
  os->link_buffer[target.size()] = 0;
  return ST_OK;
}

// A link that has an open node is followed under an item read lock, so that
// a task rewriting or moving it keeps others from following it meanwhile.
class link_lock {
 public:
  link_lock(open_store* os, item_token* t)
      : os_(os), owner_(t->lock_owner != nullptr ? t->lock_owner : current_owner()) {}
  link_lock(const link_lock&) = delete;
  link_lock& operator=(const link_lock&) = delete;
  ~link_lock() { rlslock(os_, handle_); }
  status_t take(open_node* link) {
    if (link == nullptr) return ST_OK;
    return getlock(os_, link, OF_READ, owner_, &handle_, nullptr);
  }

 private:
  open_store* os_;
  void* owner_;
  void* handle_ = nullptr;
};

}  // namespace

status_t link_text(open_store* os, const std::uint8_t* image) {
  std::string target;
  status_t st = link_target(os, image, target);
  if (st_failed(st)) return st;
  return keep_link_text(os, target);
}

std::string node_path(const open_store* os, const open_node* n) {
  if (n == nullptr) return "";
  if (n->parent == n || n->parent == nullptr) return std::string(1, path_separator(os));
  std::string path;
  for (const open_node* at = n; at != nullptr && at->parent != at; at = at->parent) {
    if (numeric_name(at) && at->parent != nullptr && at->parent->parent != at->parent) {
      // A generation reads as its numbered directory's name, '#' and the number.
      char digits[12];
      std::string suffix(1, os->generation_marker != 0 ? os->generation_marker : '#');
      suffix.append(digits, static_cast<std::size_t>(wzcichr(static_cast<std::int32_t>(load_u32(at->image + IMAGE_TEXTS)), digits)));
      path.insert(0, suffix);
      at = at->parent;
    }
    path.insert(0, name_of(at));
    path.insert(path.begin(), path_separator(os));
  }
  return path;
}

status_t pathsub(open_store* os, int mode, open_node* first, open_node* second, std::uint32_t kind,
                 const char* name, std::int32_t name_length, std::int32_t number, std::int32_t message) {
  auto word_of = [](const open_node* n) { return kind_word(n != nullptr ? n->image[IMAGE_KIND] : 0); };
  std::string one, two;
  int values = 1;
  switch (mode) {
    case 0: {
      char alias[256];
      std::int32_t n = 0;
      host::yhlalia(os->library_reference, alias, sizeof alias, &n);
      n = std::min<std::int32_t>(std::max(n, 0), sizeof alias);
      std::int32_t trimmed = n, offset = 0;
      wzbjls(alias, n, 'L', &trimmed, &offset, ' ');
      one = kind_word(1) + " " + std::string(alias, static_cast<std::size_t>(trimmed)) + "." +
            std::string(os->member_name, static_cast<std::size_t>(std::clamp<std::int16_t>(os->name_length, 0, 32)));
      break;
    }
    case 1:
      values = 2;
      one = word_of(first);
      two = node_path(os, first);
      break;
    case 2:
      values = 2;
      one = word_of(first) + " " + node_path(os, first);
      two = word_of(second) + " " + node_path(os, second);
      break;
    case 4: {
      values = 2;
      char text[256];
      std::int32_t n = 0;
      if (!st_failed(host::wkread(STORE_MESSAGES, message, text, sizeof text, &n)))
        one.assign(text, static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, sizeof text)));
      two = word_of(first) + " " + node_path(os, first);
      break;
    }
    case 8: {
      one = kind_word(kind) + " ";
      std::string path = node_path(os, first);
      one += path;
      bool numbered = first != nullptr && (load_u16(first->image + IMAGE_FLAGS) & FLAG_NUMBERED) != 0;
      if (!numbered && name != nullptr && name_length > 0) {
        if (path.empty() || path.back() != path_separator(os)) one += os->separator;
        one.append(name, static_cast<std::size_t>(name_length));
      }
      if (number > 0) {
        char digits[12];
        one += '#';
        one.append(digits, static_cast<std::size_t>(wzcichr(number, digits)));
      }
      break;
    }
    default:
      return ST_OK;
  }
  return host::wrmksub(values, one.data(), static_cast<std::int32_t>(one.size()), two.data(),
                       static_cast<std::int32_t>(two.size()));
}

status_t pathxst(item_token* t, const char* name, std::int32_t length, std::int32_t number, std::uint32_t kind,
                 std::uint32_t flags, open_node** node) {
  open_store* os = t->os;
  open_node* d = *node;
  if (d == nullptr) {
    if (length == 4 && std::memcmp(name, "ROOT", 4) == 0) {
      status_t st = load_root(t, node);
      if (st == ST_IS_NOT_FOUND) pathsub(os, 8, nullptr, nullptr, KIND_DIRECTORY, name, length, 0, 0);
      return st;
    }
    return fail(t, ST_IS_BAD_PATH, d, kind, name, length, number);
  }
  if (!is_directory(d)) return fail(t, ST_IS_BAD_PATH, d, kind, name, length, number);
  // Generations are reached through their numbered directory, never by name.
  if ((load_u16(d->image + IMAGE_FLAGS) & FLAG_NUMBERED) != 0)
    return fail(t, ST_IS_NO_GENERATION, d, kind, name, length, number);
  bool creating = (flags & (PATH_WRITE | PATH_KEEP_PAGE)) != 0 && (flags & PATH_INNER) == 0;
  open_node* found = nullptr;
  for (open_node* c = d->child; c != nullptr; c = c->next)
    if (host::wzsxcmn(name, length, reinterpret_cast<const char*>(c->image + IMAGE_TEXTS),
                      c->image[IMAGE_NAME_LENGTH]) == 0) {
      found = c;
      break;
    }
  // A numbered directory found open and asked for a generation needs no
  // position in its own directory.
  bool descend = found != nullptr && number != 0 && numbered(found);
  const std::uint8_t* image = found != nullptr ? found->image : nullptr;
  std::uint16_t slot = found != nullptr ? found->entry_slot : 0;
  if (found == nullptr || (creating && !descend)) {
    std::uint8_t* disk = nullptr;
    status_t st = pathlup(os, name, length, d, &slot, &disk);
    if (st == ST_IS_NOT_FOUND) {
      if ((flags & (PATH_WRITE | PATH_CREATE)) != 0 && (flags & PATH_INNER) == 0) return st;
      return fail(t, st, d, kind, name, length, number);
    }
    if (st_failed(st)) return st;
    if (found == nullptr) image = disk;
  }
  if (number != 0) {
    if ((load_u16(image + IMAGE_FLAGS) & FLAG_NUMBERED) == 0)
      return fail(t, ST_IS_NO_GENERATION, d, kind, name, length, number);
    if (found == nullptr) {
      open_node* x = d;
      status_t st = treeadd(os, image, &x);
      if (st_failed(st)) return st;
      x->entry_page = entries_page(d);
      x->entry_slot = slot;
      found = x;
    }
    // Descend by number: -1 is the newest generation, or the next one when
    // writing. On 0x8001F8A1 *node is the numbered directory, whose index
    // position is where the generation goes.
    open_node* x = found;
    d = x;
    std::uint32_t highest = load_u32(x->image + IMAGE_GENERATIONS);
    std::int64_t wanted = number;
    if (number == -1) wanted = (flags & PATH_WRITE) != 0 ? std::int64_t{highest} + 1 : highest;
    open_node* generation = nullptr;
    status_t st = ST_IS_NOT_FOUND;
    if (wanted >= 1 && wanted <= 0xffffffffLL) {
      std::uint8_t key[4];
      kiv::store_u32(key, static_cast<std::uint32_t>(wanted));
      for (open_node* c = x->child; c != nullptr; c = c->next)
        if (numeric_name(c) && load_u32(c->image + IMAGE_TEXTS) == static_cast<std::uint32_t>(wanted)) {
          generation = c;
          break;
        }
      if (generation != nullptr) {
        image = generation->image;
        slot = generation->entry_slot;
        st = ST_OK;
        if (creating) {  // the position, for a replacing write
          std::uint8_t* disk = nullptr;
          std::uint16_t at = 0;
          st = pathlup(os, reinterpret_cast<const char*>(key), 4, x, &at, &disk);
        }
      } else if (wanted <= highest || number == -1) {
        std::uint8_t* disk = nullptr;
        st = pathlup(os, reinterpret_cast<const char*>(key), 4, x, &slot, &disk);
        if (st == ST_OK) image = disk;
      }
    }
    if (st == ST_IS_NOT_FOUND) {
      *node = x;
      if ((flags & (PATH_WRITE | PATH_CREATE)) != 0 && (flags & PATH_INNER) == 0) return st;
      return fail(t, st, x, kind, name, length, number);
    }
    if (st_failed(st)) return st;
    found = generation;
  } else if (found != nullptr && numbered(found)) {
    *node = found;  // number 0: the numbered directory itself
    return ST_OK;
  }
  if ((flags & (PATH_NO_REPLACE | PATH_WRITE)) == (PATH_NO_REPLACE | PATH_WRITE))
    return fail(t, ST_IS_EXISTS, d, kind, name, length, number);
  bool link = entry_kind(image) == KIND_LINK;
  if (!link || (kind & KIND_LINK) != 0) {
    if (found == nullptr) {
      open_node* n = d;
      status_t st = treeadd(os, image, &n);
      if (st_failed(st)) return st;
      n->entry_page = entries_page(d);
      n->entry_slot = slot;
      found = n;
    }
    *node = found;
    if (!link || (flags & (PATH_LINK_TEXT | PATH_FOLLOW)) == 0) return ST_OK;
    image = found->image;
  }
  // Follow the link, under its read lock when it has a node; the lock goes
  // with this frame on every way out.
  link_lock lock(os, t);
  status_t st = lock.take(found);
  if (st_failed(st)) return st;
  std::string target;
  st = link_target(os, image, target);
  if (st_failed(st)) return st;
  if ((flags & PATH_LINK_TEXT) != 0 && (kind & KIND_LINK) != 0) return keep_link_text(os, target);
  if (target.empty()) return fail(t, ST_IS_EMPTY_LINK, d, kind, name, length, number);
  // A chain of links deeper than the bound is a cycle or as good as one.
  if (t->link_depth >= MAX_LINK_DEPTH) return fail(t, ST_IS_LINK_TOO_DEEP, d, kind, name, length, number);
  ++t->link_depth;
  const char* text = target.c_str();
  std::int32_t text_length = static_cast<std::int32_t>(target.size());
  std::int32_t generation = 0;
  open_node* from = numbered(d) ? d->parent : d;  // a generation's links start beside its numbered directory
  st = pathprs(t, &text, &text_length, &generation, kind & ~KIND_LINK, (flags | PATH_GENERATIONS) & ~PATH_LINK_TEXT,
               &from);
  --t->link_depth;
  if (!st_failed(st)) *node = from;
  return st;
}

std::int32_t generation_suffix(const open_store* os, const char* text, std::int32_t n, std::int32_t* name_length) {
  *name_length = n;
  if (n < 3) return 0;
  std::int32_t hash = -1;
  for (std::int32_t i = n - 1; i > 0; --i)
    if (text[i] == os->generation_marker) {
      hash = i;
      break;
    }
  if (hash <= 0 || hash + 1 >= n) return 0;
  std::int32_t value = 0;
  if (host::wzrlchr(text + hash + 1, n - hash - 1, &value) != n - hash - 1) return 0;
  *name_length = hash;
  return value;
}

status_t leading_step(item_token* t, std::uint32_t root_flags, open_node** at, const char** text,
                      std::int32_t* length, path_start* start) {
  const char sep = path_separator(t->os);
  *start = path_start::relative;
  if (*length <= 0 || (*text)[0] != sep) return ST_OK;
  if (*length >= 2 && (*text)[1] == sep) {
    if (*at == nullptr) {
      *start = path_start::no_parent;
      return ST_OK;
    }
    *start = path_start::parent;
    *at = (*at)->parent;
    *text += 2;
    *length -= 2;
    return ST_OK;
  }
  open_node* root = nullptr;
  status_t st = pathxst(t, "ROOT", 4, 0, KIND_DIRECTORY, root_flags, &root);
  if (st_failed(st)) return st;
  *start = path_start::root;
  *at = root;
  ++*text;
  --*length;
  return ST_OK;
}

status_t pathprs(item_token* t, const char** text_io, std::int32_t* length_io, std::int32_t* number,
                 std::uint32_t kind, std::uint32_t flags, open_node** node) {
  open_store* os = t->os;
  const char* text = *text_io;
  std::int32_t length = *length_io < 0 ? static_cast<std::int32_t>(std::strlen(text)) : *length_io;
  if (length == 0) return ST_OK;
  const char sep = path_separator(os);
  open_node* at = *node;
  auto bad = [&](const char* name, std::int32_t n) {
    return fail(t, ST_IS_BAD_PATH, at, kind, name, n, number != nullptr ? *number : 0);
  };
  path_start start = path_start::relative;
  if (status_t st = leading_step(t, flags, &at, &text, &length, &start); st_failed(st)) return st;
  if (start == path_start::no_parent) return bad(text, length);
  if (start == path_start::root && length == 0) {
    if (number != nullptr && *number != 0) return bad(text, 0);
    *node = at;
    *text_io = text;
    *length_io = 0;
    return ST_OK;
  }
  if (length > 0 && text[length - 1] == sep && KStrPosition(text + length - 1, 1, sep) == 0) return bad(text, length);
  for (;;) {
    std::int32_t pos = KStrPosition(text, length, sep);
    std::int32_t n = pos < 0 ? length : pos;
    std::int32_t name_length = n;
    std::int32_t generation = (flags & PATH_GENERATIONS) != 0 ? generation_suffix(os, text, n, &name_length) : 0;
    if (pos >= 0) {
      if (n == 0) {
        if (at == nullptr) return bad(text, length);
        at = at->parent;  // an empty component goes up one level
      } else {
        open_node* next = at;
        status_t st = pathxst(t, text, name_length, generation, 0, flags | PATH_INNER | PATH_FOLLOW, &next);
        if (st_failed(st)) return st;  // a missing inner component ends the walk
        if (!is_directory(next)) return bad(text, n);
        at = next;
      }
      text += pos + 1;
      length -= pos + 1;
      continue;
    }
    if (generation != 0 && number != nullptr && *number != 0) return bad(text, n);
    if (number != nullptr && generation != 0) *number = generation;
    open_node* last = at;
    status_t st = pathxst(t, text, name_length, number != nullptr ? *number : 0, kind, flags, &last);
    *node = st_failed(st) ? at : last;
    *text_io = text;
    *length_io = n;
    return st;
  }
}

}  // namespace pages
