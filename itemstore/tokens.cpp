// Item tokens: yseopen resolves (and makes) an entry, takes its item lock and
// prepares the token's data window; getlock and rlslock are the item locks.
//
// Item locks are host resource locks named by the entry's open node (16-byte
// name: the node's address, then the fixed bytes "kivpages"), taken inside
// the opening's lock context: first the parent directory at the parent level,
// then the entry inside that lock, at the entry level:
//   entry kind   mode    parent  entry
//   item/link    read     1       4
//   item/link    write    2       8
//   item         update   2       16      (link: parent 1, entry 8)
//   any          attr     1       16      (mode 0x4000: attributes and moves)
//   directory    read     1       1
//   directory    write    2       2       (8 with mode bit 0x1000: deleting)
//   directory    update   2       2
// A mode with none of the bits is taken as read; write wins over update and
// update over the attribute lock. The root has no parent lock.
#include <algorithm>
#include <vector>

#include "host/item_store_records.h"
#include "host/kernel_text.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/path_text.h"
#include "itemstore/pins.h"
#include "itemstore/routines.h"
#include "runtime/support/bytes.h"

namespace pages {

namespace {

using kiv::load_u16;
using kiv::load_u32;
using kiv::store_u16;
using kiv::store_u32;

constexpr std::uint32_t LOCK_DELETE = 0x1000, LOCK_ATTRIBUTES = 0x4000;

struct levels {
  std::uint32_t parent, entry;
};

levels levels_of(std::uint8_t kind, std::uint32_t mode) {
  bool directory = kind == KIND_DIRECTORY;
  bool link = kind == KIND_LINK;
  if ((mode & OF_WRITE) != 0)
    return directory ? levels{2, (mode & LOCK_DELETE) != 0 ? 8u : 2u} : levels{2, 8};
  if ((mode & OF_UPDATE) != 0) return directory ? levels{2, 2} : link ? levels{1, 8} : levels{2, 16};
  if ((mode & LOCK_ATTRIBUTES) != 0) return levels{1, 16};
  return directory ? levels{1, 1} : levels{1, 4};
}

status_t lock_one(void* within, open_node* node, void* owner, std::uint32_t level, void** handle) {
  host::resource_lock_request r{};
  std::memcpy(r.name, &node, sizeof node);
  std::memcpy(r.name + sizeof node, "kivpages", 16 - sizeof node);
  r.handle = within;
  r.owner = owner;
  r.level = level;
  r.operation = 2;
  status_t st = host::yzlrlok(&r);
  if (!st_failed(st)) *handle = r.handle;
  return st;
}

bool raw_inline_image(const open_store* os, const std::uint8_t* im) {
  return (load_u16(im + IMAGE_FLAGS) & (FLAG_LIST_SEGMENT | FLAG_LIST_INLINE | FLAG_COMPRESSED | FLAG_CHUNK_INLINE)) ==
             0 &&
         load_u32(im + IMAGE_LENGTH) <= INLINE_SIZE && (os->flags & OPEN_NEVER_INLINE) == 0;
}

std::uint8_t cut(std::uint32_t n) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(n, 255)); }

// Applies the attribute block's generation counter, extension and label to a
// node made or replaced by an open.
void set_attributes(std::uint8_t* im, const item_attribute_block* a) {
  const char* name = reinterpret_cast<const char*>(im + IMAGE_TEXTS);
  std::uint8_t name_length = im[IMAGE_NAME_LENGTH];
  std::vector<char> kept(name, name + name_length);
  if (a == nullptr) {
    set_texts(im, kept.data(), name_length, "", 0, "", 0);
    store_u32(im + IMAGE_GENERATIONS, 0);
    return;
  }
  std::uint8_t e = a->extension != nullptr ? cut(a->extension_length) : 0;
  std::uint8_t l = a->label != nullptr ? cut(a->label_length) : 0;
  set_texts(im, kept.data(), name_length, a->extension, e, a->label, l);
  store_u32(im + IMAGE_GENERATIONS, a->generations);
}

// The entry message (kind 8) of a path failure.
status_t with_entry(open_store* os, open_node* at, std::uint32_t kind, const char* name, std::int32_t length,
                    std::int32_t number, status_t code) {
  status_t s = pathsub(os, 8, at, nullptr, kind, name, length, number, 0);
  return s != ST_OK ? s : code;
}

// Makes entry `name` of the requested kind in directory d (whose index
// position the failed lookup left at the insertion point).
// A numbered directory (entry_flags 0x01) has kind 4, keeps the requested
// kind as the kind of its generations, and starts with no generation issued;
// a generation (0x02) is named by its 4-byte number.
status_t make_entry(item_token* t, open_node* d, const char* name, std::int32_t length, std::uint8_t kind,
                    const item_attribute_block* a, open_node** made, std::uint16_t entry_flags = 0) {
  open_store* os = t->os;
  std::vector<std::uint8_t> im(IMAGE_WITH_TEXTS, 0);
  im[IMAGE_VERSION] = 1;
  im[IMAGE_KIND] = (entry_flags & FLAG_NUMBERED) != 0 ? KIND_DIRECTORY : kind;
  im[IMAGE_CREATION_KIND] = kind;
  set_texts(im.data(), name, cut(static_cast<std::uint32_t>(length)), "", 0, "", 0);
  set_attributes(im.data(), a);
  store_u16(im.data() + IMAGE_FLAGS, entry_flags);
  if ((entry_flags & FLAG_NUMBERED) != 0) store_u32(im.data() + IMAGE_GENERATIONS, 0);
  open_node* n = d;
  status_t st = treeadd(os, im.data(), &n);
  if (st_failed(st)) return st;
  st = diradd(os, n);
  if (st_failed(st)) {
    nnodedel(os, n, 0);
    return st;
  }
  *made = n;
  return ST_OK;
}

// Makes generation `number` (-1: the next one) of numbered directory x,
// which the failed lookup left at the insertion point. Without the copy rule
// (0x2000) a number above the generation counter is refused; with it, any
// number that is not below the counter.
status_t make_generation(item_token* t, open_node* x, std::int32_t number, std::uint8_t kind, std::uint32_t flags,
                         const item_attribute_block* a, open_node** made) {
  open_store* os = t->os;
  std::uint32_t counter = load_u32(x->image + IMAGE_GENERATIONS);
  bool refused = (flags & OF_COPY_GENERATIONS) == 0
                     ? number < -1 || (number > 0 && static_cast<std::uint32_t>(number) > counter)
                     : number < -1 || (number >= 0 && static_cast<std::uint32_t>(number) >= counter);
  if (number == 0) refused = true;
  if (refused) return with_entry(os, x, kind, nullptr, 0, number, ST_IS_NO_GENERATION);
  if (x->image[IMAGE_CREATION_KIND] != 0 && x->image[IMAGE_CREATION_KIND] != kind)
    return with_entry(os, x, kind, nullptr, 0, number, ST_IS_WRONG_KIND);
  std::uint8_t key[4];
  store_u32(key, number < 1 ? 0u : static_cast<std::uint32_t>(number));
  return make_entry(t, x, reinterpret_cast<const char*>(key), 4, kind, a, made, FLAG_NUMERIC_NAME);
}

// Resolves the path from `at`, making what is missing (write and update
// opens). The last component gets the requested kind.
status_t walk(item_token* t, open_node* at, const char* text, std::int32_t length, std::int32_t number,
              std::uint8_t kind, std::uint32_t flags, const item_attribute_block* a, open_node** out) {
  open_store* os = t->os;
  const char sep = path_separator(os);
  const bool making = (flags & (OF_WRITE | OF_UPDATE)) != 0;
  path_start start = path_start::relative;
  if (status_t st = leading_step(t, PATH_READ, &at, &text, &length, &start); st_failed(st)) return st;
  if (start == path_start::no_parent) return ST_IS_BAD_PATH;
  if (start != path_start::relative && length == 0) {
    *out = at;
    return ST_OK;
  }
  if (length == 0) {  // an empty name opens the directory itself
    if (at == nullptr) return ST_IS_BAD_PATH;
    *out = at;
    return ST_OK;
  }
  if (text[length - 1] == sep) return with_entry(os, at, kind, text, length, 0, ST_IS_BAD_PATH);
  for (;;) {
    std::int32_t pos = KStrPosition(text, length, sep);
    std::int32_t n = pos < 0 ? length : pos;
    bool inner = pos >= 0;
    if (n == 0) {
      at = at->parent;
    } else {
      std::int32_t named = n;
      std::int32_t suffix = (flags & PATH_GENERATIONS) != 0 ? generation_suffix(os, text, n, &named) : 0;
      if (suffix != 0 && !inner) {
        if (number != 0) return with_entry(os, at, kind, text, n, number, ST_IS_BAD_PATH);  // a number twice
        number = suffix;
      }
      n = named;
      open_node* next = at;
      std::uint32_t f = inner ? (PATH_CREATE | PATH_FOLLOW | (flags & ~(OF_WRITE | PATH_NO_REPLACE))) : flags;
      if (!making) f = inner ? (flags | PATH_INNER | PATH_FOLLOW) : flags;
      status_t st = pathxst(t, text, n, inner ? suffix : number, inner ? 0 : kind, f, &next);
      if (st == ST_IS_NOT_FOUND && making && inner && suffix != 0) {
        return with_entry(os, at, kind, text, n, suffix, st);  // inner generations are never made
      } else if (st == ST_IS_NOT_FOUND && making) {
        if (!inner && number != 0 && next != at) {
          st = make_generation(t, next, number, kind, flags, a, &next);
        } else {
          // In a plain directory only -1 (a new generation) may be asked
          // for: it makes the numbered directory and its first generation.
          if (!inner && number != 0 && number != -1)
            return with_entry(os, at, kind, text, n, number, ST_IS_NO_GENERATION);
          bool numbered = !inner && number == -1;
          st = make_entry(t, at, text, n, inner ? KIND_DIRECTORY : kind, inner ? nullptr : a, &next,
                          numbered ? FLAG_NUMBERED : 0);
          if (!st_failed(st) && numbered) st = make_generation(t, next, -1, kind, flags, a, &next);
        }
        if (st_failed(st)) return st;
        flags = (flags & OF_NO_LOCK) | OF_WRITE;
      } else if (st_failed(st)) {
        return st;
      }
      if (inner && entry_kind(next->image) != KIND_DIRECTORY)
        return with_entry(os, next, kind, nullptr, 0, 0, ST_IS_BAD_PATH);
      at = next;
    }
    if (!inner) break;
    text += pos + 1;
    length -= pos + 1;
  }
  *out = at;
  return ST_OK;
}

// The root: found, or made by a write or update open. A new root carries the
// kind it is opened with (1 or 5) both as its kind and as its kind at
// creation.
status_t open_root(item_token* t, std::uint32_t flags, const item_attribute_block* a, open_node** out) {
  open_node* root = nullptr;
  status_t st = pathxst(t, "ROOT", 4, 0, KIND_DIRECTORY, PATH_READ, &root);
  if (st == ST_IS_NOT_FOUND && (flags & (OF_WRITE | OF_UPDATE)) != 0) {
    std::vector<std::uint8_t> im(IMAGE_WITH_TEXTS, 0);
    im[IMAGE_VERSION] = 1;
    im[IMAGE_KIND] = static_cast<std::uint8_t>(t->kind);
    im[IMAGE_CREATION_KIND] = static_cast<std::uint8_t>(t->kind);
    set_texts(im.data(), "ROOT", 4, "", 0, "", 0);
    set_attributes(im.data(), a);
    root = nullptr;
    st = treeadd(t->os, im.data(), &root);
    if (st_failed(st)) return st;
    st = diradd(t->os, root);
    if (st_failed(st)) {
      nnodedel(t->os, root, 0);
      return st;
    }
  }
  if (st_failed(st)) return st;
  *out = root;
  return ST_OK;
}

}  // namespace

status_t getlock(open_store* os, open_node* node, std::uint32_t mode, void* owner, void** handle, void** second) {
  *handle = nullptr;
  if (second != nullptr) *second = nullptr;
  levels l = levels_of(entry_kind(node->image), mode);
  void* parent = nullptr;
  status_t st = ST_OK;
  bool root = node->parent == node || node->parent == nullptr;
  // Deleting the only generation of a numbered directory deletes the
  // numbered directory too: its own directory is locked for writing first
  // (handle through `second`) and the numbered directory at the entry level
  // of a deletion.
  void* grandparent = nullptr;
  if ((mode & LOCK_DELETE) != 0 && !root && second != nullptr &&
      (load_u16(node->image + IMAGE_FLAGS) & FLAG_NUMERIC_NAME) != 0 &&
      (load_u16(node->parent->image + IMAGE_FLAGS) & FLAG_NUMBERED) != 0 && load_u32(node->parent->image) == 1 &&
      node->parent->parent != nullptr && node->parent->parent != node->parent) {
    st = lock_one(os->lock_context, node->parent->parent, owner, 2, &grandparent);
    l.parent = 8;
  }
  if (!root && !st_failed(st)) st = lock_one(os->lock_context, node->parent, owner, l.parent, &parent);
  if (st_failed(st) && grandparent != nullptr) {
    rlslock(os, grandparent);
    grandparent = nullptr;
  }
  void* entry = nullptr;
  if (!st_failed(st)) {
    st = lock_one(root ? os->lock_context : parent, node, owner, l.entry, &entry);
    if (st_failed(st) && parent != nullptr) rlslock(os, parent);
    if (st_failed(st) && grandparent != nullptr) rlslock(os, grandparent);
  }
  if (st == host::ST_RESOURCE_IN_USE) return entry_message(os, node, ST_IS_IN_USE);
  if (st_failed(st)) return st;
  if (second != nullptr) *second = grandparent;
  *handle = root ? entry : parent;
  return ST_OK;
}

void rlslock(open_store*, void* handle) {
  if (handle == nullptr) return;
  host::resource_lock_request r{};
  r.handle = handle;
  r.operation = 3;
  host::yzlrnlk(&r);
}

// Unlinks a token from its node (the node stays).
void unlink_token(item_token* t) {
  open_node* n = t->node;
  if (n == nullptr) return;
  for (item_token** at = &n->first_token; *at != nullptr; at = &(*at)->next_token)
    if (*at == t) {
      *at = t->next_token;
      break;
    }
  if (n->tokens > 0) --n->tokens;
  t->next_token = nullptr;
}

namespace {

// Sets the token's data window up for the node's contents.
status_t prepare_window(item_token* t, bool existed, item_attribute_block* a) {
  open_store* os = t->os;
  std::uint8_t* im = t->node->image;
  if ((t->flags & OF_READ) == 0) {
    start_writing(t);
    if (t->buffer == nullptr) return ST_NO_MEMORY;
    if (existed && t->saved == nullptr && load_u32(im + IMAGE_LENGTH) > 0 && !raw_inline_image(os, im)) {
      t->saved = static_cast<std::uint8_t*>(pool_get(os->pool, SAVED_IMAGE));
      if (t->saved == nullptr) return ST_NO_MEMORY;
      std::memcpy(t->saved, im, IMAGE_SIZE);
    }
    if ((t->flags & OF_WRITE) != 0) empty_item(t);  // a write open replaces the contents
    return ST_OK;
  }
  start_reading(t);
  bool raw = (t->flags & TOKEN_RAW) != 0 && (load_u16(im + IMAGE_FLAGS) & FLAG_COMPRESSED) != 0;
  t->total = raw ? load_u32(im + IMAGE_STORED) : load_u32(im + IMAGE_LENGTH);
  t->unread = t->total;
  if ((t->flags & (OF_READ | OF_WHOLE)) == (OF_READ | OF_WHOLE)) {
    // The stored length is not trusted with memory: the buffer grows as the
    // bytes arrive, up to it.
    const std::uint32_t length = t->total;
    auto size_of = [](std::uint32_t n) { return std::max<std::uint32_t>((n + 3) & ~3u, 4); };
    std::uint32_t capacity = std::min<std::uint32_t>(length, 1u << 20);
    auto* whole = static_cast<std::uint8_t*>(pool_get(os->pool, size_of(capacity)));
    if (whole == nullptr) return ST_NO_MEMORY;
    std::uint32_t got = 0;
    status_t st = ST_OK;
    while (got < length) {
      if (got < capacity) {
        // Straight into the buffer while the bytes need no expanding.
        std::uint32_t k = 0;
        st = readdirect(t, whole + got, capacity - got, k);
        if (st_failed(st)) break;
        got += k;
        if (k > 0) continue;
      }
      st = readbuf(t);
      if (st_failed(st) || st == ST_IS_END) break;
      std::uint32_t k = std::min(t->size, length - got);
      if (got + k > capacity) {
        std::uint32_t grown = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(2ull * capacity, got + k), length));
        auto* bigger = static_cast<std::uint8_t*>(pool_get(os->pool, size_of(grown)));
        if (bigger == nullptr) {
          st = ST_NO_MEMORY;
          break;
        }
        std::memcpy(bigger, whole, got);
        pool_put(os->pool, whole, size_of(capacity));
        whole = bigger;
        capacity = grown;
      }
      std::memcpy(whole + got, t->buffer + t->position, k);
      got += k;
      t->position = t->size;
    }
    if (st == ST_IS_END) st = got == length ? ST_OK : ST_IS_DAMAGED;
    finish_token(t);
    if (st_failed(st)) {
      pool_put(os->pool, whole, size_of(capacity));
      return st;
    }
    t->buffer = whole;
    t->allocated = size_of(capacity);
    t->position = 0;
    t->size = length;
    t->ended = true;
    if (a != nullptr) {
      a->content = whole;
      a->content_length = length;
    }
  }
  return ST_OK;
}

}  // namespace

status_t getparm(open_store* os, open_node* node, item_attribute_block* a);
status_t empty_for_replace(item_token* parent, const char* name, std::int32_t length, std::int32_t number,
                           std::uint32_t flags, open_node** emptied);

extern "C" status_t yseopen(void* parent, item_token** token, const char* name, std::int32_t length,
                            std::int32_t* number, std::uint32_t kind, std::uint32_t flags,
                            item_attribute_block* attributes) {
  engine_guard guard;
  if (token == nullptr || parent == nullptr) return ST_BAD_ITEM;
  *token = nullptr;
  void* owner = attributes != nullptr && attributes->lock_owner != nullptr ? attributes->lock_owner : current_owner();
  const bool root = kind == KIND_ROOT || kind == KIND_ROOT_5;
  open_store* os;
  open_node* start = nullptr;
  if (root) {
    os = static_cast<open_store*>(parent);
  } else {
    auto* p = static_cast<item_token*>(parent);
    if (std::memcmp(p->eye, "ITOK", 4) != 0) return ST_BAD_ITEM;
    os = p->os;
    start = p->node;
  }
  if ((flags & (OF_WRITE | OF_UPDATE)) != 0 && os->read_only) return store_message(os, ST_IS_READ_ONLY);
  auto* t = static_cast<item_token*>(pool_get(os->pool, sizeof(item_token)));
  if (t == nullptr) return ST_NO_MEMORY;
  std::memcpy(t->eye, "ITOK", 4);
  t->os = os;
  t->kind = kind;
  t->flags = flags;
  t->lock_owner = owner;
  if (root && (flags & OF_NEVER_INLINE) != 0) os->flags |= OPEN_NEVER_INLINE;
  if (kind != KIND_ROOT && kind != KIND_ROOT_5 && kind != KIND_DIRECTORY && kind != KIND_ITEM && kind != KIND_LINK) {
    pool_put(os->pool, t, sizeof(item_token));
    return entry_message(os, start, ST_IS_WRONG_KIND);
  }
  bool taken = false;
  status_t st = take_store_lock(os->store, taken);
  if (st_failed(st)) {
    pool_put(os->pool, t, sizeof(item_token));
    return st;
  }
  std::int32_t wanted = number != nullptr ? *number : 0;
  if (name != nullptr && length < 0) length = static_cast<std::int32_t>(std::strlen(name));
  if (name == nullptr) length = 0;
  open_node* node = nullptr;
  bool existed = true;
  if (root) {
    st = open_root(t, flags, attributes, &node);
  } else {
    bool replaced = false;
    if ((flags & OF_WRITE) != 0 && (flags & PATH_NO_REPLACE) == 0 && wanted != -1 && length > 0) {
      st = empty_for_replace(static_cast<item_token*>(parent), name, length, wanted, flags, &node);
      if (st == ST_OK) {
        replaced = true;
        std::uint8_t* im = node->image;
        if (load_u32(im + IMAGE_LENGTH) > 0 && !raw_inline_image(os, im) && entry_kind(im) != KIND_DIRECTORY) {
          t->saved = static_cast<std::uint8_t*>(pool_get(os->pool, SAVED_IMAGE));
          if (t->saved == nullptr) st = ST_NO_MEMORY;
          else std::memcpy(t->saved, im, IMAGE_SIZE);
        }
        // The entry starts empty: its old contents live on in the saved image.
        store_u32(im + IMAGE_LENGTH, 0);
        std::memset(im + IMAGE_INLINE, 0, INLINE_SIZE);
        std::memset(im + IMAGE_FIRST_CHUNK, 0, 8);
        drop_lists(os, node);
        im[IMAGE_KIND] = static_cast<std::uint8_t>(kind);
        store_u16(im + IMAGE_FLAGS, static_cast<std::uint16_t>(load_u16(im + IMAGE_FLAGS) & FLAG_NUMERIC_NAME));
        set_attributes(im, attributes);
        if ((os->flags & OPEN_NO_STAMPS) == 0) {
          double now = 0;
          host::wzdttme(&now);
          double created = attributes != nullptr && attributes->created != 0 ? attributes->created : now;
          double modified = attributes != nullptr && attributes->modified != 0 ? attributes->modified : now;
          std::memcpy(im + IMAGE_CREATED, &created, 8);
          std::memcpy(im + IMAGE_MODIFIED, &modified, 8);
        }
        existed = false;
      } else if (st != ST_IS_NOT_FOUND) {
        drop_store_lock(os->store, taken);
        pool_put(os->pool, t, sizeof(item_token));
        return st;
      }
    }
    // An entry made by the walk is empty: whether it existed shows in its
    // length, which is all the window asks.
    if (!replaced) st = walk(t, start, name, length, wanted, static_cast<std::uint8_t>(kind), flags, attributes, &node);
  }
  if (st_failed(st)) {
    drop_store_lock(os->store, taken);
    pool_put(os->pool, t, sizeof(item_token));
    return st;
  }
  if (number != nullptr && wanted == -1 && node->parent != nullptr)
    *number = static_cast<std::int32_t>(load_u32(node->parent->image + IMAGE_GENERATIONS));
  t->node = node;
  t->next_token = node->first_token;
  node->first_token = t;
  ++node->tokens;
  // A root is accepted whichever root kind it was made with (and with 4, as
  // older stores wrote it).
  std::uint8_t stored = entry_kind(node->image);
  bool kind_ok = root ? stored == KIND_DIRECTORY : (stored & kind) != 0 || (load_u16(node->image + IMAGE_FLAGS) & FLAG_NUMBERED) != 0;
  if (!kind_ok) st = entry_message(os, node, ST_IS_WRONG_KIND);
  if (!st_failed(st) && (flags & OF_NO_LOCK) == 0) {
    st = getlock(os, node, flags, owner, &t->lock, nullptr);
    t->lock_flags = flags;
  }
  if (!st_failed(st) && (stored == KIND_ITEM || stored == KIND_LINK)) st = prepare_window(t, existed, attributes);
  if (st_failed(st)) {
    unlink_token(t);
    rlslock(os, t->lock);
    finish_token(t);
    if (t->saved != nullptr) pool_put(os->pool, t->saved, SAVED_IMAGE);
    if (node->tokens == 0) treedel(os, node, 0);
    pool_put(os->pool, t, sizeof(item_token));
    drop_store_lock(os->store, taken);
    return st;
  }
  *token = t;
  if (attributes != nullptr && (flags & OF_WRITE) == 0 && (flags & (OF_READ | OF_WHOLE)) != (OF_READ | OF_WHOLE))
    getparm(os, node, attributes);
  drop_store_lock(os->store, taken);
  return ST_OK;
}

}  // namespace pages
