// Copy, move and delete: ysecopy copies an entry (a directory with all below
// it), also into another store; ysemove renames inside one store and copies
// then deletes across stores; ysedel deletes an entry (a directory with all
// below it) and empties an entry an open with flag 0x2 replaces.
//
// A copy or move of a directory into its own subtree is refused whenever
// source and target share a store (two openings of one file included): the
// copy takes every entry below the source, so it must never meet its own
// output.
#include <algorithm>
#include <string>
#include <vector>

#include "host/item_store_records.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/pins.h"
#include "itemstore/routines.h"
#include "runtime/support/bytes.h"

namespace pages {

namespace {

using kiv::load_u16;
using kiv::load_u32;
using kiv::store_u16;
using kiv::store_u32;

constexpr std::uint32_t DEL_REPLACE = 0x2;
constexpr std::uint32_t PASS_ON = PATH_GENERATIONS | PATH_FOLLOW;

std::uint8_t kind_of(const open_node* n) { return entry_kind(n->image); }
bool directory(const open_node* n) { return kind_of(n) == KIND_DIRECTORY; }
bool is_root(const open_node* n) { return n->parent == n || n->parent == nullptr; }
bool numbered(const open_node* n) { return (load_u16(n->image + IMAGE_FLAGS) & FLAG_NUMBERED) != 0; }

std::string name_of(const open_node* n) {
  return std::string(reinterpret_cast<const char*>(n->image + IMAGE_TEXTS), n->image[IMAGE_NAME_LENGTH]);
}

// Resolves name from the token's directory; with an empty name the token's
// own entry.
status_t resolve(item_token* t, const char* name, std::int32_t length, std::int32_t number, std::uint32_t kind,
                 std::uint32_t flags, open_node** node) {
  *node = t->node;
  if (name == nullptr) return ST_OK;
  if (length < 0) length = static_cast<std::int32_t>(std::strlen(name));
  if (length == 0) return ST_OK;
  const char* text = name;
  std::int32_t len = length, num = number;
  return pathprs(t, &text, &len, &num, kind, flags, node);
}

void drop_unused(open_store* os, open_node* n) {
  if (n != nullptr && n->first_token == nullptr && n->tokens == 0 && n->child == nullptr && !is_root(n))
    treedel(os, n, 0);
}

// The message of a refused copy or move: the catalogue's word for the
// operation and the entry's path.
status_t refuse(open_store* os, open_node* n, bool move, status_t code) {
  status_t s = pathsub(os, 4, n, nullptr, 0, nullptr, 0, 0, move ? 176 : 177);
  return s != ST_OK ? s : code;
}

// Whether entry n can be taken out of its directory: the directories whose
// entries are rewritten after n leaves the index must be where their nodes
// say, or n would be gone from an index that the file's entry of its
// directory still lists. Asked before anything changes.
status_t unlink_ready(open_store* os, const open_node* n) {
  open_node* d = n->parent;
  if (d == nullptr || d == n) return ST_IS_BAD_PATH;
  status_t st = entry_in_place(os, d);
  if (!st_failed(st) && numbered(d) && d->parent != nullptr && d->parent != d) st = entry_in_place(os, d->parent);
  return st;
}

// Takes entry n (not the root) out of its parent directory and keeps the
// counts: a directory counts its plain entries and the generations of each
// numbered directory in it, a numbered directory its generations. A
// generation leaving its numbered directory is counted out of the directory
// above too; the last one takes the numbered directory with it (*emptied,
// whose node the caller drops once n's is gone) unless 0x2000 keeps it or a
// token is open on it, which must go on naming an entry.
status_t unlink_entry(open_store* os, open_node* n, std::uint32_t flags, open_node** emptied) {
  open_node* d = n->parent;
  status_t st = unlink_ready(os, n);
  if (st_failed(st)) return st;
  st = remove_entry(os, n);
  if (!st_failed(st) && numbered(d)) {
    std::uint32_t generations = load_u32(d->image);
    if (generations > 0) store_u32(d->image, --generations);
    if (generations == 0 && (flags & OF_COPY_GENERATIONS) == 0 && !is_root(d) && d->first_token == nullptr) {
      st = remove_entry(os, d);
      *emptied = d;
    } else {
      st = dirupdt(os, d, nullptr, 0);
    }
    d = d->parent;
  }
  if (st_failed(st)) return st;
  std::uint32_t counted = numbered(n) ? load_u32(n->image) : 1;  // a numbered directory: its generations
  std::uint32_t entries = load_u32(d->image);
  store_u32(d->image, entries > counted ? entries - counted : 0);
  return dirupdt(os, d, nullptr, 0);
}

status_t delete_entry(item_token* t, const char* name, std::int32_t length, std::int32_t number, std::uint32_t flags,
                      open_node** emptied);

// Deletes every entry of directory node d (whose lock the caller holds).
status_t delete_children(open_store* os, open_node* d, std::uint32_t flags) {
  auto* lister = static_cast<item_token*>(pool_get(os->pool, sizeof(item_token)));
  if (lister == nullptr) return ST_NO_MEMORY;
  std::memcpy(lister->eye, "ITOK", 4);
  lister->os = os;
  lister->node = d;
  lister->kind = KIND_DIRECTORY;
  lister->flags = OF_READ | OF_NO_LOCK;
  lister->next_token = d->first_token;
  d->first_token = lister;
  ++d->tokens;
  std::uint8_t record[ENTRY_RECORD_SIZE];
  status_t st = ST_OK;
  for (;;) {
    lister->listing = false;  // the first entry left, every time
    st = dirread(lister, record);
    if (st != ST_OK) break;
    std::uint32_t name_length = load_u16(record + 2);
    std::int32_t generation = static_cast<std::int32_t>(load_u32(record + 8));
    if (numbered(d)) {
      // A generation is found by number through its numbered directory's
      // name, from the directory above; the numbered directory itself stays
      // for its own delete to remove.
      item_token above{};
      std::memcpy(above.eye, "ITOK", 4);
      above.os = os;
      above.node = d->parent;
      std::string own = name_of(d);
      st = delete_entry(&above, own.data(), static_cast<std::int32_t>(own.size()), generation,
                        (flags & PATH_GENERATIONS) | OF_COPY_GENERATIONS, nullptr);
    } else {
      st = delete_entry(lister, reinterpret_cast<const char*>(record + 36), static_cast<std::int32_t>(name_length),
                        generation, flags & PATH_GENERATIONS, nullptr);
    }
    if (st_failed(st)) {
      if ((flags & DEL_REPLACE) == 0 && st == ST_IS_IN_USE) st = ST_IS_CHILD_IN_USE;
      if ((flags & DEL_REPLACE) != 0 && st == ST_IS_CHILD_IN_USE) st = ST_IS_IN_USE;
      break;
    }
  }
  if (st == ST_IS_END) st = ST_OK;
  unlink_token(lister);
  pool_put(os->pool, lister, sizeof(item_token));
  return st;
}

status_t delete_entry(item_token* t, const char* name, std::int32_t length, std::int32_t number, std::uint32_t flags,
                      open_node** emptied) {
  open_store* os = t->os;
  if (os->read_only) return store_message(os, ST_IS_READ_ONLY);
  const bool replace = (flags & DEL_REPLACE) != 0;
  bool taken = false;
  status_t st = take_store_lock(os->store, taken);
  if (st_failed(st)) return st;
  open_node* n = nullptr;
  st = resolve(t, name, length, number, KIND_LINK, (flags & PASS_ON) | (replace ? PATH_CREATE : PATH_READ), &n);
  if (st_failed(st)) {
    drop_store_lock(os->store, taken);
    return st;
  }
  if (!replace && (n->first_token != nullptr || n == t->node)) {
    // An entry with a token open on it (the caller's own included) would be
    // left with a node that names nothing.
    st = entry_message(os, n, ST_IS_IN_USE);
    drop_store_lock(os->store, taken);
    return st;
  }
  void* lock = nullptr;
  void* outer_lock = nullptr;  // a numbered directory's own directory, when its last generation goes
  if ((flags & OF_NO_LOCK) == 0) st = getlock(os, n, directory(n) ? OF_READ : OF_WRITE, current_owner(), &lock, nullptr);
  if (st_failed(st)) {
    drop_unused(os, n);
    drop_store_lock(os->store, taken);
    return st;
  }
  ++n->tokens;
  if (directory(n) && load_u32(n->image) > 0) st = delete_children(os, n, flags);
  if (!st_failed(st) && directory(n) && (flags & OF_NO_LOCK) == 0) {
    rlslock(os, lock);
    lock = nullptr;
    st = getlock(os, n, OF_WRITE | 0x1000, current_owner(), &lock, &outer_lock);
  }
  // A replaced item keeps its contents until the open that replaces it
  // has written the new entry (they go at its close).
  if (!st_failed(st) && !directory(n) && !replace) st = retdata(os, n);
  if (!st_failed(st) && replace) {
    // The entry stays, emptied, for the open that replaces it.
    --n->tokens;
    if (emptied != nullptr) *emptied = n;
    rlslock(os, lock);
    rlslock(os, outer_lock);
    drop_store_lock(os->store, taken);
    return ST_OK;
  }
  open_node* emptied_numbered = nullptr;
  if (!st_failed(st) && !is_root(n)) st = unlink_entry(os, n, flags, &emptied_numbered);
  --n->tokens;
  rlslock(os, lock);
  rlslock(os, outer_lock);
  if (!st_failed(st) && !is_root(n)) {
    drop_lists(os, n);
    treedel(os, n, 0);
    if (emptied_numbered != nullptr) drop_unused(os, emptied_numbered);
  } else {
    drop_unused(os, n);
  }
  drop_store_lock(os->store, taken);
  return st;
}

// True when node lies in the subtree of ancestor (or is it).
bool within(const open_node* node, const open_node* ancestor) {
  for (const open_node* at = node; at != nullptr; at = at->parent) {
    if (at == ancestor) return true;
    if (is_root(at)) break;
  }
  return false;
}

// Refuses a target that lies in the source's subtree (or is the source):
// a copy or move there would meet its own output. The openings of one file
// share their nodes, so the test is one of identity.
status_t vrfylvl(open_store* os, open_node* s, open_node* t, bool move) {
  return within(t, s) ? refuse(os, s, move, ST_IS_INTO_ITSELF) : ST_OK;
}

// Resolves a copy's source (a link ending the path is the link itself
// unless links are followed) and its target. A missing target answers
// ST_IS_NOT_FOUND with the directory it would be made in, or null when the
// target is the target token's own entry; a source directory cannot land
// on an item. On any other failure no node is kept (*s_out stays null).
status_t srctgt(item_token* source, const char* name, std::int32_t length, std::int32_t number, open_node** s_out,
                item_token* target, const char* target_name, std::int32_t target_length, open_node** t_out,
                std::uint32_t flags) {
  open_node* s = nullptr;
  status_t st = resolve(source, name, length, number, (flags & PATH_FOLLOW) != 0 ? 0 : KIND_LINK,
                        PATH_READ | (flags & PASS_ON), &s);
  if (st_failed(st)) return st;
  open_node* t = nullptr;
  status_t found = target_name != nullptr && target_length != 0
                       ? resolve(target, target_name, target_length, 0, 0, PATH_CREATE | (flags & PATH_GENERATIONS), &t)
                       : (t = target->node, ST_OK);
  if (st_failed(found) && found != ST_IS_NOT_FOUND) {
    drop_unused(source->os, s);
    return found;
  }
  if (found == ST_OK && t != s && directory(s) && !directory(t)) {
    st = refuse(source->os, s, false, ST_IS_NOT_DIRECTORY);
    drop_unused(target->os, t);
    drop_unused(source->os, s);
    return st;
  }
  *s_out = s;
  *t_out = t;
  return found;
}

// The attribute block a copy gives its target.
item_attribute_block attributes_of(const open_node* n) {
  item_attribute_block a{};
  const std::uint8_t* im = n->image;
  const char* texts = reinterpret_cast<const char*>(im + IMAGE_TEXTS);
  a.extension = texts + im[IMAGE_NAME_LENGTH];
  a.extension_length = im[IMAGE_EXTENSION_LENGTH];
  a.label = a.extension + a.extension_length;
  a.label_length = im[IMAGE_LABEL_LENGTH];
  a.generations = load_u32(im + IMAGE_GENERATIONS);
  return a;
}

// Moves an item's stored bytes as they are (compressed chunks included).
status_t transfer(item_token* s, item_token* t) {
  std::uint8_t* sim = s->node->image;
  std::uint8_t* tim = t->node->image;
  t->rewritten = true;
  t->total = load_u32(sim + IMAGE_LENGTH);
  while (s->unread > 0) {
    if (s->position >= s->size) {
      status_t st = readbuf(s);
      if (st == ST_IS_END) break;
      if (st_failed(st)) return st;
      continue;
    }
    if (t->position >= t->size) {
      status_t st = writbuf(t, 0);
      if (st_failed(st)) return st;
      continue;
    }
    std::uint32_t k = std::min({s->size - s->position, t->size - t->position, s->unread});
    std::memcpy(t->buffer + t->position, s->buffer + s->position, k);
    s->position += k;
    t->position += k;
    s->unread -= k;
  }
  if ((load_u16(sim + IMAGE_FLAGS) & FLAG_COMPRESSED) != 0) {
    std::uint16_t f = static_cast<std::uint16_t>(load_u16(tim + IMAGE_FLAGS) | FLAG_COMPRESSED);
    std::uint32_t stored = load_u32(sim + IMAGE_STORED);
    if (stored <= INLINE_SIZE && (t->os->flags & OPEN_NEVER_INLINE) == 0) f |= FLAG_CHUNK_INLINE;
    store_u16(tim + IMAGE_FLAGS, f);
    std::memcpy(tim + IMAGE_FIRST_CHUNK, sim + IMAGE_FIRST_CHUNK, 8);
  }
  return ST_OK;
}

// One listed entry of a directory: a generation of a numbered directory
// carries its number, a plain entry 0.
struct listed_entry {
  std::string name;
  std::int32_t number;
  std::uint8_t kind;
};

// The entries of the directory a token is open on, read before anything is
// added (the listing must not see what a copy adds).
status_t list_entries(item_token* t, std::vector<listed_entry>& out) {
  std::uint8_t record[ENTRY_RECORD_SIZE];
  t->listing = false;
  for (;;) {
    status_t st = dirread(t, record);
    if (st == ST_IS_END) return ST_OK;
    if (st_failed(st)) return st;
    out.push_back({std::string(reinterpret_cast<const char*>(record + 36), load_u16(record + 2)),
                   static_cast<std::int32_t>(load_u32(record + 8)), static_cast<std::uint8_t>(load_u16(record) & 0x7f)});
  }
}

// A token on node n for the engine's own walks and listings; linked to the
// node so that the node stays while it is in use.
struct scratch_token {
  item_token t{};
  scratch_token(open_store* os, open_node* n) {
    std::memcpy(t.eye, "ITOK", 4);
    t.os = os;
    t.node = n;
    t.kind = KIND_DIRECTORY;
    t.flags = OF_READ | OF_NO_LOCK;
    t.next_token = n->first_token;
    n->first_token = &t;
    ++n->tokens;
  }
  ~scratch_token() { unlink_token(&t); }
  scratch_token(const scratch_token&) = delete;
  scratch_token& operator=(const scratch_token&) = delete;
};

status_t copy_entry(item_token* source, const char* name, std::int32_t length, std::int32_t number,
                    std::uint8_t kind, item_token* target, const char* target_name, std::int32_t target_length,
                    std::int32_t* target_number, std::uint32_t flags);

// Copies each listed entry of a source directory: a generation by its name
// and number, as a new generation at the target (target number -1).
// source_dir resolves the entries; each goes into target_dir under the name
// given (its own name when none).
status_t copy_listed(item_token* source_dir, const std::vector<listed_entry>& entries, item_token* target_dir,
                     const std::string* target_name, std::uint32_t flags) {
  status_t st = ST_OK;
  for (const listed_entry& e : entries) {
    const std::string& to = target_name != nullptr ? *target_name : e.name;
    std::int32_t target_number = e.number > 0 ? -1 : 0;
    st = copy_entry(source_dir, e.name.data(), static_cast<std::int32_t>(e.name.size()), e.number, e.kind, target_dir,
                    to.data(), static_cast<std::int32_t>(to.size()), &target_number, flags);
    if (st == ST_IS_IN_USE) st = ST_IS_CHILD_IN_USE;
    if (st_failed(st)) break;
  }
  return st;
}

// Copies the entry `name` below source (source itself without a name) to
// target_name below target (into target itself without one).
status_t copy_entry(item_token* source, const char* name, std::int32_t length, std::int32_t number,
                    std::uint8_t kind, item_token* target, const char* target_name, std::int32_t target_length,
                    std::int32_t* target_number, std::uint32_t flags) {
  item_token* s = source;
  status_t st = ST_OK;
  bool opened = name != nullptr && length != 0;
  if (opened) {
    std::int32_t num = number;
    st = yseopen(source, &s, name, length, &num, kind,
                 OF_READ | TOKEN_RAW | (flags & PATH_GENERATIONS), nullptr);
    if (st_failed(st)) return st;
  }
  item_attribute_block a = attributes_of(s->node);
  if (directory(s->node) && numbered(s->node) && !is_root(s->node)) {
    // A numbered directory is its generations: each becomes a new
    // generation of the target name (the source's own name when none is
    // given) in the target directory. They are found by number through the
    // numbered directory's name, from the directory above it.
    std::vector<listed_entry> generations;
    st = list_entries(s, generations);
    std::string own = name_of(s->node);
    std::string to = target_name != nullptr && target_length > 0 ? std::string(target_name, target_length) : own;
    if (!st_failed(st)) {
      scratch_token above(s->os, s->node->parent);
      for (listed_entry& g : generations) g.name = own;
      st = copy_listed(&above.t, generations, target, &to, flags);
    }
  } else if (directory(s->node)) {
    item_token* d = target;
    bool made = target_name != nullptr && target_length != 0;
    if (made) {
      // -1 asks the target's numbered directory for a new generation.
      std::uint32_t mode = target_number != nullptr && *target_number == -1 ? OF_WRITE : OF_UPDATE;
      st = yseopen(target, &d, target_name, target_length, target_number, KIND_DIRECTORY,
                   mode | (flags & PATH_GENERATIONS), &a);
      if (!st_failed(st)) d->state |= TOKEN_HELD;
    }
    std::vector<listed_entry> entries;
    if (!st_failed(st)) st = list_entries(s, entries);
    if (!st_failed(st)) st = copy_listed(s, entries, d, nullptr, flags);
    if (made && d != nullptr && d != target) {
      d->state &= ~TOKEN_HELD;
      combine(st, yseclos(d, 0));
    }
  } else {
    std::string own = name_of(s->node);
    const char* tn = target_name;
    std::int32_t tl = target_length;
    if (tn == nullptr || tl == 0) {
      if (!directory(target->node)) {
        st = refuse(s->os, s->node, false, ST_IS_NO_TARGET_NAME);
        if (opened) yseclos(s, 0);
        return st;
      }
      tn = own.data();
      tl = static_cast<std::int32_t>(own.size());
    }
    item_token* t = nullptr;
    st = yseopen(target, &t, tn, tl, target_number, kind_of(s->node), OF_WRITE | OF_COPY_GENERATIONS | TOKEN_RAW, &a);
    if (!st_failed(st)) {
      st = transfer(s, t);
      if (st_failed(st)) t->rewritten = false;  // the target is released without the partial contents
      combine(st, yseclos(t, 0));
    }
  }
  if (opened) combine(st, yseclos(s, 0));
  return st;
}

// What a copy adds to the directory it writes into: the entries listed
// before it began, so that a failed copy can take back what it made.
struct copy_undo {
  open_store* os = nullptr;
  open_node* directory = nullptr;
  std::vector<listed_entry> before;
  status_t note(open_store* at, open_node* d) {
    os = at;
    directory = d;
    ++d->tokens;  // the node stays until the copy ends
    scratch_token lister(os, d);
    return list_entries(&lister.t, before);
  }
  // Deletes every entry the directory did not hold before.
  void take_back() {
    std::vector<listed_entry> now;
    {
      scratch_token lister(os, directory);
      if (st_failed(list_entries(&lister.t, now))) return;
    }
    scratch_token at(os, directory);
    for (const listed_entry& e : now) {
      bool old = std::any_of(before.begin(), before.end(),
                             [&](const listed_entry& b) { return b.name == e.name && b.number == e.number; });
      if (!old)
        delete_entry(&at.t, e.name.data(), static_cast<std::int32_t>(e.name.size()), e.number, 0, nullptr);
    }
  }
  ~copy_undo() {
    if (directory == nullptr) return;
    --directory->tokens;
    drop_unused(os, directory);
  }
};

// Takes the store locks of two stores in a fixed order (by address), so two
// copies in opposite directions never wait for each other.
struct two_stores {
  store_block* first;
  store_block* second;
  bool first_taken = false, second_taken = false;
  two_stores(store_block* a, store_block* b) : first(a < b ? a : b), second(a < b ? b : a) {
    if (first == second) second = nullptr;
  }
  status_t take() {
    status_t st = take_store_lock(first, first_taken);
    if (!st_failed(st) && second != nullptr) st = take_store_lock(second, second_taken);
    return st;
  }
  ~two_stores() {
    if (second != nullptr) drop_store_lock(second, second_taken);
    drop_store_lock(first, first_taken);
  }
};

}  // namespace

status_t empty_for_replace(item_token* parent, const char* name, std::int32_t length, std::int32_t number,
                           std::uint32_t flags, open_node** emptied) {
  return delete_entry(parent, name, length, number, (flags & PASS_ON) | DEL_REPLACE | (flags & OF_NO_LOCK), emptied);
}

extern "C" status_t ysedel(item_token* t, const char* name, std::int32_t length, std::int32_t* number,
                           std::uint32_t flags) {
  if (t == nullptr || std::memcmp(t->eye, "ITOK", 4) != 0) return ST_BAD_ITEM;
  engine_guard guard;
  return delete_entry(t, name, length, number != nullptr ? *number : 0, flags & ~DEL_REPLACE, nullptr);
}

extern "C" status_t ysecopy(item_token* source, const char* name, std::int32_t length, std::int32_t number,
                            item_token* target, const char* target_name, std::int32_t target_length,
                            std::int32_t* target_number, std::uint32_t flags) {
  if (source == nullptr || target == nullptr || std::memcmp(source->eye, "ITOK", 4) != 0 ||
      std::memcmp(target->eye, "ITOK", 4) != 0)
    return ST_BAD_ITEM;
  engine_guard guard;
  flags |= OF_COPY_GENERATIONS;
  two_stores locks(source->os->store, target->os->store);
  status_t st = locks.take();
  if (st_failed(st)) return st;
  open_node* s = nullptr;
  open_node* t = nullptr;
  status_t found = srctgt(source, name, length, number, &s, target, target_name, target_length, &t, flags);
  if (s == nullptr || (st_failed(found) && found != ST_IS_NOT_FOUND)) return found;
  bool exists = found == ST_OK;
  if (exists && t == s) st = refuse(source->os, s, false, ST_IS_SAME_ENTRY);
  else if (directory(s) && source->os->store == target->os->store) st = vrfylvl(source->os, s, t, false);
  else if (exists && directory(t) && numbered(t) && !numbered(s) && (target_number == nullptr || *target_number == 0))
    st = entry_message(target->os, t, ST_IS_NO_GENERATION);  // it is its generations: one must be named
  if (st_failed(st)) {
    if (exists && t != s) drop_unused(target->os, t);
    drop_unused(source->os, s);
    return st;
  }
  // A failed copy takes back what it made: every entry that was not in the
  // directory it writes into (the target's, or the existing target
  // directory, or the numbered directory's own directory) before it began.
  // An item it replaced keeps its old contents (the close drops the new).
  copy_undo undo;
  open_node* into_node = !exists ? (t != nullptr ? t : target->node)
                         : directory(t) && numbered(t) && !is_root(t) ? t->parent
                         : directory(t)                               ? t
                                                                      : nullptr;
  if (into_node != nullptr && !target->os->read_only) st = undo.note(target->os, into_node);
  if (st_failed(st)) {
    drop_unused(source->os, s);
    return st;
  }
  ++s->tokens;
  if (!directory(s) && exists && directory(t) && !numbered(t) && target_name != nullptr && target_length != 0) {
    // An item copied onto a directory goes into it under its own name; onto
    // a numbered directory it is one of its generations (the target open
    // checks the number).
    item_token* into = nullptr;
    st = yseopen(target, &into, target_name, target_length, nullptr, KIND_DIRECTORY, OF_UPDATE, nullptr);
    if (!st_failed(st)) {
      std::string own = name_of(s);
      st = copy_entry(source, name, length, number, kind_of(s), into, own.data(),
                      static_cast<std::int32_t>(own.size()), nullptr, flags);
      combine(st, yseclos(into, 0));
    }
  } else {
    st = copy_entry(source, name, length, number, kind_of(s), target, target_name, target_length, target_number,
                    flags);
  }
  if (st_failed(st) && undo.directory != nullptr) undo.take_back();
  --s->tokens;
  drop_unused(source->os, s);
  return st;
}

namespace {

// One move inside one store, shared by ysemove's steps.
struct relink {
  open_store* os = nullptr;
  open_node* s = nullptr;               // the entry moved (a token counted on it)
  std::string leaf;                     // its name at the target
  open_node* parent = nullptr;          // the target directory
  open_node* t = nullptr;               // the entry of that name there, when found
  status_t found = ST_IS_NOT_FOUND;     // the lookup of leaf in parent
  item_token* folder_token = nullptr;   // open on the target's directory path, when it has one
  open_node* moved = nullptr;           // the entry's node at its new place
  open_node* emptied = nullptr;         // the numbered directory its last generation left
};

// The target's directory (made when missing) and the last component: the
// target name, or the entry's own name; an item moved onto a directory goes
// into it under its own name.
void find_target(relink& m, item_token* target, const char* target_name, std::int32_t target_length, status_t& st) {
  std::string new_name =
      target_name != nullptr && target_length > 0 ? std::string(target_name, target_length) : name_of(m.s);
  const char sep = path_separator(m.os);
  m.leaf = new_name;
  std::string folder;
  std::size_t cut = new_name.rfind(sep);
  if (cut != std::string::npos) {
    m.leaf = new_name.substr(cut + 1);
    folder = cut == 0 ? std::string(1, sep) : new_name.substr(0, cut);
  }
  m.parent = target->node;
  if (!folder.empty()) {
    st = yseopen(target, &m.folder_token, folder.data(), static_cast<std::int32_t>(folder.size()), nullptr,
                 KIND_DIRECTORY, OF_UPDATE, nullptr);
    if (!st_failed(st)) m.parent = m.folder_token->node;
  }
  item_token at_parent{};
  std::memcpy(at_parent.eye, "ITOK", 4);
  at_parent.os = m.os;
  if (!st_failed(st) && !m.leaf.empty()) {
    at_parent.node = m.parent;
    m.t = m.parent;
    m.found = pathxst(&at_parent, m.leaf.data(), static_cast<std::int32_t>(m.leaf.size()), 0, KIND_LINK, PATH_READ, &m.t);
    if (m.found == ST_OK && directory(m.t) && m.t != m.s && !directory(m.s)) {
      m.parent = m.t;  // an item moved onto a directory goes into it
      m.leaf = name_of(m.s);
      at_parent.node = m.parent;
      m.t = m.parent;
      m.found =
          pathxst(&at_parent, m.leaf.data(), static_cast<std::int32_t>(m.leaf.size()), 0, KIND_LINK, PATH_READ, &m.t);
    }
  } else if (!st_failed(st)) {
    st = refuse(m.os, m.s, true, ST_IS_NO_TARGET_NAME);
  }
}

// Refuses a move of an entry open for writing, onto itself, of the root,
// of a directory onto an item, of a directory into its own subtree, or onto
// a directory above it (replacing that would delete the entry moved).
void check_move(relink& m, status_t& st) {
  open_store* os = m.os;
  open_node* s = m.s;
  for (item_token* k = s->first_token; k != nullptr && !st_failed(st); k = k->next_token)
    if ((k->flags & (OF_WRITE | OF_UPDATE)) != 0 && (k->flags & OF_READ) == 0) st = entry_message(os, s, ST_IS_IN_USE);
  if (!st_failed(st) && m.found != ST_OK && m.found != ST_IS_NOT_FOUND) st = m.found;
  if (!st_failed(st) && m.found == ST_OK && m.t == s) st = refuse(os, s, true, ST_IS_SAME_ENTRY);
  if (!st_failed(st) && is_root(s)) st = refuse(os, s, true, ST_IS_INTO_ITSELF);
  if (!st_failed(st) && m.found == ST_OK && directory(s) && !directory(m.t)) st = refuse(os, s, true, ST_IS_NOT_DIRECTORY);
  if (!st_failed(st) && m.found == ST_OK && within(s, m.t)) st = entry_message(os, m.t, ST_IS_CHILD_IN_USE);
  if (!st_failed(st)) st = vrfylvl(os, s, m.found == ST_OK ? m.t : m.parent, true);
}

// The target the move replaces is deleted first.
status_t delete_replaced(relink& m) {
  m.parent = m.t->parent;
  m.leaf = name_of(m.t);
  item_token scratch{};
  std::memcpy(scratch.eye, "ITOK", 4);
  scratch.os = m.os;
  scratch.node = m.parent;
  return delete_entry(&scratch, m.leaf.data(), static_cast<std::int32_t>(m.leaf.size()), 0, 0, nullptr);
}

// The name must be free in the target directory (the lookup leaves the
// insertion point there); st changes only when it is not.
void check_name_free(relink& m, status_t& st) {
  std::uint16_t slot = 0;
  std::uint8_t* image = nullptr;
  status_t look = pathlup(m.os, m.leaf.data(), static_cast<std::int32_t>(m.leaf.size()), m.parent, &slot, &image);
  if (look != ST_IS_NOT_FOUND) st = st_failed(look) ? look : refuse(m.os, m.s, true, ST_IS_SAME_ENTRY);
}

// A new entry for the moved one under its new name, in a new node (moved);
// it keeps the entry's image, extension, label and dates. Being a
// generation belongs to the place, not the entry: the numeric-name bit goes
// (a generation named by its number would be read as one under a plain
// name), and the target directory counts what the entry brings, a moved
// numbered directory all its generations.
status_t add_moved_entry(relink& m) {
  open_store* os = m.os;
  std::vector<std::uint8_t> im(IMAGE_WITH_TEXTS, 0);
  std::memcpy(im.data(), m.s->image, IMAGE_SIZE);
  store_u16(im.data() + IMAGE_FLAGS, static_cast<std::uint16_t>(load_u16(im.data() + IMAGE_FLAGS) & ~FLAG_NUMERIC_NAME));
  item_attribute_block a = attributes_of(m.s);
  set_texts(im.data(), m.leaf.data(), static_cast<std::uint8_t>(m.leaf.size()), a.extension,
            static_cast<std::uint8_t>(a.extension_length), a.label, static_cast<std::uint8_t>(a.label_length));
  m.moved = m.parent;
  status_t st = treeadd(os, im.data(), &m.moved);
  if (!st_failed(st)) {
    st = diradd(os, m.moved);
    if (st_failed(st)) {
      nnodedel(os, m.moved, 0);
      m.moved = nullptr;
    }
  } else {
    m.moved = nullptr;
  }
  if (!st_failed(st)) {
    // Dates travel with the entry.
    std::memcpy(m.moved->image + IMAGE_CREATED, m.s->image + IMAGE_CREATED, 16);
    st = dirupdt(os, m.moved, nullptr, 2);
  }
  if (!st_failed(st) && numbered(m.moved) && load_u32(m.moved->image) > 0) {
    store_u32(m.parent->image, load_u32(m.parent->image) + load_u32(m.moved->image));
    st = dirupdt(os, m.parent, nullptr, 0);
  }
  return st;
}

// Open state follows the entry to its new node: tokens, open nodes below,
// page lists and the page-name cache; the old node goes.
void hand_over_open_state(relink& m) {
  open_node* s = m.s;
  open_node* moved = m.moved;
  while (s->first_token != nullptr) {
    item_token* k = s->first_token;
    s->first_token = k->next_token;
    if (k->buffer == s->image + IMAGE_INLINE) k->buffer = moved->image + IMAGE_INLINE;
    k->node = moved;
    k->next_token = moved->first_token;
    moved->first_token = k;
  }
  moved->tokens += s->tokens;
  s->tokens = 0;
  while (s->child != nullptr) {
    open_node* c = s->child;
    s->child = c->next;
    c->parent = moved;
    c->previous = nullptr;
    c->next = moved->child;
    if (moved->child != nullptr) moved->child->previous = c;
    moved->child = c;
  }
  moved->lists = s->lists;
  s->lists = nullptr;
  // A moved directory keeps its pages, so their cached last names hold.
  drop_name_cache(m.os, moved);
  moved->name_cache = s->name_cache;
  s->name_cache = nullptr;
  if (moved->lists != nullptr && moved->lists->list == s->image + IMAGE_INLINE)
    moved->lists->list = moved->image + IMAGE_INLINE;
  nnodedel(m.os, s, 0);
  if (m.emptied != nullptr) drop_unused(m.os, m.emptied);
}

}  // namespace

extern "C" status_t ysemove(item_token* source, const char* name, std::int32_t length, std::int32_t number,
                            item_token* target, const char* target_name, std::int32_t target_length,
                            std::int32_t* target_number, std::uint32_t flags) {
  if (source == nullptr || target == nullptr || std::memcmp(source->eye, "ITOK", 4) != 0 ||
      std::memcmp(target->eye, "ITOK", 4) != 0)
    return ST_BAD_ITEM;
  engine_guard guard;
  open_store* os = source->os;
  if (os->read_only || target->os->read_only) return store_message(os, ST_IS_READ_ONLY);
  // Across stores, and to a generation of the target name (which the target
  // open issues or checks), the entry is copied and the copy's source
  // deleted.
  if (os->store != target->os->store || (target_number != nullptr && *target_number != 0)) {
    status_t st = ysecopy(source, name, length, number, target, target_name, target_length, target_number, flags);
    if (st != ST_OK) return st;
    // The delete names the generation copied: without its number it would
    // take the numbered directory with every generation.
    std::int32_t generation = number;
    return ysedel(source, name, length, &generation, flags & PASS_ON);
  }
  // One store (one opening, or two of one file): the entry is re-linked.
  bool taken = false;
  status_t st = take_store_lock(os->store, taken);
  if (st_failed(st)) return st;
  relink m;
  m.os = os;
  st = resolve(source, name, length, number, (flags & PATH_FOLLOW) != 0 ? 0 : KIND_LINK, PATH_READ | (flags & PASS_ON),
               &m.s);
  if (st_failed(st)) {
    drop_store_lock(os->store, taken);
    return st;
  }
  open_node* s = m.s;
  ++s->tokens;
  find_target(m, target, target_name, target_length, st);
  check_move(m, st);
  void* lock = nullptr;
  if (!st_failed(st)) st = getlock(os, s, 0x4000, current_owner(), &lock, nullptr);
  // Both directories must be where their nodes say before anything
  // changes: the entry is added at its new place before it leaves the old.
  if (!st_failed(st)) st = unlink_ready(os, s);
  if (!st_failed(st)) st = entry_in_place(os, m.parent);
  if (!st_failed(st) && m.found == ST_OK) st = delete_replaced(m);
  if (!st_failed(st) && m.leaf.size() > 255) m.leaf.resize(255);
  if (!st_failed(st)) check_name_free(m, st);
  if (!st_failed(st)) st = add_moved_entry(m);
  if (!st_failed(st)) st = unlink_entry(os, s, flags, &m.emptied);
  rlslock(os, lock);
  --s->tokens;
  if (!st_failed(st))
    hand_over_open_state(m);
  else
    drop_unused(os, s);
  if (m.folder_token != nullptr) combine(st, yseclos(m.folder_token, 0));
  drop_store_lock(os->store, taken);
  return st;
}

}  // namespace pages
