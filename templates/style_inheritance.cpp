// Settling the trees of style elements (inheritance, replacement) and
// resolving the references between elements.
#include "templates/style_inheritance.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/session.h"
#include "runtime/text_service.h"
#include "templates/style_template.h"
#include "templates/template_base.h"

namespace qis {

using tmpl::style_attribute;

namespace {

// Chains of containers and of from elements are followed at most this far
// (a chain built by a restore is short; this only bounds a damaged one).
constexpr std::int32_t MAX_CHAIN = 1024;
constexpr std::int32_t LABEL_MAX = 1024;
constexpr std::uint32_t REDUNDANT_REPORT_SWITCH = 0x8000;  // session word 0
constexpr std::int32_t REDUNDANT_SETTING = 241;

// Null in gives null out, so the upward walks below can step from the topmost container and simply
// end.
style_block* parent_of(style_block* k) { return k != nullptr ? style_of(k->base.parent) : nullptr; }

// A missing container, a missing name and a name with no link all answer null alike, so callers
// need one test only.
void* linked(style_block* k, text_handle name) {
  if (k == nullptr || name == nullptr) return nullptr;
  attribute_record* l = find_indexed(k->base.link_index, name_identity(name));
  return l != nullptr ? link_cell(l)->object : nullptr;
}

// A name that is null or cannot be read is logged with length 0, so the message still appears.
void log_name(style_block* s, std::int32_t number, text_handle h) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (h == nullptr || st_failed(qisgstr(s->base.string_manager, h, &t, &n)) || t == nullptr) n = 0;
  host::xpmlog(TEMPLATE_MESSAGES, number, n, t);
}

// A record with an id matches on the id alone. Names are compared only when both ids are 0, so a
// record keyed by id does not match one keyed by name.
bool same_key(const style_attribute* a, const style_attribute* b) {
  return a->id != 0 ? a->id == b->id : b->id == 0 && name_identity(a->name) == name_identity(b->name);
}

// The attribute's name for a report: its selector name (lower case but a
// capital first letter, at most 64 characters), or its name between
// double quotes.
std::string attribute_name(const style_block* t, const style_attribute* r) {
  std::string name;
  if (r->id != 0) {
    std::int32_t n = 0;
    const char* selector = host::wobsels(r->id, &n);
    if (selector != nullptr && n > 0) name.assign(selector, static_cast<std::size_t>(std::min(n, 64)));
    for (std::size_t i = 0; i < name.size(); ++i)
      name[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(name[i]))
                                         : std::tolower(static_cast<unsigned char>(name[i])));
    return name;
  }
  const char* text = nullptr;
  std::int32_t n = 0;
  if (r->name != nullptr && !st_failed(qisgstr(t->base.string_manager, r->name, &text, &n)) && text != nullptr)
    name.assign(text, static_cast<std::size_t>(n));
  // A name that is null or cannot be read leaves just the two quotes.
  return "\"" + name + "\"";
}

// With the session's replace-note switch on, an element's own setting that
// equals the nearest inherited value of the same attribute (same kind and
// the same value words) is reported: message 580/241 with the attribute's
// name and the element's name. Records that are not both zero-filled in
// their unused value bytes simply do not compare equal; nothing is
// reported for them.
void report_redundant(style_block* t, style_block* first_inherited, bool namesake) {
  const session_control_block* session = t->base.base.session;
  if (session == nullptr || (session->flags & REDUNDANT_REPORT_SWITCH) == 0) return;
  for (const style_attribute* r = t->attributes; r != nullptr; r = r->next) {
    // This is the same test merge_levels applies to own records: under a namesake, local settings
    // do not enter the trees, so there is nothing to compare.
    if (r->local != 0 && namesake) continue;
    const style_attribute* inherited = nullptr;
    style_block* level = first_inherited;
    // The nearest level comes first and the walk stops at the first hit, so a farther level that
    // happens to hold an equal value is not considered once a nearer one sets the attribute.
    for (std::int32_t depth = 0; level != nullptr && level != t && inherited == nullptr && depth < MAX_CHAIN; ++depth) {
      for (const style_attribute* q = level->attributes; q != nullptr && inherited == nullptr; q = q->next)
        if (q->local == 0 && same_key(r, q)) inherited = q;
      level = style_of(level->from_element);
    }
    if (inherited == nullptr || inherited->kind != r->kind ||
        std::memcmp(&inherited->value, &r->value, sizeof r->value) != 0)
      continue;
    // The message values point into this string, so it has to live until the log call is done.
    const std::string attribute = attribute_name(t, r);
    const char* element = nullptr;
    std::int32_t n = 0;
    if (t->base.name == nullptr || st_failed(qisgstr(t->base.string_manager, t->base.name, &element, &n)) ||
        element == nullptr)
      n = 0;
    const message_value values[2] = {{attribute.data(), static_cast<std::int32_t>(attribute.size())}, {element, n}};
    host::xpmlogv(TEMPLATE_MESSAGES, REDUNDANT_SETTING, values, 2);
  }
}

// Fills t's trees from the attribute lists along the from chain. Levels are inserted nearest
// first, and it is this order that gives own and nearer settings their precedence.
status_t merge_levels(style_block* a, style_block* t, bool namesake) {
  if (status_t st = style_own_trees(t); st_failed(st)) return st;
  style_block* level = t;
  // When a container settles itself (t == a), the walk starts at its from element. Its own list is
  // then not inserted here, and no redundancy report is made.
  if (t == a && t->from_element != nullptr) level = style_of(t->from_element);
  if (level == t) report_redundant(t, style_of(t->from_element), namesake);
  for (std::int32_t depth = 0; level != nullptr && depth < MAX_CHAIN; ++depth) {
    const bool own = level == t;
    for (style_attribute* r = level->attributes; r != nullptr; r = r->next) {
      // Local records of an inherited level are left out. Those of t itself go in, unless t
      // derives from an element of its own name.
      if (r->local != 0 && (!own || namesake)) continue;
      const bool by_id = r->id != 0;
      // Nodes come from t's own pool, so that each tree is released into
      // the pool it was taken from.
      status_t st =
          style_insert(&t->base, by_id ? &t->by_id : &t->by_name, &t->spare,
                       by_id ? static_cast<std::uint32_t>(r->id) : name_identity(r->name), r, false, nullptr);
      if (st_failed(st)) return st;
    }
    style_block* next = style_of(level->from_element);
    // A from chain that leads back to t ends here; a loop that does not pass through t is bounded
    // by MAX_CHAIN.
    if (next == t) break;
    level = next;
  }
  return ST_OK;
}

// Declared ahead because find_from and inherit_blocks call each other.
status_t inherit_blocks(style_block* a, style_block* r, style_block* t, std::int32_t depth);

// The element t derives from, searched from container k upwards.
void find_from(style_block* a, style_block* r, style_block* t, style_block* k, std::int32_t depth) {
  for (std::int32_t n = 0; k != nullptr && n < MAX_CHAIN; ++n, k = parent_of(k)) {
    void* e_object = linked(k, t->from_name);
    style_block* e = style_of(e_object);
    // A container that has no element under this name ends the search; its parents are not tried.
    if (e == nullptr) return;
    // An element with the replace flag is not a source to derive from, so the search goes on in
    // the parent container.
    if (e->replace != 0) continue;
    t->from_element = e_object;
    // The mark is up only while the from element is being settled, so coming back to t during that
    // time reveals a cycle.
    t->base.visiting = 1;
    status_t st = inherit_blocks(a, r, e, depth + 1);
    t->base.visiting = 0;
    // On failure t drops its derivation and goes on with its own records. For example, with A from
    // B and B from A, settling A marks A, then B, and reaches A again: message 190 and ST_FAIL. B
    // then loses its from name and settles alone, and A still inherits from B.
    if (st_failed(st)) {
      t->from_element = nullptr;
      t->from_name = nullptr;
    }
    return;
  }
}

status_t inherit_blocks(style_block* a, style_block* r, style_block* t, std::int32_t depth) {
  // An element that already has a tree, built or borrowed, is settled. The container itself is
  // exempt, because it may hold trees and still need the values of its from element.
  if (t != a && (t->by_id != nullptr || t->by_name != nullptr)) return ST_OK;
  if (t->base.visiting != 0 || depth > MAX_CHAIN) {
    log_name(t, 190, t->base.name);
    return ST_FAIL;
  }
  // Replacement by an element of the same name in a container below a.
  if (r != nullptr && r != a && t->borrowed_list == 0) {
    style_block* k = r;
    for (std::int32_t n = 0; k != nullptr && k != a && n < MAX_CHAIN; ++n, k = parent_of(k)) {
      style_block* e = style_of(linked(k, t->base.name));
      // The walk starts at the root container r, so the replacing element nearest to r wins.
      // Containers without one are passed over.
      if (e == nullptr || e == t || e->replace == 0) continue;
      t->saved = t->attributes;
      t->attributes = e->attributes;
      t->count = e->count;
      t->borrowed_list = 1;
      // The replacing element's from name is taken over as well, but only while no from element
      // has been found for t.
      if (t->from_element == nullptr) t->from_name = e->from_name;
      break;
    }
  }
  // Worked out after the replacement, which may have changed the from name.
  const bool namesake = t->from_name != nullptr && name_identity(t->from_name) == name_identity(t->base.name);
  if (t->from_name != nullptr && t->from_element == nullptr) {
    if (namesake) {
      // The search for a namesake must begin above a, since a search in a itself would find t
      // under that name. With no container above, message 186 is logged and t stays without a from
      // element.
      style_block* start = parent_of(a);
      if (start == nullptr)
        log_name(t, 186, t->from_name);
      else
        find_from(a, r, t, start, depth);
    } else {
      find_from(a, r, t, a, depth);
    }
  }
  // An element without records of its own shares the trees of its from element instead of copying
  // them. borrowed_trees records that the nodes belong to the other element.
  if (t != a && t->attributes == nullptr) {
    style_block* f = style_of(t->from_element);
    if (f != nullptr) {
      t->by_id = f->by_id;
      t->by_name = f->by_name;
      t->borrowed_trees = t->by_id != nullptr || t->by_name != nullptr ? 1 : 0;
    }
    return ST_OK;
  }
  // The from name is tested again because find_from clears it on failure; t then no longer counts
  // as derived from a namesake, and its local records go in.
  return merge_levels(a, t, namesake && t->from_name != nullptr);
}

// ---- references ----

struct chain {
  // Room for the first record and the MAX_REFERENCE_CHAIN records followed after it, 21 in all.
  style_attribute* records[MAX_REFERENCE_CHAIN + 1];
  std::int32_t n = 0;
  // Gives up on the whole chain: the records stay references, reference_blocks passes them over,
  // and a later reference that reaches one of them ends with message 207.
  void mark() {
    for (std::int32_t i = 0; i < n; ++i) {
      records[i]->resolved = 1;
      records[i]->in_progress = 0;
    }
  }
};

// Only the kind, the local flag and the value are taken over; the id, the name and the list link
// remain the receiver's. Clearing resolved lets other references use the record as a plain value.
void receive(style_attribute* to, const style_attribute* f) {
  to->kind = f->kind;
  to->local = f->local;
  to->value = f->value;
  to->resolved = 0;
  to->in_progress = 0;
}

// Declared ahead because log_label needs it; the definition at the end also serves doError.
std::int32_t form_label(const template_block* b, char* area, std::int32_t capacity, const style_attribute* q);

// The message names the reference; a second value follows when given.
void log_label(style_block* a, std::int32_t number, const style_attribute* r, const char* second = nullptr) {
  // The label has no terminating zero; its length n goes with it.
  char label[LABEL_MAX];
  const std::int32_t n = form_label(a != nullptr ? &a->base : nullptr, label, LABEL_MAX, r);
  if (second == nullptr) {
    host::xpmlog(TEMPLATE_MESSAGES, number, n, label);
    return;
  }
  const message_value values[2] = {{label, n}, {second, static_cast<std::int32_t>(std::strlen(second))}};
  host::xpmlogv(TEMPLATE_MESSAGES, number, values, 2);
}

// The element a reference names, searched from the root container up.
style_block* referenced_element(style_block* a, style_block* r, text_handle name) {
  style_block* k = r;
  for (std::int32_t n = 0; k != nullptr && n < MAX_CHAIN; ++n, k = parent_of(k)) {
    style_block* e = style_of(linked(k, name));
    if (e == nullptr) return nullptr;
    // In container a any element of the name will do. In the containers below it, only an element
    // with the replace flag stands in for a's.
    if (k == a || e->replace != 0) return e;
  }
  return nullptr;
}

// Follows the references from r until a plain value is found, then hands that value to the records
// passed on the way. The lookup uses the elements' trees, so inheritance has to be settled first
// for inherited values to be seen.
void resolve_one(style_block* a, style_block* root, void* manager, style_attribute* r) {
  chain c;
  c.records[c.n++] = r;
  style_attribute* q = r;
  for (;;) {
    style_block* e = referenced_element(a, root, q->value.reference.element);
    if (e == nullptr) {
      log_name(a, 206, q->value.reference.element);
      c.mark();
      return;
    }
    style_attribute* f = nullptr;
    // The id tree is used when the reference has an id and the element has such a tree; otherwise
    // the lookup goes by name, if there is one.
    if (q->value.reference.attribute_id != 0 && e->by_id != nullptr)
      f = style_find(e->by_id, static_cast<std::uint32_t>(q->value.reference.attribute_id));
    else if (q->value.reference.attribute != nullptr && e->by_name != nullptr)
      f = style_find(e->by_name, name_identity(q->value.reference.attribute));
    // A found record with resolved set is one whose own reference could not be settled, so it has
    // no value to give. The message names r, where the chain began, not the link that broke.
    if (f == nullptr || f->resolved != 0) {
      log_label(a, 207, r);
      c.mark();
      return;
    }
    if (f->kind == tmpl::STYLE_REF) {
      // c.n starts at 1, so after 20 followed records it is 21 and a further reference is refused.
      // This also keeps the store below within the array.
      if (c.n > MAX_REFERENCE_CHAIN) {
        // With the longest chain followed.
        char limit[12];
        std::snprintf(limit, sizeof limit, "%d", static_cast<int>(MAX_REFERENCE_CHAIN));
        log_label(a, 209, r, limit);
        c.mark();
        return;
      }
      // A record is marked only when the chain moves on from it. One that refers to itself is
      // therefore entered a second time, and the next pass finds the mark and logs message 208.
      if (f->in_progress != 0) {
        log_label(a, 208, r);
        c.mark();
        return;
      }
      q->in_progress = 1;
      c.records[c.n++] = f;
      q = f;
      continue;
    }
    // A text that does not suit r's attribute is parsed again under r's id. For instance,
    // attribute 427 takes only a colour, so a text found for it is used only if it parses to one.
    // The result lives in scratch and is copied out by receive before the return.
    style_attribute scratch{};
    const style_attribute* value = f;
    if (!kind_suits(r->id, f->kind) && f->kind == tmpl::STYLE_TEXT) {
      const char* t = f->value.text.pointer;
      std::int32_t n = f->value.text.length;
      if (t == nullptr && f->value.text.text != nullptr &&
          st_failed(qisgstr(manager, f->value.text.text, &t, &n)))
        t = nullptr;
      if (t != nullptr && n > 0) {
        scratch.id = r->id;
        if (tmpl::parseText(manager, &scratch, t, n) == 0) value = &scratch;
      }
    }
    // Checked again because the text may have failed to parse. r then stays a reference marked
    // resolved, while the records after it still receive the value. An empty value causes no
    // message.
    if (!kind_suits(r->id, value->kind)) {
      if (value->kind != tmpl::STYLE_EMPTY) log_label(a, 224, r);
      r->resolved = 1;
      r->in_progress = 0;
      for (std::int32_t i = 1; i < c.n; ++i) receive(c.records[i], value);
      return;
    }
    // The intermediate records are settled too, so a later reference to one of them finds a plain
    // value at once.
    for (std::int32_t i = 0; i < c.n; ++i) receive(c.records[i], value);
    return;
  }
}

void reference_blocks(style_block* a, style_block* root, void* manager, std::int32_t depth) {
  if (a == nullptr || depth > MAX_CHAIN) return;
  // Parent containers go first, with the same root, so that their references are settled before
  // those of a.
  if (style_block* p = parent_of(a); p != nullptr) reference_blocks(p, root, manager, depth + 1);
  for (attribute_record* l = a->base.links; l != nullptr; l = l->next) {
    void* object = link_cell(l)->object;
    // The link list can hold the container's own parent, which is not one of its elements.
    if (object == nullptr || object == a->base.parent) continue;
    style_block* e = style_of(object);
    if (e == nullptr) continue;
    // Records keyed by name and references of another sub-kind, such as those that carry an
    // expression, stay as they are.
    for (style_attribute* r = e->attributes; r != nullptr; r = r->next)
      if (r->kind == tmpl::STYLE_REF && r->value.reference.sub_kind == 0 && r->name == nullptr &&
          r->resolved == 0)
        resolve_one(a, root, manager, r);
  }
}

status_t pinherit_blocks(style_block* p, style_block* r, std::int32_t depth) {
  if (depth > MAX_CHAIN) return ST_OK;
  // Parents first: an element found higher up as a from element has then already been settled on
  // behalf of its own container.
  if (style_block* parent = parent_of(p); parent != nullptr) {
    status_t st = pinherit_blocks(parent, r, depth + 1);
    // Only a shortage of memory stops the work; another failure concerns a single element, and the
    // remaining ones are still settled.
    if ((st & ST_MASK) == ST_NO_MEMORY) return st;
  }
  for (attribute_record* l = p->base.links; l != nullptr; l = l->next) {
    void* object = link_cell(l)->object;
    if (object == nullptr || object == p->base.parent) continue;
    style_block* e = style_of(object);
    if (e == nullptr) continue;
    status_t st = inherit_blocks(p, r, e, 0);
    if ((st & ST_MASK) == ST_NO_MEMORY) return st;
  }
  return ST_OK;
}

bool in(std::int32_t id, std::initializer_list<std::int32_t> ids) {
  for (std::int32_t x : ids)
    if (x == id) return true;
  return false;
}
// Both ends belong to the range.
bool between(std::int32_t id, std::int32_t lo, std::int32_t hi) { return id >= lo && id <= hi; }

}  // namespace

bool kind_suits(std::int32_t id, std::int32_t kind) {
  using namespace tmpl;
  if (in(id, {269,  551,  676,  679,  694,  695,  703,  704,  791,  871, 984,
              1445, 1827, 2296, 2297, 2332, 2892, 2924, 2930, 3434, 3682}) ||
      between(id, 698, 700) || between(id, 1859, 1862) || between(id, 3581, 3584))
    return kind == STYLE_TEXT;
  if (in(id, {678, 696, 697, 809})) return kind == STYLE_TEXT || kind == STYLE_COLOR;
  if (in(id, {104, 667, 683, 684, 686, 690, 872, 954, 1581, 1716, 1858, 2079, 2198, 2893, 2927, 3373}) ||
      between(id, 673, 675) || between(id, 1799, 1802) || between(id, 3585, 3588))
    return kind == STYLE_DIMENSION;
  if (in(id, {427, 666, 1781, 1782, 2925, 2926, 3200, 3201, 3374}) || between(id, 668, 670) ||
      between(id, 3577, 3580))
    return kind == STYLE_COLOR;
  if (in(id, {273, 274, 702, 2343})) return kind == STYLE_JUST;
  if (in(id, {681, 685, 687, 689, 691, 1779, 1780, 1798, 1845, 2928, 3372, 3635}))
    return kind == STYLE_BOOLEAN;
  if (id == 626) return kind == STYLE_FONT;
  if (id == 874) return kind == STYLE_WEIGHT;
  if (id == 875) return kind == STYLE_FONT_STYLE;
  if (id == 873) return kind == STYLE_FONT_WIDTH;
  // An id in none of the lists accepts any kind. That includes 0, the id of a record keyed by
  // name.
  return true;
}

status_t inherit(void* a, void* r, void* t) {
  style_block* tb = style_of(t);
  style_block* ab = style_of(a);
  if (tb == nullptr || ab == nullptr) return ST_OK;
  // A null root is allowed here; it only means that no replacing element is looked for.
  return inherit_blocks(ab, style_of(r), tb, 0);
}

status_t pinherit(void* p, void* r) {
  style_block* pb = style_of(p);
  if (pb == nullptr) return ST_OK;
  return pinherit_blocks(pb, style_of(r), 0);
}

void reference(void* a, void* r, void* manager) { reference_blocks(style_of(a), style_of(r), manager, 0); }

std::int32_t doError(void* container, char* area, std::int32_t capacity, const tmpl::style_attribute* q) {
  // Without a container the label starts at the dot.
  return form_label(container != nullptr ? template_of(container) : nullptr, area, capacity, q);
}

namespace {

std::int32_t form_label(const template_block* b, char* area, std::int32_t capacity,
                        const style_attribute* q) {
  std::int32_t n = 0;
  // Stops at the capacity and drops the rest, so the later pieces may be missing altogether. No
  // terminating zero is written.
  auto put = [&](const char* t, std::int32_t len) {
    for (std::int32_t i = 0; i < len && t != nullptr && n < capacity; ++i) area[n++] = t[i];
  };
  void* manager = b != nullptr ? b->string_manager : nullptr;
  auto put_handle = [&](text_handle h) {
    const char* t = nullptr;
    std::int32_t len = 0;
    if (h != nullptr && !st_failed(qisgstr(manager, h, &t, &len))) put(t, len);
  };
  if (b != nullptr) put_handle(b->name);
  put(".", 1);
  if (q != nullptr) put_handle(q->value.reference.element);
  put("(", 1);
  // An attribute with an id appears by its selector name, one without an id by its name in double
  // quotes, as in CARD.TITLE("size").
  if (q != nullptr && q->value.reference.attribute_id != 0) {
    std::int32_t len = 0;
    const char* t = host::wobsels(q->value.reference.attribute_id, &len);
    put(t, len);
  } else if (q != nullptr) {
    put("\"", 1);
    put_handle(q->value.reference.attribute);
    put("\"", 1);
  }
  put(")", 1);
  return n;
}

}  // namespace

}  // namespace qis
