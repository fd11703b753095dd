// Item information, attributes and rewind: yseinfo (getinfo), getparm,
// yseattu (attupdt) and ysepnt.
//
// Store type tag: the root entry's extension is the store's type tag when it
// is at least 4 bytes long and starts with F0 0D; tags compare on their first
// 4 bytes (the tags in use, F0 0D 00 01 and F0 0D 00 02, are 4 bytes). A root
// with a tag keeps a tag with the same 4 bytes; a root without one never
// gets one through an attribute update.
#include <algorithm>
#include <string>

#include "host/item_store_records.h"
#include "host/kernel_messages.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/pins.h"
#include "itemstore/routines.h"
#include "runtime/support/bytes.h"

namespace pages {

namespace {

using kiv::load_u16;
using kiv::load_u32;
using kiv::store_u32;

// getinfo fills a record field only when its bit is set, apart from the link fields, stored length
// and generation, which it writes on each successful call. M_KIND and M_LINK also steer how
// yseinfo resolves a name.
constexpr std::uint32_t M_ALL = 0x1, M_KIND = 0x2, M_PATH = 0x4, M_EXTENSION = 0x8, M_LINK = 0x10, M_LABEL = 0x20,
                        M_GENERATIONS = 0x40, M_LENGTH = 0x80, M_ROOT_TOKEN = 0x100, M_MEMBER = 0x200,
                        M_OWN_GENERATIONS = 0x400, M_CREATED = 0x800, M_MODIFIED = 0x1000, M_ALIAS = 0x8000;
// The stored length (0x2000) and generation number (0x4000) are always written.
constexpr std::uint32_t A_GENERATIONS = 0x1, A_EXTENSION = 0x4, A_LABEL = 0x8, A_CREATED = 0x10,
                        A_MODIFIED = 0x20, A_MARK = 0x40, A_NUMBERED_NAMES = 0x100000;

// The three texts lie back to back with one length byte each, so each start is found by adding the
// lengths before it: with a 5-byte name and a 3-byte extension the label starts at IMAGE_TEXTS +
// 8. Read them by length, not as terminated strings.
const char* name_of(const std::uint8_t* im) { return reinterpret_cast<const char*>(im + IMAGE_TEXTS); }
const char* extension_of(const std::uint8_t* im) { return name_of(im) + im[IMAGE_NAME_LENGTH]; }
const char* label_of(const std::uint8_t* im) { return extension_of(im) + im[IMAGE_EXTENSION_LENGTH]; }
bool numeric_name(const std::uint8_t* im) { return (load_u16(im + IMAGE_FLAGS) & FLAG_NUMERIC_NAME) != 0; }

// Copied bytewise, because an image offset need not be aligned for a double.
double date_at(const std::uint8_t* im, std::uint32_t offset) {
  double d = 0;
  std::memcpy(&d, im + offset, 8);
  return d;
}

// A root may be its own parent, so an upward walk has to test this and not just wait for a null
// parent.
bool is_root(const open_node* n) { return n->parent == n || n->parent == nullptr; }

// The length test comes first to keep the byte reads in range. The casts matter where char is
// signed: 0xF0 would then compare as a negative number.
bool is_tag(const char* e, std::uint32_t n) {
  return n >= 4 && static_cast<std::uint8_t>(e[0]) == 0xF0 && static_cast<std::uint8_t>(e[1]) == 0x0D;
}

// The path text of a node: each component after the separator; with
// extensions "." and the extension; a generation as its numbered directory's
// component, "#" and the number. The root is empty.
std::string path_of(const open_store* os, const open_node* n, bool extensions) {
  std::string path;
  const char sep = path_separator(os);
  // Climbs from the node to the root and puts each component in front of those found so far, so
  // the path comes out in root-first order.
  for (const open_node* at = n; at != nullptr && !is_root(at); at = at->parent) {
    const std::uint8_t* im = at->image;
    std::string part;
    // A generation uses up two levels in one pass: its text comes from the parent directory, then
    // the inner step to that parent and the loop's own step move past both. Generation 3 of
    // directory A with extension X, with "/" as separator and no marker set, gives "/A.X#3".
    if (numeric_name(im) && at->parent != nullptr) {
      const std::uint8_t* d = at->parent->image;
      part.assign(name_of(d), d[IMAGE_NAME_LENGTH]);
      if (extensions && d[IMAGE_EXTENSION_LENGTH] > 0) part += "." + std::string(extension_of(d), d[IMAGE_EXTENSION_LENGTH]);
      part += os->generation_marker != 0 ? os->generation_marker : '#';
      part += std::to_string(load_u32(im + IMAGE_TEXTS));
      at = at->parent;
    } else {
      part.assign(name_of(im), im[IMAGE_NAME_LENGTH]);
      if (extensions && im[IMAGE_EXTENSION_LENGTH] > 0)
        part += "." + std::string(extension_of(im), im[IMAGE_EXTENSION_LENGTH]);
    }
    path.insert(0, sep + part);
    if (at == nullptr) break;
  }
  return path;
}

}  // namespace

status_t getinfo(open_store* os, open_node* n, std::uint32_t mask, item_information_record* r) {
  if ((mask & M_ALL) != 0) mask = 0xFFFE;
  const std::uint8_t* im = n->image;
  std::uint8_t kind = im[IMAGE_KIND];
  // The kind byte goes out unmasked, so a KIND_MARK set by attupdt shows in it.
  if ((mask & M_KIND) != 0) r->kind = kind;
  if ((mask & M_PATH) != 0) {
    std::string path = path_of(os, n, (mask & M_EXTENSION) != 0);
    // Rounds the length plus a terminating zero up to a multiple of 255: a path of 254 bytes needs
    // 255, one of 255 bytes needs 510.
    std::uint32_t need = (static_cast<std::uint32_t>(path.size()) + 1 + 254) / 255 * 255;
    if (need > os->path_size) {
      // The new buffer is obtained before the old one is given back, so running out of memory
      // leaves the opening with a valid buffer and size. Growing makes path pointers from earlier
      // records stale.
      auto* buffer = static_cast<char*>(pool_get(os->pool, need));
      if (buffer == nullptr) return ST_NO_MEMORY;
      pool_put(os->pool, os->path_buffer, os->path_size);
      os->path_buffer = buffer;
      os->path_size = need;
    }
    // Clearing the whole buffer supplies the terminator. The record only points into it, so the
    // next path request on this opening overwrites the text.
    std::memset(os->path_buffer, 0, os->path_size);
    std::memcpy(os->path_buffer, path.data(), path.size());
    r->path = os->path_buffer;
    r->path_length = static_cast<std::uint32_t>(path.size());
  }
  if ((mask & M_EXTENSION) != 0) {
    std::uint8_t e = im[IMAGE_EXTENSION_LENGTH];
    std::memcpy(os->extension_buffer, extension_of(im), e);
    r->extension = e > 0 ? os->extension_buffer : nullptr;
    r->extension_length = e;
  }
  // Written whatever the mask says. The text is whatever link_buffer holds at this point; yseinfo
  // empties the buffer before each lookup so that an earlier target cannot show up here.
  bool link = entry_kind(im) == KIND_LINK;
  r->link = link && os->link_buffer != nullptr ? os->link_buffer : nullptr;
  r->link_length = r->link != nullptr ? static_cast<std::uint32_t>(std::strlen(os->link_buffer)) : 0;
  if ((mask & M_LABEL) != 0) {
    std::uint8_t l = im[IMAGE_LABEL_LENGTH];
    std::memcpy(os->label_buffer, label_of(im), l);
    r->label = l > 0 ? os->label_buffer : nullptr;
    r->label_length = l;
  }
  if ((mask & M_GENERATIONS) != 0) {
    // A numbered directory has the counter itself, and a generation reports its directory's. For
    // other nodes the field is left as the caller had it.
    if ((load_u16(im + IMAGE_FLAGS) & FLAG_NUMBERED) != 0)
      r->generation_counter = load_u32(im + IMAGE_GENERATIONS);
    else if (numeric_name(im) && n->parent != nullptr)
      r->generation_counter = load_u32(n->parent->image + IMAGE_GENERATIONS);
  }
  if ((mask & M_LENGTH) != 0) r->length = load_u32(im + IMAGE_LENGTH);
  // Directories report 0. A compressed entry reports the size of its stored stream, others their
  // content length.
  bool contents = entry_kind(im) == KIND_ITEM || link;
  r->stored_length = !contents ? 0
                     : (load_u16(im + IMAGE_FLAGS) & FLAG_COMPRESSED) != 0 ? load_u32(im + IMAGE_STORED)
                                                                           : load_u32(im + IMAGE_LENGTH);
  if ((mask & M_ROOT_TOKEN) != 0 && os->store->root != nullptr) {
    // The root's chain holds tokens of other openings too; the last one belonging to this opening
    // is taken, and without a match the field stays untouched.
    item_token* last = nullptr;
    for (item_token* t = os->store->root->first_token; t != nullptr; t = t->next_token)
      if (t->os == os) last = t;
    if (last != nullptr) r->root_token = last;
  }
  if ((mask & M_MEMBER) != 0) {
    r->member_name_length = os->name_length;
    std::memcpy(r->member_name, os->member_name, 32);
  }
  if ((mask & M_OWN_GENERATIONS) != 0) r->own_generations = load_u32(im + IMAGE_GENERATIONS);
  if ((mask & M_CREATED) != 0) r->created = date_at(im, IMAGE_CREATED);
  if ((mask & M_MODIFIED) != 0) {
    double m = date_at(im, IMAGE_MODIFIED);
    // A modification date of zero counts as not set, and the creation date stands in for it.
    r->modified = m != 0 ? m : date_at(im, IMAGE_CREATED);
  }
  r->generation = numeric_name(im) ? load_u32(im + IMAGE_TEXTS) : 0;
  if ((mask & M_ALIAS) != 0) {
    char alias[8] = {};
    std::int32_t n8 = 0;
    host::yhlalia(os->library_reference, alias, 8, &n8);
    std::memcpy(r->alias, alias, 8);
  }
  return ST_OK;
}

status_t getparm(open_store* os, open_node* n, item_attribute_block* a) {
  // Zeroed because getinfo leaves fields outside the mask alone. The extension and label handed on
  // point into the opening's buffers and last only until the next request for them.
  item_information_record r{};
  status_t st = getinfo(os, n, M_EXTENSION | M_LABEL | M_OWN_GENERATIONS | M_CREATED | M_MODIFIED, &r);
  if (st_failed(st)) return st;
  a->generations = r.own_generations;
  a->separator = static_cast<std::uint8_t>(os->separator);
  a->extension = r.extension;
  a->extension_length = r.extension_length;
  a->label = r.label;
  a->label_length = r.label_length;
  a->created = r.created;
  a->modified = r.modified;
  return ST_OK;
}

extern "C" status_t yseinfo(item_token* t, item_information_record* record, const char* name, std::int32_t length,
                            std::int32_t number, std::uint32_t flags, std::uint32_t mask) {
  engine_guard guard;
  if (t == nullptr || record == nullptr || std::memcmp(t->eye, "ITOK", 4) != 0) return ST_BAD_ITEM;
  open_store* os = t->os;
  bool taken = false;
  status_t st = take_store_lock(os->store, taken);
  if (st_failed(st)) return st;
  open_node* n = t->node;
  // Expanded here as well as in getinfo, because the tests for M_KIND and M_LINK below need the
  // real bits.
  if ((mask & M_ALL) != 0) mask = 0xFFFE;
  if (os->link_buffer != nullptr) os->link_buffer[0] = 0;
  // A positive length counts the name's bytes, and a negative one means zero-terminated. A null or
  // empty name describes the token's own node.
  if (name != nullptr && (length > 0 || (length < 0 && *name != 0))) {
    std::uint32_t kind = (mask & (M_KIND | M_LINK)) != 0 ? KIND_LINK : 0;
    // Describing only reads, so the caller's write and update bits are taken out before the
    // lookup.
    std::uint32_t f = (flags | 0x800) & ~(OF_WRITE | OF_UPDATE);
    if ((mask & M_LINK) != 0) f |= PATH_LINK_TEXT;
    std::int32_t num = number;
    const char* text = name;
    std::int32_t len = length;
    st = pathprs(t, &text, &len, &num, kind, f | PATH_READ, &n);
  } else if ((mask & M_LINK) != 0 && entry_kind(n->image) == KIND_LINK) {
    st = link_text(os, n->image);  // the token's own link: its target, as a named one gets
  }
  void* lock = nullptr;
  // Only the token's own node goes without a lock here, and only when it is not a directory. A
  // directory or a node found by name is locked for reading.
  if (!st_failed(st) && !(n == t->node && entry_kind(n->image) != KIND_DIRECTORY)) {
    ++n->tokens;  // keeps the node while it is described
    st = getlock(os, n, OF_READ, current_owner(), &lock, nullptr);
    --n->tokens;
  }
  if (!st_failed(st)) st = getinfo(os, n, mask, record);
  rlslock(os, lock);
  // A node that no token uses goes away again, but only after getinfo has read its image. The
  // record's texts lie in the opening's buffers and so outlive the node.
  if (n != t->node && n->tokens == 0 && n->first_token == nullptr) treedel(os, n, 0);
  drop_store_lock(os->store, taken);
  return st;
}

namespace {

status_t attupdt(item_token* t, open_node* n, std::uint32_t mask, const item_attribute_block* a) {
  open_store* os = t->os;
  std::uint8_t* im = n->image;
  bool directory = entry_kind(im) == KIND_DIRECTORY;
  void* lock = nullptr;
  // A token not opened for reading already covers its own node; lock then stays null through both
  // releases below.
  if (!(n == t->node && (t->flags & OF_READ) == 0)) {
    status_t st = getlock(os, n, directory ? OF_WRITE : 0x4000, current_owner(), &lock, nullptr);
    if (st_failed(st)) return st;
  }
  status_t st = ST_OK;
  // Copied out before any change, because a new extension length moves the label that follows it.
  // A text not named in the mask is written back from its copy.
  std::string extension(extension_of(im), im[IMAGE_EXTENSION_LENGTH]);
  std::string label(label_of(im), im[IMAGE_LABEL_LENGTH]);
  if ((mask & A_EXTENSION) != 0) {
    // A null pointer clears the extension. Longer texts are cut to 255 bytes, the most a one-byte
    // length can hold.
    std::string wanted = a->extension != nullptr ? std::string(a->extension, std::min<std::uint32_t>(a->extension_length, 255))
                                                  : std::string();
    if (is_root(n)) {
      bool had = is_tag(extension.data(), static_cast<std::uint32_t>(extension.size()));
      bool gets = is_tag(wanted.data(), static_cast<std::uint32_t>(wanted.size()));
      // Compares the first 4 bytes only: F0 0D 00 01 may gain further bytes, but changing it to F0
      // 0D 00 02 or clearing it is refused.
      if (had && (!gets || std::memcmp(wanted.data(), extension.data(), 4) != 0)) st = ST_IS_TAG_DIFFERS;
      else if (!had && gets) st = ST_IS_TAG_NEW;
      // This refusal comes before the first store into the image, so the other attributes in the
      // same mask stay unchanged too.
      if (st_failed(st)) {
        host::wrmksub(1, extension.data(), static_cast<std::int32_t>(std::min<std::size_t>(extension.size(), 6)),
                      nullptr, 0);
        rlslock(os, lock);
        return st;
      }
    }
    extension = wanted;
  }
  if ((mask & A_LABEL) != 0)
    label = a->label != nullptr ? std::string(a->label, std::min<std::uint32_t>(a->label_length, 255)) : std::string();
  if ((mask & A_GENERATIONS) != 0) store_u32(im + IMAGE_GENERATIONS, a->generations);
  if ((mask & A_CREATED) != 0) std::memcpy(im + IMAGE_CREATED, &a->created, 8);
  if ((mask & A_MODIFIED) != 0) std::memcpy(im + IMAGE_MODIFIED, &a->modified, 8);
  // The mark is only ever added here; no mask bit takes it away.
  if ((mask & A_MARK) != 0) im[IMAGE_KIND] |= KIND_MARK;
  if ((mask & (A_EXTENSION | A_LABEL)) != 0) {
    // The node has room for the longest texts: they are rewritten in place.
    std::string entry_name(name_of(im), im[IMAGE_NAME_LENGTH]);
    set_texts(im, entry_name.data(), static_cast<std::uint8_t>(entry_name.size()), extension.data(),
              static_cast<std::uint8_t>(extension.size()), label.data(), static_cast<std::uint8_t>(label.size()));
    std::uint32_t end = IMAGE_SIZE + static_cast<std::uint32_t>(entry_name.size() + extension.size() + label.size());
    // Shorter texts would otherwise leave the end of the old ones in the image: when the extension
    // shrinks from 10 bytes to 3, the 7 bytes past the new end are cleared.
    std::memset(im + end, 0, IMAGE_WITH_TEXTS - end);
  }
  // A mask without any of these bits writes nothing and answers ST_OK.
  if ((mask & (A_GENERATIONS | A_EXTENSION | A_LABEL | A_CREATED | A_MODIFIED | A_MARK)) != 0)
    st = dirupdt(os, n, nullptr, 2);
  rlslock(os, lock);
  return st;
}

}  // namespace

extern "C" status_t yseattu(item_token* t, const char* name, std::int32_t length, std::int32_t number,
                            std::uint32_t kind, std::uint32_t mask, item_attribute_block* a) {
  if (t == nullptr || a == nullptr || std::memcmp(t->eye, "ITOK", 4) != 0) return ST_BAD_ITEM;
  open_store* os = t->os;
  if (os->read_only) return store_message(os, ST_IS_READ_ONLY);
  engine_guard guard;
  bool taken = false;
  status_t st = take_store_lock(os->store, taken);
  if (st_failed(st)) return st;
  open_node* n = t->node;
  if (name != nullptr && (length > 0 || (length < 0 && *name != 0))) {
    std::int32_t num = number;
    const char* text = name;
    std::int32_t len = length;
    // A_NUMBERED_NAMES concerns the lookup alone, so it is passed on here and removed from the
    // mask given to attupdt.
    st = pathprs(t, &text, &len, &num, kind, PATH_READ | (mask & A_NUMBERED_NAMES), &n);
  }
  if (!st_failed(st)) {
    // The raised count keeps the node during the update. It must be lowered again before the test
    // below, or a node found only for this call would never be removed.
    ++n->tokens;
    st = attupdt(t, n, mask & ~A_NUMBERED_NAMES, a);
    --n->tokens;
  }
  if (n != t->node && n->first_token == nullptr && n->tokens == 0) treedel(os, n, 0);
  drop_store_lock(os->store, taken);
  return st;
}

extern "C" status_t ysepnt(item_token* t, std::int32_t position) {
  if (t == nullptr || std::memcmp(t->eye, "ITOK", 4) != 0) return ST_BAD_ITEM;
  // Position 1 is the only one acted on; others are accepted without effect.
  if (position != 1) return ST_OK;
  engine_guard guard;
  open_node* n = t->node;
  std::uint8_t kind = entry_kind(n->image);
  status_t st = ST_OK;
  if (kind == KIND_DIRECTORY) {
    t->listing = false;
  } else if ((t->flags & OF_READ) != 0) {
    if ((t->flags & OF_WHOLE) != 0) {
      t->position = 0;  // the whole content is in the window
    } else {
      // Every form restarts from its first piece: the next read loads it.
      start_reading(t);
    }
    // Both ways of reading start over with the full length still to deliver.
    t->unread = t->total;
  } else if (t->rewritten) {
    // Bytes still in the window are dropped and the item starts again empty;
    // once bytes went to pages the rewind would leave them half owned.
    bool on_pages = load_u32(n->image + IMAGE_LENGTH) != 0 || n->lists != nullptr || t->staged != 0 ||
                    t->input != nullptr || (load_u16(n->image + IMAGE_FLAGS) & FLAG_COMPRESSED) != 0;
    if (on_pages) return entry_message(t->os, n, ST_IS_CANNOT_REWIND);
    t->position = 0;
    t->rewritten = false;
  }
  // Reached only when the rewind was not refused. The pointer is cleared whatever the close
  // answers, because yseclos releases the token even when a write-back fails.
  if (t->sub != nullptr) {
    st = yseclos(t->sub, 0);
    t->sub = nullptr;
  }
  return st;
}

}  // namespace pages
