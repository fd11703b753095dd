// Item close: yseclos writes a written item back (last buffer, page list,
// directory entry), frees the contents the write replaced, and releases the
// token; closing the root token ends the opening. recclos closes the tokens
// of an opening below a node, chkclos the ones left open at the root close.
//
// The old contents of an item opened for writing are kept (by the image the
// open saved) until the new entry is in its directory: a close that did not
// rewrite the item keeps them, and a close whose write-back fails frees the
// new pages instead and puts the old image back, so the item reads as before.
#include <vector>

#include "host/block_records.h"
#include "itemstore/free_space.h"
#include "itemstore/pins.h"
#include "itemstore/routines.h"
#include "itemstore/slotted_pages.h"
#include "runtime/support/bytes.h"

namespace pages {

namespace {

using kiv::load_u16;
using kiv::load_u32;
using kiv::store_u16;
using kiv::store_u32;

bool is_root_token(const item_token* t) { return t->kind == KIND_ROOT || t->kind == KIND_ROOT_5; }

// Frees the contents an image describes (an image no entry refers to any
// more).
status_t free_image_contents(open_store* os, const std::uint8_t* image) {
  auto* scratch = static_cast<open_node*>(pool_get(os->pool, sizeof(open_node)));
  if (scratch == nullptr) return ST_NO_MEMORY;
  std::memcpy(scratch->image, image, IMAGE_SIZE);
  status_t st = retdata(os, scratch);
  pool_put(os->pool, scratch, sizeof(open_node));
  return st;
}

// Lays the last buffer, stores the page list and writes the entry back.
status_t write_back(item_token* t) {
  open_store* os = t->os;
  open_node* n = t->node;
  status_t st = writbuf(t, 1);
  // A raw copy laid the stored bytes; the entry keeps the length of what
  // they expand to.
  if (!st_failed(st) && (t->flags & TOKEN_RAW) != 0) store_u32(n->image + IMAGE_LENGTH, t->total);
  if (!st_failed(st) && (load_u16(n->image + IMAGE_FLAGS) & FLAG_LIST_SEGMENT) != 0) st = store_page_list(os, n);
  if (!st_failed(st)) st = dirupdt(os, n, nullptr, 0);
  return st;
}

// Collects the tokens of this opening on the node, its following siblings
// and everything below them.
void tokens_below(open_store* os, open_node* n, std::vector<item_token*>& out) {
  for (; n != nullptr; n = n->next) {
    if (n->child != nullptr) tokens_below(os, n->child, out);
    for (item_token* t = n->first_token; t != nullptr; t = t->next_token)
      if (t->os == os) out.push_back(t);
  }
}

}  // namespace

status_t store_page_list(open_store* os, open_node* n) {
  std::uint8_t* im = n->image;
  page_list_control* c = n->lists;
  if (c == nullptr || c->list == im + IMAGE_INLINE) return ST_OK;
  std::uint32_t length = LIST_HEADER + 4 * load_u16(c->list + 4);
  // First tried: the page of the list's current segment (none for a list
  // that left the inline area in this write). A directory with pages of its
  // own takes no page from the class-1 tables: those pages leave the
  // directory whole when emptied, so a list must not lie on one.
  std::uint32_t page = load_u32(im + IMAGE_PIECE_PAGE);
  const open_node* d = n->parent;
  const bool own_pages = d != nullptr && d != n &&
                         (load_u16(d->image + IMAGE_FLAGS) & (FLAG_LIST_INLINE | FLAG_LIST_SEGMENT)) != 0;
  int cls = own_pages ? SPACE_NONE : SPACE_ENTRIES;
  page_record* r = nullptr;
  status_t st = getspc(os, cls, length, &page, &r);
  if (st_failed(st)) return st;
  std::uint8_t* at = nullptr;
  std::uint16_t slot = 0;
  st = getpseg(os, 0, length, r, &at, &slot);
  if (!st_failed(st)) {
    std::memcpy(at, c->list, length);
    store_u32(im + IMAGE_PIECE_PAGE, r->page);
    store_u16(im + IMAGE_PIECE_SLOT, slot);
  }
  drtypag(os, r);
  status_t filed = retspc(os, cls, r);
  rlspage(os, r);
  if (!st_failed(st)) drop_lists(os, n);
  return st_failed(st) ? st : filed;
}

status_t recclos(open_store* os, open_node* node) {
  open_node* last = node->child;
  while (last != nullptr && last->next != nullptr) last = last->next;
  for (open_node* c = last; c != nullptr;) {
    open_node* before = c->previous;
    std::vector<item_token*> mine;
    for (item_token* t = c->first_token; t != nullptr; t = t->next_token)
      if (t->os == os) mine.push_back(t);
    if (mine.empty()) {
      status_t st = recclos(os, c);
      if (st_failed(st)) return st;
    } else {
      for (item_token* t : mine) {
        status_t st = yseclos(t, 1);
        if (st_failed(st)) return st;
      }
    }
    c = before;
  }
  return ST_OK;
}

// Closes the tokens the caller left open in the opening: written items are
// written back, not dropped. Answers ST_IS_TOKENS_RELEASED when there were
// any, or the first failure of a write-back.
status_t chkclos(open_store* os, open_node* node) {
  std::vector<item_token*> left;
  tokens_below(os, node, left);
  if (left.empty()) return ST_OK;
  status_t result = ST_OK;
  for (item_token* t : left) {
    if (is_root_token(t)) {  // a second root token of the opening ends with it
      unlink_token(t);
      rlslock(os, t->lock);
      t->lock = nullptr;
      continue;
    }
    t->state &= ~TOKEN_HELD;
    combine(result, yseclos(t, 0));
  }
  if (st_failed(result)) return result;
  return store_message(os, ST_IS_TOKENS_RELEASED);
}

extern "C" status_t yseclos(item_token* t, std::uint32_t options) {
  if (t == nullptr || std::memcmp(t->eye, "ITOK", 4) != 0) return ST_BAD_ITEM;
  if ((t->state & TOKEN_HELD) != 0) return ST_OK;
  engine_guard guard;
  open_store* os = t->os;
  store_block* b = os->store;
  bool taken = false;
  status_t result = take_store_lock(b, taken);
  if (st_failed(result)) return result;
  open_node* n = t->node;
  status_t st = ST_OK;
  if (t->sub != nullptr) {
    st = yseclos(t->sub, 0);
    t->sub = nullptr;
  }
  if (!st_failed(st) && (options & 1) != 0) st = recclos(os, n);
  std::uint8_t kind = n->image[IMAGE_KIND] & 0x7f;
  bool writer = (t->flags & OF_READ) == 0 && (t->flags & (OF_WRITE | OF_UPDATE)) != 0;
  if (!st_failed(st) && writer && (kind == KIND_ITEM || kind == KIND_LINK) && t->rewritten) {
    st = write_back(t);
    if (st_failed(st)) {
      // The entry in the file still names the old contents: free the new
      // ones and put the old image back.
      drop_lists(os, n);
      retdata(os, n);
      if (t->saved != nullptr)
        std::memcpy(n->image, t->saved, IMAGE_SIZE);
    } else if (t->saved != nullptr) {
      st = free_image_contents(os, t->saved);
    }
  }
  finish_token(t);
  if (t->saved != nullptr) {
    pool_put(os->pool, t->saved, SAVED_IMAGE);
    t->saved = nullptr;
  }
  if (st_failed(st)) {
    // The token ends; its lock stays with the opening's lock context until
    // the opening ends, so other owners find the entry in use.
    unlink_token(t);
    if (n->tokens == 0) treedel(os, n, 0);
    pool_put(os->pool, t, sizeof(item_token));
    drop_store_lock(b, taken);
    return st;
  }
  result = ST_OK;
  unlink_token(t);
  const bool root = is_root_token(t);
  if (root) combine(result, chkclos(os, b->root != nullptr ? b->root : n));
  if (n->tokens == 0) {
    drop_lists(os, n);
    treedel(os, n, 0);
  }
  rlslock(os, t->lock);
  t->lock = nullptr;
  if (!root) {
    if ((options & 4) != 0 && result == ST_OK) result = store_message(os, ST_IS_CLOSED_NOTE);
    pool_put(os->pool, t, sizeof(item_token));
    drop_store_lock(b, taken);
    return result;
  }
  if (b->first_opening == os && os->next == nullptr && b->root != nullptr) {
    // The last opening: no node may outlive it.
    treedel(os, b->root, 0);
  }
  combine(result, end_opening(os, options, taken));
  drop_store_lock(b, taken);
  return result;
}

}  // namespace pages
