// QIS.FORMAT: loads a user format's compiled definition through the host,
// hands its ranges out as format_map_records, turns them into rows of the
// format-control data set, writes that data set and submits the statement
// that makes formats from it.
#include "output/user_format_class.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "host/data_sets.h"
#include "host/format_definitions.h"
#include "host/format_texts.h"
#include "host/formats.h"
#include "host/ids.h"
#include "host/kernel_messages.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "output/document_paths.h"
#include "runtime/class_definition.h"
#include "runtime/methods.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/plain_text.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

constexpr std::int32_t KEY_SUBMIT_STATUS = 2615;
// The mask keeps the top bit and the low 22 bits of a status. fmt_load applies it to both sides
// when it compares the host's answer with YFUBFMT_USER, so a difference in bits 22 to 30 alone
// does not matter.
constexpr status_t USER_FORMAT_CHECK_MASK = 0x803FFFFF;

format_block* block_of(void* object, const method_context* context) {
  return module_block<format_block>(object, context);
}

// The pool pointer doubles as the loaded mark. fmt_load sets it only once the host has given a
// definition, and delete_format clears it, so a loaded block has both a pool and a definition.
bool loaded(const format_block* b) { return b->pool != nullptr; }

// A format named by item: a counted text, or a format id that the host
// names. name receives 32 blank-padded characters; *length the name's
// length without trailing blanks.
status_t item_format_name(void* object, std::int32_t id, const argument_item& item, char name[32],
                          std::int32_t* length) {
  // The blanks go in first because a short text overwrites only its own length, and callers copy
  // and trim the field as a padded one of 32.
  std::memset(name, ' ', 32);
  if (item.type == ITEM_TEXT) {
    // A text longer than 32 characters is cut without an error. An empty one leaves the field
    // blank and answers ST_OK, so callers must expect a name of length 0.
    std::int32_t n = std::min<std::int32_t>(item.counted.length, 32);
    if (n > 0 && item.counted.address != nullptr) std::memcpy(name, item.counted.address, static_cast<std::size_t>(n));
  } else if (item.type == ITEM_LONG || item.type == ITEM_INT) {
    // For an id the host writes the name straight into the caller's field. When it cannot, the
    // four bytes of the id go to wrmksub before the status is answered.
    const void* reference = format_reference_handle(item.value);
    if (st_failed(host::xfrshow(nullptr, reference, name))) {
      host::wrmksub(1, reinterpret_cast<const char*>(&item.value), 4, nullptr, 0);
      return ST_FORMAT_ID_UNKNOWN;
    }
  } else {
    return too_few_items(object, id);
  }
  *length = kiv::trimmed_length(name, 32);
  return ST_OK;
}

// Frees a text only when it is a copy of its own in the pool. An inline text is part of the
// record, and an end that points at the start's text is skipped so that the copy is freed once,
// through the start. For this reason a record must not be copied by plain assignment: its texts
// may point into its own inline arrays.
void free_text(format_block* b, format_map_record* r, map_text& t, const char* inline_text) {
  if (t.text != nullptr && t.text != inline_text && !(&t == &r->end && t.text == r->start.text) && b->pool != nullptr)
    kiv::vmfree_handler(b->pool, const_cast<char*>(t.text), static_cast<std::uint32_t>(-1), 0);
}

// Frees the record's allocated texts and clears it; a record without its
// markers is cleared without freeing what it points at.
void clear_record(format_block* b, format_map_record* r) {
  if (valid_map_record(r)) {
    free_text(b, r, r->end, r->inline_end);
    free_text(b, r, r->start, r->inline_start);
  }
  // Runs for every record, so that the freed pointers are gone and the markers stand again.
  // Without it a second clear would free the same texts twice.
  init_map_record(r);
}

// Puts a text into the start or the end of a record. The old text is not freed here, so the record
// must have been cleared first. The text is counted, with no NUL after it.
status_t set_text(format_block* b, format_map_record* r, bool start, const char* text, std::int32_t length) {
  map_text& t = start ? r->start : r->end;
  char* inline_text = start ? r->inline_start : r->inline_end;
  // Clamping comes before the cast to 16 bits, which would otherwise wrap: 70000 characters become
  // 65535 and not 4464. A negative length becomes an empty text.
  length = std::clamp(length, 0, 0xFFFF);
  t.high = 0;
  t.length = static_cast<std::uint16_t>(length);
  // Up to 16 characters fit the record itself; from 17 on the text is a copy in the pool. An
  // inline text needs no allocation and so cannot fail.
  if (length <= 16) {
    if (length > 0) std::memcpy(inline_text, text, static_cast<std::size_t>(length));
    t.text = inline_text;
    return ST_OK;
  }
  auto* copy = static_cast<char*>(kiv::vmalcp_handler(b->pool, static_cast<std::uint32_t>(length), 0));
  // The length is already set here but the pointer is still the one from before, null in a cleared
  // record, so a later clear finds nothing to free.
  if (copy == nullptr) return ST_NO_MEMORY;
  std::memcpy(copy, text, static_cast<std::size_t>(length));
  t.text = copy;
  return ST_OK;
}

// A number's text has at most 16 characters, so it lands in the inline array and takes nothing
// from the pool.
status_t set_number(format_block* b, format_map_record* r, bool start, double value) {
  char text[16];
  return set_text(b, r, start, text, format_value_text(value, text));
}

// Copies the length and the pointer, not the characters. The equal pointers are what free_text
// recognises as a shared text, so the start must be set before this is called.
void share_start(format_map_record* r) { r->end = r->start; }

// Cuts a label at the 200 characters of its field. The characters carry no NUL, so readers must go
// by label_length.
void set_label_text(format_map_record* r, const char* text, std::int32_t length) {
  length = std::clamp(length, 0, 200);
  if (length > 0 && text != nullptr) std::memcpy(r->label_text, text, static_cast<std::size_t>(length));
  r->label_length = length;
}

// Writes the fixed text and sets the flag for special values 1 and 2. For any other value it
// changes nothing and answers false, which tells set_label to write the ordinary label.
bool special_label(format_map_record* r, std::int32_t special) {
  if (special == 1) {
    set_label_text(r, "_SAME_", 6);
    r->flags |= MAP_SAME;
    return true;
  }
  if (special == 2) {
    set_label_text(r, "_ERROR_", 7);
    r->flags |= MAP_ERROR;
    return true;
  }
  return false;
}

// The label part of a record from labels (one, or the list of a
// multi-label range, of which each call takes the next).
void set_label(format_block* b, format_map_record* r, const format_label* const* labels, std::int32_t count) {
  const format_label* l = nullptr;
  // A multi-label range is handed out once per label. With three labels at entry 4, fmt_next has
  // already moved current to 5; the first two calls leave labels_left at 2 and 1 and step current
  // back to 4, and the third leaves 0 and current at 5, so the next entry follows.
  if ((r->flags & MAP_MULTI_LABEL) != 0) {
    // A multi-label range without labels returns before the counters are touched, so it is handed
    // out once, without a label, and the walk goes on.
    if (labels == nullptr || count <= 0) return;
    if (b->labels_left <= 0) {
      b->labels_left = count;
      b->label_index = 0;
    }
    // The count comes anew with each call while labels_left keeps the one from the first call, so
    // the index is held within the list that is passed now.
    l = labels[std::min(b->label_index, count - 1)];
    ++b->label_index;
    // While labels remain, OM_NEXT hands out the same range again.
    if (--b->labels_left > 0) --b->current;
  } else {
    l = labels != nullptr && count > 0 ? labels[0] : nullptr;
  }
  if (l == nullptr) return;
  switch (l->kind) {
    case 5:
      r->label_kind = LABEL_NUMBER;
      // A special label replaces the number. Otherwise the number is written by format_value_text,
      // the same routine that writes numeric range ends.
      if (!special_label(r, l->special)) {
        char text[16];
        set_label_text(r, text, format_value_text(l->number, text));
      }
      break;
    case 6:
    case 7:
      r->label_kind = LABEL_TEXT;
      // Kind 6 is taken as its text alone; only kind 7 can stand for _SAME_ or _ERROR_.
      if (l->kind == 6 || !special_label(r, l->special)) set_label_text(r, l->text, l->text_length);
      break;
    // Both picture kinds share text, multiplier, fill and prefix. Kind 8 has fixed separators and
    // reports a prefix length of 2 whatever the label says, while kind 12 brings its own
    // separators, prefix length, date-time kind and language.
    case 8:
    case 12:
      r->label_kind = LABEL_PICTURE;
      set_label_text(r, l->text, l->text_length);
      r->multiplier = l->multiplier;
      r->fill = l->fill;
      r->no_edit = l->no_edit ? 1 : 0;
      if (l->prefix != nullptr)
        std::memcpy(r->prefix, l->prefix, static_cast<std::size_t>(std::clamp(l->prefix_length, 0, 2)));
      if (l->kind == 8) {
        r->prefix_length = 2;
        r->digit_separator = ',';
        r->decimal_separator = '.';
      } else {
        r->prefix_length = std::clamp(l->prefix_length, 0, 2);
        r->digit_separator = l->digit_separator;
        r->decimal_separator = l->decimal_separator;
        r->datetime_kind = std::clamp(l->datetime_kind, 0, 3);
        // The clamp matches the 32 bytes of the language field, since the stored length is used as
        // the copy length just below.
        r->language_length = std::clamp(l->language_length, 0, 32);
        if (l->language != nullptr && r->language_length > 0)
          std::memcpy(r->language, l->language, static_cast<std::size_t>(r->language_length));
      }
      break;
    case 9: {
      r->label_kind = LABEL_FORMAT;
      std::int32_t width = l->width, decimals = l->decimals;
      // Width and decimals are left out of the text when they are the nested format's defaults.
      // With defaults 8 and 0, a stored 8 and 0 become -1 and -1 and give "NAME.", while 10 and 2
      // stay and give "NAME10.2". If the host does not know the format, the stored numbers are
      // kept as they are.
      if (width > 0 || decimals > 0) {
        name_descriptor d{};
        const void* handle = nullptr;
        if (!st_failed(host::xfrname(nullptr, l->text,
                                     kiv::trimmed_length(l->text, std::clamp(l->text_length, 0, 32)),
                                     NAME_FORMAT, &d, &handle))) {
          if (width < 0 || width == d.default_width) width = -1;
          if (decimals < 0 || decimals == d.default_decimals) decimals = -1;
        }
      }
      char text[45];
      set_label_text(r, text, nested_format_text(l->text, l->text_length, width, decimals, text));
      break;
    }
    default:
      break;
  }
}

// The range flags of the definition and those of a map record are separate sets of bits, so each
// is translated by name. A flag not listed here does not reach the record.
std::uint16_t mapped_flags(std::uint8_t range_flags) {
  std::uint16_t f = 0;
  if ((range_flags & RANGE_START_EXCLUDED) != 0) f |= MAP_START_EXCLUDED;
  if ((range_flags & RANGE_END_EXCLUDED) != 0) f |= MAP_END_EXCLUDED;
  if ((range_flags & RANGE_LOW_OPEN) != 0) f |= MAP_LOW;
  if ((range_flags & RANGE_HIGH_OPEN) != 0) f |= MAP_HIGH;
  if ((range_flags & RANGE_MULTI_LABEL) != 0) f |= MAP_MULTI_LABEL;
  return f;
}

// Turns one stored range into start, end, flags and label. Kinds 1, 4 and 11 are ranges with two
// ends; kinds 2, 3 and 10 are single values whose end shares the start's text. Only the two-ended
// kinds take over the stored flags, so a single value gets just its first label.
status_t fill_range(format_block* b, format_map_record* r, const format_range& e) {
  const bool low = (e.flags & RANGE_LOW_OPEN) != 0, high = (e.flags & RANGE_HIGH_OPEN) != 0;
  const bool numeric_informat =
      b->fields.type == FORMAT_NUMERIC && (b->fields.flags & FORMAT_INFORMAT) != 0;
  status_t st = ST_OK;
  switch (e.kind) {
    // Start and end are compared byte by byte, not with ==, so two NaN values with the same bits
    // count as one value. A range from 3 to 3 gets one text "3" shared by both ends; one from 1 to
    // 5 gets "1" and "5".
    case 1:
      r->flags = mapped_flags(e.flags);
      st = low ? set_text(b, r, true, "LOW", 3) : set_number(b, r, true, e.start);
      if (st_failed(st)) break;
      // An end stored equal to the start is the start's text; after a
      // LOW start the end is always its own value.
      if (high)
        st = set_text(b, r, false, "HIGH", 4);
      else if (low || std::memcmp(&e.start, &e.end, sizeof e.start) != 0)
        st = set_number(b, r, false, e.end);
      else
        share_start(r);
      // Must come after the assignment of the mapped flags, which would wipe it out.
      if (numeric_informat) r->flags |= MAP_NUMERIC_INFORMAT;
      break;
    case 2:
      st = low ? set_text(b, r, true, "LOW", 3) : set_number(b, r, true, e.start);
      share_start(r);
      if (numeric_informat) r->flags |= MAP_NUMERIC_INFORMAT;
      break;
    case 3:
      st = set_text(b, r, true, e.start_text, e.start_length);
      share_start(r);
      break;
    // Unlike kind 1, the end here is written as its own text even when it equals the start.
    case 4:
      r->flags = mapped_flags(e.flags);
      st = low ? set_text(b, r, true, "LOW", 3) : set_text(b, r, true, e.start_text, e.start_length);
      if (st_failed(st)) break;
      st = high ? set_text(b, r, false, "HIGH", 4) : set_text(b, r, false, e.end_text, e.end_length);
      break;
    // Kinds 10 and 11 drop trailing blanks and look at no more than 16 characters, so "AB" in a
    // field of 8 blanks out to length 2 and stays inline.
    case 10:
      st = set_text(b, r, true, e.start_text,
                    kiv::trimmed_length(e.start_text, std::clamp(e.start_length, 0, 16)));
      share_start(r);
      break;
    case 11: {
      r->flags = mapped_flags(e.flags);
      st = low ? set_text(b, r, true, "LOW", 3)
               : set_text(b, r, true, e.start_text,
                          kiv::trimmed_length(e.start_text, std::clamp(e.start_length, 0, 16)));
      if (st_failed(st)) break;
      std::int32_t n = kiv::trimmed_length(e.end_text, std::clamp(e.end_length, 0, 16));
      st = high ? set_text(b, r, false, "HIGH", 4) : set_text(b, r, false, e.end_text, n);
      break;
    }
    default:
      return ST_OK;  // handed out without start, end or label
  }
  // The label is set last because set_label reads MAP_MULTI_LABEL from the flags set above, and
  // only on success, so that a failed range leaves the label counters alone.
  if (st_failed(st)) return st;
  set_label(b, r, e.labels, e.label_count);
  return ST_OK;
}

// Dropping the pool drops the records that fmt_next allocated and their long texts with it, so
// pointers to them end here. Calling this with nothing loaded is harmless, as the pool is tested
// and the rest is only reset.
void delete_format(format_block* b) {
  if (b->pool != nullptr) host::xmpoold(b->pool);
  // The control data set's state stays: a data set opened before is still
  // closed and submitted by its own methods.
  b->fields = format_fields{};
  b->search_entry = format_search_entry{};
  // The definition is only forgotten, not freed, by this class.
  b->definition = nullptr;
  b->pool = nullptr;
  b->current = b->labels_left = b->label_index = 0;
  b->hlo_letters = 0;
}

// Closes whatever is open and keeps the first failure in *first, which the caller must set to
// ST_OK beforehand. Every step runs even after a failure. Each pointer is tested, so a half-opened
// data set can be closed too. name_block is left alone because the submit step comes after the
// close and still needs it.
void close_data_set(format_block* b, status_t* first) {
  auto keep = [&](status_t st) {
    if (st_failed(st) && !st_failed(*first)) *first = st;
  };
  delete b->row;
  b->row = nullptr;
  if (b->data_set != nullptr) {
    if (b->bindings != nullptr) keep(host::xvputt(b->bindings));
    keep(host::xomsg(b->data_set));
    keep(host::xoclose(b->data_set));
  }
  b->bindings = nullptr;
  b->data_set = nullptr;
}

// Plain name: a letter or underscore, then letters, digits and underscores.
bool plain_name(const char* text, std::int32_t length, std::int32_t limit) {
  // The limit is 8 for a library and 32 for a member. An empty name is refused, and so is one that
  // starts with a digit.
  if (text == nullptr || length <= 0 || length > limit) return false;
  for (std::int32_t i = 0; i < length; ++i) {
    char c = text[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The entry type and the name within it of a format name: "$..." a
// character format, "@$..." a character informat, "@..." a numeric
// informat, else a numeric format.
void catalog_entry_of(const char* name, std::int32_t length, const char** type, const char** entry,
                      std::int32_t* entry_length) {
  // The order of the tests matters: "@$" has to be tried before "@", or "@$CITY" would be looked
  // up as a numeric informat named "$CITY" and not as the character informat "CITY". The entry
  // points into name and is no copy, so name must outlive it.
  if (length > 0 && name[0] == '$') {
    *type = "FORMATC ", *entry = name + 1, *entry_length = length - 1;
  } else if (length > 1 && name[0] == '@' && name[1] == '$') {
    *type = "INFMTC  ", *entry = name + 2, *entry_length = length - 2;
  } else if (length > 0 && name[0] == '@') {
    *type = "INFMT   ", *entry = name + 1, *entry_length = length - 1;
  } else {
    *type = "FORMAT  ", *entry = name, *entry_length = length;
  }
}

// Methods.

status_t fmt_load(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  format_block* b = block_of(object, context);
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  char name[32];
  std::int32_t length = 0;
  // The name is copied out before the old format is dropped. An unusable item therefore leaves the
  // loaded format in place, and an item that points at the block's own name is still read
  // correctly. Any failure after delete_format leaves no format loaded.
  if (status_t st = item_format_name(object, id, items[0], name, &length); st_failed(st)) return st;
  delete_format(b);
  // ST_OK here means that the host knows the name as a built-in format, which has no definition to
  // load. Only the YFUBFMT_USER answer lets the load go on; any other status is handed back.
  status_t check = host::yfubfmt(name, length);
  if (check == ST_OK) {
    host::wrmksub(1, name, length, nullptr, 0);
    return ST_NOT_USER_FORMAT;
  }
  if ((check & USER_FORMAT_CHECK_MASK) != (YFUBFMT_USER & USER_FORMAT_CHECK_MASK)) return check;
  // Each loaded format has its own pool. It stays in a local variable until the definition is
  // there, so that loaded() never sees a pool without a definition.
  host_pool* pool = host::xmpoolc(0, 1024, 0);
  if (pool == nullptr) return ST_NO_MEMORY;
  const object_header* header = static_cast<object_header*>(object);
  // The task comes from the instance that owns the object; without an owner the host gets a null
  // task.
  void* task = header->instance != nullptr && header->instance->owner != nullptr ? header->instance->owner->task
                                                                                 : nullptr;
  const format_definition* d = nullptr;
  if (status_t st = host::xfrdfmt(task, name, length, &d); st_failed(st) || d == nullptr) {
    // A success without a definition is also treated as a failure, and the pool must go in both
    // cases because the block does not hold it yet.
    host::xmpoold(pool);
    return st_failed(st) ? st : ST_FORMAT_NOT_FOUND;
  }
  b->pool = pool;
  b->definition = d;
  format_fields& f = b->fields;
  // The informat bit is added with |= to flags that delete_format has zeroed. An unknown kind
  // still loads, with type 0.
  switch (d->kind) {
    case 1: f.type = FORMAT_NUMERIC; break;
    case 2:
    case 3: f.type = FORMAT_PICTURE; break;
    case 11: f.type = FORMAT_CHARACTER; break;
    case 20: f.type = FORMAT_NUMERIC, f.flags |= FORMAT_INFORMAT; break;
    case 30: f.type = FORMAT_CHARACTER, f.flags |= FORMAT_INFORMAT; break;
    default: f.type = 0; break;
  }
  f.minimum_width = d->minimum_width;
  f.maximum_width = d->maximum_width;
  f.default_width = d->default_width;
  f.length = d->length;
  f.fuzz = d->fuzz;
  // OTHER comes after the ranges, as one more entry.
  f.entry_count = std::max(d->range_count, 0) + (d->other != nullptr ? 1 : 0);
  if (d->flag_04) f.flags |= FORMAT_FLAG_04;
  if (d->flag_08) f.flags |= FORMAT_FLAG_08;
  if (d->flag_10) f.flags |= FORMAT_FLAG_10;
  if (d->flag_20) f.flags |= FORMAT_FLAG_20;
  if (d->flag_40) f.flags |= FORMAT_FLAG_40;
  std::memcpy(f.name, name, 32);
  // The reset is sent as a method of the object, and its answer becomes the answer of the load.
  return wobmth(object, nullptr, OM_RESET, 0, nullptr);
}

status_t fmt_reset(void* object, const method_context* context, std::int32_t, std::int32_t, argument_item*) {
  // label_index needs no reset: set_label sets it to 0 itself when it finds labels_left at 0.
  // Clearing labels_left also drops a multi-label range that was handed out only in part.
  format_block* b = block_of(object, context);
  b->current = 0;
  b->labels_left = 0;
  return ST_OK;
}

status_t fmt_next(void* object, const method_context* context, std::int32_t, std::int32_t count,
                  argument_item* items) {
  format_block* b = block_of(object, context);
  if (!loaded(b)) return ST_FORMAT_NOT_LOADED;
  // A caller can pass the record of the previous call under KEY_MAP_RECORD to have it refilled. It
  // must come from this object's pool, because its texts and finally the record itself are freed
  // there.
  argument_item* given_item = find_format_item(count, items, KEY_MAP_RECORD);
  auto* given = given_item != nullptr ? static_cast<format_map_record*>(given_item->address) : nullptr;
  // After the last entry the passed record is freed along with its texts, and the item's address
  // is nulled, so a caller looping with one record must not use it again.
  if (b->current >= b->fields.entry_count) {
    if (given != nullptr) {
      clear_record(b, given);
      kiv::vmfree_handler(b->pool, given, sizeof *given, 0);
      given_item->address = nullptr;
    }
    if (count > 0) items[0] = make_address_item(KEY_MAP_RECORD, ITEM_REFERENCE, nullptr);
    return ST_NO_MORE_RANGES;
  }
  format_map_record* r = given;
  if (r != nullptr) {
    clear_record(b, r);
  } else {
    r = static_cast<format_map_record*>(kiv::vmalcp_handler(b->pool, sizeof *r, POOL_ZERO_FILL));
    if (r == nullptr) return ST_NO_MEMORY;
    // A new record has no texts to free, so it is only initialised; a passed one goes through
    // clear_record.
    init_map_record(r);
  }
  const format_definition* d = b->definition;
  // The position moves on before the range is filled because set_label steps it back while labels
  // remain. It also means that a range that fails is not tried again by the next call.
  const std::int32_t index = b->current++;
  status_t st = ST_OK;
  // Only the start is set for OTHER; its end stays empty. entry_count lets the walk get here only
  // when the definition has an OTHER label.
  if (index >= d->range_count) {
    r->flags = MAP_OTHER;
    st = set_text(b, r, true, "OTHER", 5);
    if (!st_failed(st)) {
      const format_label* other[1] = {d->other};
      set_label(b, r, other, 1);
    }
  } else {
    st = fill_range(b, r, d->ranges[index]);
  }
  // A new record is given back to the pool, while the caller's own stays allocated, cleared and
  // still under its item.
  if (st_failed(st)) {
    clear_record(b, r);
    if (given == nullptr) kiv::vmfree_handler(b->pool, r, sizeof *r, 0);
    return st;
  }
  // A new record is answered in item 0, whatever that item held before. A passed record is already
  // known to the caller, so the items stay as they are.
  if (given == nullptr && count > 0) items[0] = make_address_item(KEY_MAP_RECORD, ITEM_REFERENCE, r);
  return ST_OK;
}

// OM_SET_LABEL: item 0 the record, item 1 a label (or, for a multi-label
// record, the list of labels with their count in item 2).
status_t fmt_set_label(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  // A record without its markers is refused, since set_label writes into it without further
  // checks.
  if (count < 2 || items == nullptr || !valid_map_record(static_cast<format_map_record*>(items[0].address)))
    return too_few_items(object, id);
  auto* r = static_cast<format_map_record*>(items[0].address);
  if ((r->flags & MAP_MULTI_LABEL) != 0) {
    // Without item 2 the count is 0, and set_label then returns without changing the record.
    std::int32_t n = count > 2 ? items[2].value : 0;
    set_label(block_of(object, context), r, static_cast<const format_label* const*>(items[1].address), n);
  } else {
    const format_label* one[1] = {static_cast<const format_label*>(items[1].address)};
    set_label(block_of(object, context), r, one, 1);
  }
  return ST_OK;
}

status_t fmt_init_map(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  if (count < 1 || items == nullptr || items[0].address == nullptr) return too_few_items(object, id);
  // A marked record has its texts freed first; memory without the markers is only initialised.
  clear_record(block_of(object, context), static_cast<format_map_record*>(items[0].address));
  return ST_OK;
}

status_t fmt_export_map(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  if (count < 3 || items == nullptr || items[1].address == nullptr) return too_few_items(object, id);
  format_block* b = block_of(object, context);
  auto* r = static_cast<const format_map_record*>(items[0].address);
  // With no entries, or a record without its markers, export_map gets a null record, which it
  // takes as a format without ranges.
  if (b->fields.entry_count == 0 || !valid_map_record(r)) r = nullptr;
  // Item 2 is non-zero for the first row of a format. The count of format-level HLO letters is
  // kept in the block from that row to the later ones, so the first row must be exported first.
  export_map(b->fields, r, static_cast<format_control_row*>(items[1].address), items[2].value != 0,
             &b->hlo_letters);
  return ST_OK;
}

status_t fmt_delete_format(void* object, const method_context* context, std::int32_t, std::int32_t,
                           argument_item*) {
  delete_format(block_of(object, context));
  return ST_OK;
}

status_t fmt_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                    argument_item* items) {
  format_block* b = block_of(object, context);
  // The format and the control data set go before the parent's OM_DELETE, after which the block is
  // no longer touched. A parent status other than ST_OK wins over that of the own step.
  status_t own = wobmth(object, nullptr, OM_DELETE_FORMAT, 0, nullptr);
  // A control data set left open is closed, not leaked.
  status_t ignored = ST_OK;
  close_data_set(b, &ignored);
  status_t parent = call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
  return parent != ST_OK ? parent : own;
}

status_t fmt_search(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items) {
  format_block* b = block_of(object, context);
  char name[32];
  std::int32_t length = 0;
  // A name given under KEY_FORMAT_SPEC is searched without being loaded; otherwise the name of the
  // loaded format is used.
  if (argument_item* spec = find_format_item(count, items, KEY_FORMAT_SPEC); spec != nullptr) {
    if (status_t st = item_format_name(object, id, *spec, name, &length); st_failed(st)) return st;
  } else if (loaded(b)) {
    std::memcpy(name, b->fields.name, 32);
    length = kiv::trimmed_length(name, 32);
  } else {
    return ST_FORMAT_NOT_LOADED;
  }
  // The receiver must have room for 32 characters, which come blank-padded. They are written
  // before the search, so they are there even when the format is not found.
  if (argument_item* out = find_format_item(count, items, KEY_NAME); out != nullptr && out->address != nullptr)
    std::memcpy(out->address, name, 32);
  const format_search_entry* list = nullptr;
  std::int32_t entries = 0;
  if (status_t st = host::yfopts(nullptr, &list, &entries); st_failed(st)) return st;
  const char *type = nullptr, *entry = nullptr;
  std::int32_t entry_length = 0;
  catalog_entry_of(name, length, &type, &entry, &entry_length);
  // The index stays -1 when no catalog of the search list holds the entry, and that is the test
  // for success below.
  std::int32_t i = -1;
  double value = 0;
  search_format_catalogs(list, entries, entry, entry_length, type, &i, &value);
  if (i >= 0) {
    // The entry is copied into the block, so it does not depend on how long the host keeps its
    // list.
    b->search_entry = list[i];
    if (argument_item* out = find_format_item(count, items, KEY_LIBREF); out != nullptr && out->address != nullptr)
      std::memcpy(out->address, &list[i].library, sizeof(format_search_text));
    if (argument_item* out = find_format_item(count, items, KEY_SEARCH_ENTRY);
        out != nullptr && out->address != nullptr)
      std::memcpy(out->address, &list[i].second, sizeof(format_search_text));
    for (std::int32_t k = 0; k < count; ++k)
      if (items[k].key == KEY_3552) {
        items[k].type = ITEM_DOUBLE;
        items[k].real = value;
      }
    return ST_OK;
  }
  host::wrmksub(1, name, length, nullptr, 0);
  return ST_FORMAT_NOT_FOUND;
}

// KEY_PERMANENT: computed once; a format whose catalog lies in WORK is not
// permanent.
status_t permanent_of(void* object, format_block* b, std::int32_t* answer) {
  // Without a loaded format there is no name to search for. The answer is kept in the flags, which
  // delete_format clears, so the next format is looked up anew.
  if (!loaded(b)) return ST_FORMAT_NOT_LOADED;
  if ((b->fields.flags & FORMAT_PERMANENT_KNOWN) == 0) {
    format_search_text library{};
    argument_item items[2] = {
        make_text_item(KEY_FORMAT_SPEC, b->fields.name,
                       static_cast<std::uint16_t>(kiv::trimmed_length(b->fields.name, 32))),
        make_address_item(KEY_LIBREF, ITEM_REFERENCE, &library)};
    // A failed search leaves FORMAT_PERMANENT_KNOWN unset, so the next question searches again.
    if (status_t st = wobmth(object, nullptr, OM_SEARCH, 2, items); st_failed(st)) return st;
    // The blanks are trimmed before the comparison, so "WORK" padded to 8 has length 4 and is not
    // permanent, while "WORK2" has length 5 and is.
    std::int32_t n = kiv::trimmed_length(library.text, std::clamp<std::int32_t>(library.length, 0, 32));
    if (!(n == 4 && std::memcmp(library.text, "WORK", 4) == 0)) b->fields.flags |= FORMAT_PERMANENT;
    b->fields.flags |= FORMAT_PERMANENT_KNOWN;
  }
  *answer = (b->fields.flags & FORMAT_PERMANENT) != 0 ? 1 : 0;
  return ST_OK;
}

status_t fmt_permanent(void* object, const method_context* context, std::int32_t, std::int32_t count,
                       argument_item* items) {
  std::int32_t answer = 0;
  if (status_t st = permanent_of(object, block_of(object, context), &answer); st_failed(st)) return st;
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == KEY_PERMANENT) {
      items[i].type = ITEM_BOOLEAN;
      items[i].boolean.bit = answer;
    }
  return ST_OK;
}

status_t fmt_open_cntlin(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  // Item 0 is the library, item 1 the member, and item 2 receives the address of the row. The
  // caller fills that row and sends OM_WRITE_CNTLIN for each observation. The row belongs to the
  // block and is gone after the close.
  if (count < 3 || items == nullptr || items[0].type != ITEM_TEXT || items[1].type != ITEM_TEXT)
    return too_few_items(object, id);
  format_block* b = block_of(object, context);
  if (b->data_set != nullptr || b->row != nullptr) return ST_BAD_ARGUMENT;  // one control data set at a time
  std::uint8_t open_block[652] = {};
  std::int32_t library_length = std::min<std::int32_t>(items[0].counted.length, 8);
  // The library takes the first 8 bytes, blank-padded and cut at 8. An empty library name means
  // WORK.
  std::memset(open_block, ' ', 8);
  if (library_length > 0)
    std::memcpy(open_block, items[0].counted.address, static_cast<std::size_t>(library_length));
  else
    std::memcpy(open_block, "WORK", 4);
  std::int32_t member_length = std::min<std::int32_t>(items[1].counted.length, 32);
  // The member is stored as a 16-bit length at 20 and a blank-padded name of 32 at 22.
  // fmt_submit_cntlin reads it back from the same offsets.
  kiv::store_u16(open_block + 20, static_cast<std::uint16_t>(member_length));
  std::memset(open_block + 22, ' ', 32);
  if (member_length > 0)
    std::memcpy(open_block + 22, items[1].counted.address, static_cast<std::size_t>(member_length));
  std::memcpy(open_block + 54, "DATA    ", 8);
  kiv::store_u32(open_block + 64, 2);
  kiv::store_u32(open_block + 76, 0xFFFFFFFFu);
  kiv::store_u32(open_block + 80, 0xFFFFFFFFu);
  kiv::store_u32(open_block + 84, 1);
  if (status_t st = host::xoopen(open_block, &b->data_set); st_failed(st)) {
    // Nulled so that a failed open does not block the next one through the test above.
    b->data_set = nullptr;
    return st;
  }
  // The names lie within the first 64 bytes (the last field ends at 62), and they are kept so that
  // a submit without items can find the data set after it is closed.
  std::memcpy(b->name_block, open_block, 64);
  b->row = new (std::nothrow) format_control_row{};
  status_t st = b->row == nullptr ? ST_NO_MEMORY : host::xvputi(b->data_set, &b->bindings);
  // Each variable is bound to the address of its field in the row, so a write takes whatever the
  // row holds at that moment. The row must stay at the same place until the close. Numeric
  // variables are bound with 8 bytes, whatever length the table gives.
  for (const control_variable& v : control_variables) {
    if (st_failed(st)) break;
    st = host::xvnamei(b->bindings, v.name, 8, v.label, static_cast<std::int32_t>(std::strlen(v.label)));
    if (!st_failed(st))
      st = host::xvputd(b->bindings, v.type, v.type == 1 ? 8 : v.length,
                        reinterpret_cast<const char*>(b->row) + v.offset);
  }
  if (!st_failed(st)) st = host::xvpute(b->bindings);
  // One exit for a failure at any step: close_data_set releases the parts that exist, and its own
  // status is dropped in favour of the first one.
  if (st_failed(st)) {
    status_t ignored = ST_OK;
    close_data_set(b, &ignored);
    return st;
  }
  b->write_failed = 0;
  items[2].address = b->row;
  return ST_OK;
}

status_t fmt_write_cntlin(void* object, const method_context* context, std::int32_t, std::int32_t,
                          argument_item*) {
  format_block* b = block_of(object, context);
  // After one failed write each later one is refused until a close reports the failure or a new
  // open resets it. The failing write itself answers the host's own status.
  if (b->write_failed != 0) return ST_CNTLIN_WRITE_FAILED;
  if (b->data_set == nullptr || b->bindings == nullptr) return ST_BAD_ARGUMENT;
  // The row's values have to be moved through the bindings before the observation is added.
  status_t st = host::xyvput(b->bindings);
  if (!st_failed(st)) st = host::xoadd(b->data_set);
  if (st_failed(st)) b->write_failed = 1;
  (void)object;
  return st;
}

status_t fmt_close_cntlin(void* object, const method_context* context, std::int32_t, std::int32_t,
                          argument_item*) {
  format_block* b = block_of(object, context);
  status_t first = ST_OK;
  close_data_set(b, &first);
  (void)object;
  // A failure of the close itself is reported first. Otherwise an earlier failed write is reported
  // here once, so a caller that ignored the write statuses still learns of it.
  if (!st_failed(first) && b->write_failed != 0) {
    b->write_failed = 0;
    return ST_CNTLIN_WRITE_FAILED;
  }
  return first;
}

status_t fmt_submit_cntlin(void* object, const method_context* context, std::int32_t, std::int32_t count,
                           argument_item* items) {
  format_block* b = block_of(object, context);
  char statement[80];
  std::int32_t length = 0;
  // Without items the statement names the data set opened last by this object, taken from
  // name_block; with items it names the library and member given.
  const bool own = count == 0;
  status_t st;
  if (!own) {
    argument_item* library = find_format_item(count, items, KEY_LIBREF);
    argument_item* member = find_format_item(count, items, KEY_MEMBER);
    if (library == nullptr || member == nullptr || library->type != ITEM_TEXT || member->type != ITEM_TEXT)
      return ST_BAD_ARGUMENT;
    // Given names are not trimmed, so one with trailing blanks is refused as ST_BAD_NAME. The
    // names from name_block are padded and are trimmed first.
    st = cntlin_statement(static_cast<const char*>(library->counted.address), library->counted.length,
                          static_cast<const char*>(member->counted.address), member->counted.length, statement,
                          &length);
  } else {
    const char* block = reinterpret_cast<const char*>(b->name_block);
    std::int32_t member_length = std::min<std::int32_t>(kiv::load_u16(b->name_block + 20), 32);
    st = cntlin_statement(block, kiv::trimmed_length(block, 8), block + 22,
                          kiv::trimmed_length(block + 22, member_length), statement, &length);
  }
  if (st_failed(st)) return st;
  session_control_block* session = b->base.session != nullptr ? b->base.session : qisggcb(nullptr);
  void* manager = session != nullptr ? session->words19_24[2] : nullptr;  // word 21: the document manager
  if (manager == nullptr) return ST_NOT_FOUND;
  // Item 0 carries the statement; item 1 is read back after the call for the outcome of the
  // submitted statement.
  argument_item submit[2] = {make_text_item(0, statement, static_cast<std::uint16_t>(length)),
                             make_int_item(KEY_SUBMIT_STATUS, 0)};
  st = wobmth(manager, nullptr, OM_SUBMIT, 2, submit);
  if (st_failed(st)) return st;
  // Runs as soon as the manager has taken the statement, even if its outcome is judged a failure
  // below. Zeroing the block makes the member length 0, so a second submit without items ends in
  // ST_BAD_NAME.
  if (own) {
    host::xddel2(b->name_block);
    std::memset(b->name_block, 0, sizeof b->name_block);
  }
  std::int32_t submitted = submit[1].value;
  // Outcomes up to 4 pass; from 5 on the number goes to wrmksub and the submit counts as failed.
  if (submitted >= 5) {
    host::wrmksub(1, reinterpret_cast<const char*>(&submitted), 4, nullptr, 0);
    return ST_SUBMIT_FAILED;
  }
  return st;
}

#define FIELD(member) static_cast<std::int32_t>(offsetof(format_block, fields) + offsetof(format_fields, member))

// The attributes are read straight from the block at their offsets. KEY_PERMANENT has offset -1
// because fmt_permanent works it out on request. For the boolean ones, bit is the position in
// flags: 1 is FORMAT_INFORMAT (0x02), and 2 to 6 are FORMAT_FLAG_04 to FORMAT_FLAG_40.
const attribute_row attributes[] = {
    {.keyword_id = KEY_NAME, .block_offset = FIELD(name), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_TEXT},
    {.keyword_id = KEY_PERMANENT, .block_offset = -1, .access = ATTRIBUTE_READ_ONLY, .type = ITEM_BOOLEAN},
    {.keyword_id = KEY_RANGE_COUNT, .block_offset = FIELD(entry_count), .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_LONG},
    {.keyword_id = KEY_TYPE, .block_offset = FIELD(type), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_INT},
    {.keyword_id = KEY_INFORMAT, .block_offset = FIELD(flags), .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_BOOLEAN, .bit = 1},
    {.keyword_id = KEY_DEFAULT_WIDTH, .block_offset = FIELD(default_width), .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_INT},
    {.keyword_id = KEY_FUZZ, .block_offset = FIELD(fuzz), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_DOUBLE},
    {.keyword_id = KEY_MAX_WIDTH, .block_offset = FIELD(maximum_width), .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_INT},
    {.keyword_id = KEY_MIN_WIDTH, .block_offset = FIELD(minimum_width), .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_INT},
    {.keyword_id = KEY_FORMAT_LENGTH, .block_offset = FIELD(length), .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_INT},
    {.keyword_id = KEY_2244, .block_offset = FIELD(flags), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_BOOLEAN,
     .bit = 2},
    {.keyword_id = KEY_3479, .block_offset = FIELD(flags), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_BOOLEAN,
     .bit = 3},
    {.keyword_id = KEY_3480, .block_offset = FIELD(flags), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_BOOLEAN,
     .bit = 4},
    {.keyword_id = KEY_3550, .block_offset = FIELD(flags), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_BOOLEAN,
     .bit = 5},
    {.keyword_id = KEY_TMPL_FLAG_254, .block_offset = FIELD(flags), .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_BOOLEAN, .bit = 6},
};

#undef FIELD

const method_declaration_row methods[] = {
    {.method_id = OM_LOAD},         {.method_id = OM_RESET},        {.method_id = OM_NEXT},
    {.method_id = OM_SEARCH},       {.method_id = OM_OPEN_CNTLIN},  {.method_id = OM_WRITE_CNTLIN},
    {.method_id = OM_CLOSE_CNTLIN}, {.method_id = OM_SUBMIT_CNTLIN}, {.method_id = OM_EXPORT_MAP},
    {.method_id = OM_DELETE_FORMAT}, {.method_id = OM_INIT_MAP},    {.method_id = OM_SET_LABEL},
    {.method_id = OM_DELETE}};

// Each method declared above needs its function here, so a new method goes into both tables.
// KEY_PERMANENT is bound as an attribute handler and therefore has no row among the methods.
const method_to_bind bindings[] = {
    {OM_LOAD, &fmt_load, BIND_INSTANCE_METHOD},
    {OM_RESET, &fmt_reset, BIND_INSTANCE_METHOD},
    {OM_NEXT, &fmt_next, BIND_INSTANCE_METHOD},
    {OM_SEARCH, &fmt_search, BIND_INSTANCE_METHOD},
    {OM_OPEN_CNTLIN, &fmt_open_cntlin, BIND_INSTANCE_METHOD},
    {OM_WRITE_CNTLIN, &fmt_write_cntlin, BIND_INSTANCE_METHOD},
    {OM_CLOSE_CNTLIN, &fmt_close_cntlin, BIND_INSTANCE_METHOD},
    {OM_SUBMIT_CNTLIN, &fmt_submit_cntlin, BIND_INSTANCE_METHOD},
    {OM_EXPORT_MAP, &fmt_export_map, BIND_INSTANCE_METHOD},
    {OM_DELETE_FORMAT, &fmt_delete_format, BIND_INSTANCE_METHOD},
    {OM_INIT_MAP, &fmt_init_map, BIND_INSTANCE_METHOD},
    {OM_SET_LABEL, &fmt_set_label, BIND_INSTANCE_METHOD},
    {OM_DELETE, &fmt_delete, BIND_INSTANCE_METHOD},
    {KEY_PERMANENT, &fmt_permanent, BIND_ATTRIBUTE_HANDLER},
};

}  // namespace

argument_item* find_format_item(std::int32_t count, argument_item* items, std::int32_t key) {
  // The first match wins, and the outer list is searched in full before a nested one. The answer
  // points into the caller's own items, so writing to it hands a result back.
  if (items == nullptr) return nullptr;
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == key) return &items[i];
  // One level of nesting: the lists the callers hand on under KEY_ARGS.
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == KEY_ARGS && items[i].type == ITEM_ITEM_LIST && items[i].counted.address != nullptr) {
      auto* nested = static_cast<argument_item*>(const_cast<void*>(items[i].counted.address));
      for (std::int32_t k = 0; k < items[i].counted.length; ++k)
        if (nested[k].key == key) return &nested[k];
    }
  return nullptr;
}

status_t format_permanent(void* object, std::int32_t* answer) {
  return permanent_of(object, format_of(object), answer);
}

format_block* format_of(void* object) {
  // Every class of the chain shares the block at the most derived class's
  // offset.
  class_record* cls = static_cast<object_header*>(object)->cls;
  return reinterpret_cast<format_block*>(static_cast<char*>(object) + cls->module_block_offset);
}

status_t cntlin_statement(const char* library, std::int32_t library_length, const char* member,
                          std::int32_t member_length, char out[80], std::int32_t* length) {
  // The names go into the statement unquoted, so only plain names are let in. On ST_BAD_NAME
  // neither out nor *length is written.
  if (!plain_name(library, library_length, 8) || !plain_name(member, member_length, 32)) return ST_BAD_NAME;
  static const char head[] = "MAKEFORMATS CNTLIN=";
  // The head counts 19 characters without its NUL. WORK and FMTS give "MAKEFORMATS
  // CNTLIN=WORK.FMTS" with 19 + 4 + 1 + 4 = 28, and the longest statement has 19 + 8 + 1 + 32 =
  // 60, which fits the 80. No NUL is added, so callers must use *length.
  std::int32_t n = static_cast<std::int32_t>(sizeof head - 1);
  std::memcpy(out, head, static_cast<std::size_t>(n));
  std::memcpy(out + n, library, static_cast<std::size_t>(library_length));
  n += library_length;
  out[n++] = '.';
  std::memcpy(out + n, member, static_cast<std::size_t>(member_length));
  *length = n + member_length;
  return ST_OK;
}

status_t qisfmt(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "FORMAT");
  d.methods = methods;
  d.attributes = attributes;
  // The block of this class ends before unique_name, so the methods here must not touch that
  // member or those after it, and a member they need has to stand before it.
  d.module_block_size = static_cast<std::int32_t>(offsetof(format_block, unique_name));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
