// Store listings (OM_LIST, OM_LIST_ALL) and the style-name collection
// (qistyl).
//
// A listing walks one template store (laid out as template_store.cpp
// draws it) from the root or from one directory:
//   - a plain directory gives a row of type "Dir" and its entries are walked;
//   - an object directory (a stored template) gives a row whose type is the
//     template's class name (read from its "_type_" item) and whose size is
//     the sum of the content lengths of the items directly inside it;
//   - a link gives a row of type "Link" whose link text is its target;
//   - an item gives no row (but counts towards the column widths).
// The rows are kept in walk order and sorted stably by the listing's key,
// so that rows with equal keys keep walk order both ascending and
// descending. The walk goes at most MAX_DEPTH directories deep; a store
// nested deeper is refused as damaged.
#include "templates/store_listing.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_memory.h"
#include "host/kernel_messages.h"
#include "host/libraries.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_files.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/methods.h"
#include "runtime/name_utilities.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "templates/source_writer.h"

namespace qis {

namespace {

// Walks a template store and either gathers a row for each directory, template and link or, given
// a source sink, has qissrc write the source of the templates and links. osm_list opens the store,
// then read_dir and walk_entries call each other down the tree, sharing one listing_context whose
// pool holds the rows. The sorted rows go to a collection or an output table before that pool is
// deleted. osm_list_all repeats the request for the stores on the path. qistyl stands apart: it
// searches the libraries' stores and gathers distinct style names in a set.
constexpr std::int32_t STORE_NOTES = 139;
constexpr std::int32_t STATS_LABEL = 13;
constexpr std::int32_t EMPTY_LISTING_NOTE = 14;
// Bounds the mutual recursion of read_dir and walk_entries. A walk from the root starts at depth 0
// and its entries are at depth 1, so a directory at depth 64 can still be opened, but its first
// entry would be at depth 65 and ends the walk with ST_BAD_STREAM.
constexpr std::int32_t MAX_DEPTH = 64;
constexpr std::uint32_t KIND_DIRECTORY = 4, KIND_ITEM = 16, KIND_LINK = 64;
constexpr std::uint32_t READ_WHOLE = 0x40001;
constexpr std::uint32_t LOOKUP_MASK = 0x8A;    // kind, extension, content length
constexpr std::uint32_t DESCRIBE_MASK = 0x1CB4;  // path, link, label, length, kind word, dates
// Compared with st_code of the read status, not with the raw status, and tested before st_failed
// so that the normal end of a directory is not taken for an error.
constexpr status_t DIRECTORY_END = 0x1F8AF;    // masked status of a directory read past its end
constexpr std::uint8_t WORD_END_CLASS = 0x10;
// Start value for the running minima: the first real length replaces it. It must not reach
// width_of as a length, so to_output asks first whether the matching maximum is still 0.
constexpr std::int32_t UNSET_SHORTEST = INT_MAX;

// A directory entry as the pack-format letter "D" reads it (548 bytes):
//   offset  size  meaning
//   0       2     kind: 4 directory, 16 item, 64 link (bit 7: mark)
//   2       2     name length (at most 256)
//   8       4     number
//   36      256   name
constexpr std::size_t ENTRY_BYTES = 548;
constexpr std::size_t ENTRY_NAME_AT = 36;
// Caps the length taken from a record, which keeps the name view inside the buffer: 36 + 256 =
// 292, below the 548 bytes of an entry.
constexpr std::uint16_t ENTRY_NAME_MAX = 256;

os_manager_block* block_of(void* object, const method_context* context) {
  return module_block<os_manager_block>(object, context);
}

// The options of one OM_LIST.
struct list_options {
  std::int32_t columns = 0;
  // When null, texts become handles through qistxt instead of this manager's qisstxt.
  void* string_manager = nullptr;
  argument_item* collection = nullptr;  // the KEY_LIST_COLLECTION item, written back
  // A non-null sink switches the whole walk to source mode: no rows are made and no column
  // statistics are taken, and templates and links go to write_source instead.
  void* sink = nullptr;
  std::int32_t body_option = 0;
  // Used only when no collection object is given and at least one row was kept.
  void* output_manager = nullptr;
  // The magnitude selects the column and the sign the direction; a negative value sorts
  // descending.
  std::int32_t sort = SORT_PATH;
  std::int32_t follow_links = 0;
};

// Reads the keyed items from index first on, so the caller's positional items are left alone:
// osm_list passes 3 and osm_list_all passes 1. If a key occurs twice, the later item wins.
void read_options(list_options& o, std::int32_t first, std::int32_t count, argument_item* items) {
  for (std::int32_t i = first; i < count; ++i) {
    argument_item& it = items[i];
    switch (it.key) {
      case KEY_LIST_COLUMNS:
        o.columns = it.value;
        break;
      case KEY_STRING_MANAGER:
        o.string_manager = it.address;
        break;
      case KEY_LIST_COLLECTION:
        // Keeps the address of the caller's item, not its value, because the collection is handed
        // back by overwriting that item. The item array must therefore outlive the options.
        o.collection = &it;
        break;
      case KEY_SOURCE_SINK:
        o.sink = it.address;
        break;
      case KEY_636:
        o.body_option = it.value;
        break;
      case KEY_LIST_MANAGER:
        o.output_manager = it.address;
        break;
      case KEY_SORT:
        o.sort = it.value;
        break;
      case KEY_2379:
        o.follow_links = it.value;
        break;
      default:  // 132, 2277, 2278 and the rest: accepted and ignored
        break;
    }
  }
}

// The sort key without its direction; magnitudes above 32 and unknown
// values sort by path (descending for a negative value).
std::int32_t key_of(std::int32_t sort) {
  // INT_MIN has no positive counterpart in 32 bits, so negating it would overflow; it becomes 0,
  // which falls to the path key. sort_rows still sees the original negative value and sorts
  // descending.
  const std::int32_t k = sort < 0 ? (sort == INT_MIN ? 0 : -sort) : sort;
  switch (k) {
    case SORT_LINK:
    case SORT_LABEL:
    case SORT_SIZE:
    case SORT_CREATED:
    case SORT_TYPE:
      return k;
    default:
      return SORT_PATH;
  }
}

// Takes a key already reduced by key_of, so the direction is not part of the name; to_output
// reports it as a separate scalar.
const char* key_name(std::int32_t key) {
  switch (key) {
    case SORT_LINK:
      return "LINK";
    case SORT_LABEL:
      return "LABEL";
    case SORT_SIZE:
      return "SIZE";
    case SORT_CREATED:
      return "CREATED";
    case SORT_TYPE:
      return "TYPE";
    default:
      return "PATH";
  }
}

// State of one listing, shared by the whole recursion. The pool owns the rows and their texts,
// while entry and options point at locals of osm_list, so the context must not outlive that call.
struct listing_context {
  status_t status = ST_OK;
  host_pool* pool = nullptr;
  path_entry* entry = nullptr;  // the listed store
  const list_options* options = nullptr;
  std::vector<listing_row*> rows;  // walk order
  // Decides at the end of osm_list whether the empty-listing note is given, which is why source
  // mode counts here too although it keeps no rows.
  std::int32_t count = 0;          // rows kept, or templates and links written in source mode
  std::int32_t largest_size = 0;
  std::int32_t longest_label = 0;
  std::int32_t label_wrap = UNSET_SHORTEST;
  std::int32_t longest_link = 0;
  std::int32_t shortest_link = UNSET_SHORTEST;
  std::int32_t longest_path = 0;
  std::int32_t shortest_path = UNSET_SHORTEST;
  std::int32_t longest_type = 0;
};

// A copy of text in the listing's pool, NUL-terminated.
char* pooled(listing_context& c, std::string_view text) {
  // One byte more than the text is requested to leave room for the terminator. A null result is
  // passed on, and make_row turns it into a null row.
  auto* p = static_cast<char*>(kiv::vmalcp_handler(c.pool, static_cast<std::uint32_t>(text.size() + 1), 2));
  if (p != nullptr && !text.empty()) std::memcpy(p, text.data(), text.size());
  return p;
}

// Refers to the text without copying it, so the text must live as long as the row. A text longer
// than 65535 bytes is cut to that length, since the length field has 16 bits.
counted_text_source counted(const char* text, std::size_t length) {
  counted_text_source s{};
  s.length = static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xFFFF));
  s.text = text;
  return s;
}

std::string dotted(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '.');
  return s;
}

std::string_view view(const char* text, std::uint32_t length) {
  // A null pointer gives an empty view whatever the length says, so callers can pass optional
  // fields of an information record unchecked.
  return text != nullptr ? std::string_view(text, length) : std::string_view();
}

std::string_view without_trailing_blanks(std::string_view text) {
  return text.substr(0, static_cast<std::size_t>(kiv::wzstrip(text.data(), static_cast<std::int32_t>(text.size()))));
}

// The label's wrap width: the width becomes min(width, label length), then
// at least the longest word. A word is ended by a blank or a character of
// the word-end class; the label's last character ends a word and counts.
void note_label(listing_context& c, std::string_view label) {
  if (label.empty()) return;
  const std::int32_t n = static_cast<std::int32_t>(label.size());
  c.longest_label = std::max(c.longest_label, n);
  // The width first shrinks to this label's length and is then raised by its words. With a width
  // of 4 so far, the label "a template", split only at its blank, gives min(4, 10) = 4; its words
  // of 1 and 8 characters then raise the width to 8.
  c.label_wrap = std::min(c.label_wrap, n);
  // Without the host control block or its class table only blanks end a word.
  const std::uint8_t* classes = v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->character_class : nullptr;
  std::int32_t word = 0;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto ch = static_cast<std::uint8_t>(label[i]);
    const bool ends = ch == ' ' || (classes != nullptr && (classes[ch] & WORD_END_CLASS) != 0);
    if (!ends) ++word;
    if (ends || i + 1 == label.size()) {
      c.label_wrap = std::max(c.label_wrap, word);
      word = 0;
    }
  }
}

// Called in listing mode for each entry that read_dir describes, including items that get no row.
// Entries inside a template are not counted, because read_dir returns before this call when it is
// only adding up sizes. The lengths are those of the record, before make_row drops leading
// characters, so a column may be declared slightly longer than its longest text.
void note_statistics(listing_context& c, const host::item_information_record& info) {
  const auto path = static_cast<std::int32_t>(std::min<std::uint32_t>(info.path_length, 0xFFFF));
  c.longest_path = std::max(c.longest_path, path);
  c.shortest_path = std::min(c.shortest_path, path);
  // Entries without a link target are left out; otherwise a length of 0 would become the shortest
  // link and distort the column width.
  if (info.link != nullptr && info.link_length > 0) {
    const auto link = static_cast<std::int32_t>(std::min<std::uint32_t>(info.link_length, 0xFFFF));
    c.longest_link = std::max(c.longest_link, link);
    c.shortest_link = std::min(c.shortest_link, link);
  }
  c.largest_size = std::max(c.largest_size, static_cast<std::int32_t>(std::min<std::uint32_t>(info.length, INT_MAX)));
  note_label(c, without_trailing_blanks(view(info.label, info.label_length)));
}

// The row of an entry: its three texts in one pooled area, the type text
// cut to its room.
listing_row* make_row(listing_context& c, const host::item_information_record& info, std::string_view type) {
  auto* r = static_cast<listing_row*>(kiv::vmalcp_handler(c.pool, sizeof(listing_row), 2));
  if (r == nullptr) return nullptr;
  std::string_view path = view(info.path, info.path_length);
  // Paths are shown without the leading separator. The remaining backslashes become dots, so
  // "\Base\Template" is stored as "Base.Template".
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  std::string_view link = view(info.link, info.link_length);
  // A target without characters has no first character to drop.
  if (!link.empty()) link.remove_prefix(1);
  if (!link.empty() && link.front() == '\\') link.remove_prefix(1);
  const std::string_view label = without_trailing_blanks(view(info.label, info.label_length));
  const char* p = pooled(c, dotted(path));
  const char* l = pooled(c, dotted(link));
  const char* b = pooled(c, label);
  // Any failed allocation gives a null row, which keep reports as ST_NO_MEMORY. Whatever was
  // already allocated stays in the listing's pool and goes with it.
  if (p == nullptr || l == nullptr || b == nullptr) return nullptr;
  r->path = counted(p, path.size());
  r->link = counted(l, link.size());
  r->label = counted(b, label.size());
  r->created = info.created;
  // The name is cut one short of the room in type_text. The counted type then points into the row
  // itself, so a row must not be copied to another address and used from there; the vector holds
  // pointers for that reason.
  const std::size_t n = std::min<std::size_t>(type.size(), LISTING_TYPE_ROOM - 1);
  std::memcpy(r->type_text, type.data(), n);
  r->type = counted(r->type_text, n);
  c.longest_type = std::max(c.longest_type, static_cast<std::int32_t>(n));
  return r;
}

// The class name of a stored template from its "_type_" item: u16 143,
// u32 n, family; u16 138, u32 n, class.
status_t stored_class(void* directory, std::string* name) {
  // Opened with a cursor over the item's content; from here on each path must reach the xysclos at
  // the end, so errors leave the loop with break instead of returning.
  void* item = nullptr;
  host::item_attribute_block cursor{};
  status_t st = host::xysopen(directory, &item, "_type_", 6, nullptr, KIND_ITEM, READ_WHOLE, &cursor);
  if (st_failed(st)) return st;
  std::uint16_t tag = 0;
  std::uint32_t length = 0;
  st = ST_OK;
  // Both fields are read by the same loop and the second overwrites the first, so on success name
  // holds the class and not the family. After a failure it may hold the family, and the caller
  // must not use it.
  for (std::uint16_t expected : {std::uint16_t{143}, std::uint16_t{138}}) {
    // The tag, the order of the two fields and the length are all checked first. Comparing the
    // length with the bytes left keeps a damaged length from causing a huge allocation or a read
    // past the item.
    if (st_failed(read_u16(&cursor, &tag)) || tag != expected || st_failed(read_u32(&cursor, &length)) ||
        length > bytes_left(&cursor)) {
      st = ST_BAD_STREAM;
      break;
    }
    std::string text(length, '\0');
    if (st_failed(read_bytes(&cursor, text.data(), length))) {
      st = ST_BAD_STREAM;
      break;
    }
    *name = std::move(text);
  }
  host::xysclos(item, 0);
  return st;
}

// Declared ahead because walk_entries and read_dir call each other.
status_t read_dir(listing_context& c, void* parent, std::string_view name, std::uint32_t* size, int depth);

// Walks every entry of an open directory.
status_t walk_entries(listing_context& c, void* directory, std::uint32_t* size, int depth) {
  // With size set, the entries only add their lengths to it; with a null size each entry is listed
  // and directories are descended into.
  if (depth > MAX_DEPTH) return ST_BAD_STREAM;
  std::uint8_t record[ENTRY_BYTES];
  for (;;) {
    // Clears the previous entry, so nothing of a longer earlier name is left in the buffer.
    std::memset(record, 0, sizeof record);
    status_t st = host::xysread(directory, "D", record);
    if (st_code(st) == DIRECTORY_END) return ST_OK;
    if (st_failed(st)) return st;
    const std::uint16_t length = std::min(kiv::load_u16(record + 2), ENTRY_NAME_MAX);
    const std::string_view entry(reinterpret_cast<const char*>(record + ENTRY_NAME_AT), length);
    // The first failing entry ends the whole walk, and its status travels up through every level
    // to osm_list, which then delivers no rows.
    if (st = read_dir(c, directory, entry, size, depth + 1); st_failed(st)) return st;
  }
}

// An empty name opens the root directory of a store. The caller owns the result and closes it with
// xysclos(…, 0); the stores themselves are closed with 1 in this code.
status_t open_directory(void* parent, std::string_view name, void** out) {
  return host::xysopen(parent, out, name.data(), static_cast<std::int32_t>(name.size()), nullptr, KIND_DIRECTORY,
                       1, nullptr);
}

// Writes the source of a template or link met in source mode.
status_t write_source(listing_context& c, const host::item_information_record& info) {
  std::string name(view(info.path, info.path_length));
  // An entry without a separator of its own uses a dot. The name is rebuilt with the store's
  // separator because qissrc looks it up through the path manager, not in the store opened here.
  const char separator = c.entry->separator != 0 ? c.entry->separator : '.';
  std::replace(name.begin(), name.end(), '\\', separator);
  if (!name.empty() && name.front() == '.') name.erase(0, 1);
  // Copies are passed because qissrc uses these buffers both ways: they restrict the lookup to the
  // listed store on entry and receive the place where it ended on return. The listed entry must
  // stay unchanged for the entries still to come.
  counted_library library{};
  counted_member member{};
  library.length = static_cast<std::int16_t>(kiv::wzstrip(c.entry->library, LIBREF_LENGTH));
  std::memcpy(library.text, c.entry->library, LIBREF_LENGTH);
  member.length = c.entry->member_length;
  std::memcpy(member.text, c.entry->member, sizeof member.text);
  // Each template or link is finished as a text of its own. SOURCE_REPORT_READ_ONLY is not set, so
  // qissrc gives no read-only message for templates in stores that cannot be written.
  const std::int32_t flags = SOURCE_FINISH_TEXT | (c.options->follow_links != 0 ? SOURCE_FOLLOW_LINKS : 0);
  status_t st = qissrc(nullptr, c.options->sink, name.data(), static_cast<std::int32_t>(name.size()),
                       c.options->body_option, &library, &member, flags);
  if (!st_failed(st)) ++c.count;
  return st;
}

status_t keep(listing_context& c, listing_row* r) {
  // Makes a null row the error case, so callers can pass the result of make_row straight in.
  if (r == nullptr) return ST_NO_MEMORY;
  c.rows.push_back(r);
  ++c.count;
  return ST_OK;
}

// One entry, by name relative to parent; with size set, only its content
// length is added there.
status_t read_dir(listing_context& c, void* parent, std::string_view name, std::uint32_t* size, int depth) {
  if (depth > MAX_DEPTH) return ST_BAD_STREAM;
  host::item_information_record info{};
  const auto length = static_cast<std::int32_t>(name.size());
  // The first lookup yields the kind, the extension and the content length, which is enough when
  // only sizes are added. The longer description is fetched only for entries that are really
  // listed.
  status_t st = host::xysinfo(parent, &info, name.data(), length, 0, 0, LOOKUP_MASK);
  if (st_failed(st)) return st;
  // Drops the mark in bit 7, so that a marked directory, 0x84, still compares equal to 4.
  const std::uint32_t kind = info.kind & 0x7F;
  if (size != nullptr) {
    *size += info.length;
    return ST_OK;
  }
  // Copied before info is cleared for the second lookup, whose mask does not ask for the
  // extension; the directory branch below still needs these bytes.
  const std::vector<std::uint8_t> extension(info.extension, info.extension + (info.extension != nullptr ? info.extension_length : 0));
  info = {};
  if (st = host::xysinfo(parent, &info, name.data(), length, 0, 0, DESCRIBE_MASK); st_failed(st)) return st;
  // The statistics serve only the columns of the output table, which source mode never builds.
  if (c.options->sink == nullptr) note_statistics(c, info);

  if (kind == KIND_DIRECTORY) {
    const directory_extension_view v =
        read_directory_extension(extension.data(), static_cast<std::uint32_t>(extension.size()), info.own_generations);
    // Older stores: user word 2 marks a plain directory, 3 an object one.
    const std::uint32_t directory_kind = v.extended ? v.kind : v.kind == 2 ? 1 : v.kind == 3 ? 2 : v.kind;
    void* directory = nullptr;
    // Opened before the kind of directory is acted on, since both walking the entries and reading
    // the class name need it. Nothing after this returns early, so the close at the end of the
    // branch is reached on success and on failure.
    if (st = open_directory(parent, name, &directory); st_failed(st)) return st;
    if (directory_kind == 1) {
      if (c.options->sink == nullptr) {
        listing_row* r = make_row(c, info, "Dir");
        if (r != nullptr) r->size = 0;
        // The directory's row is kept before its entries are walked, so in walk order a directory
        // comes before its contents. Rows with equal sort keys rely on that order.
        st = keep(c, r);
      }
      if (!st_failed(st)) st = walk_entries(c, directory, nullptr, depth);
    } else if (c.options->sink != nullptr) {
      // In source mode a template is written as a whole and its items are not walked; plain
      // directories only lead to what is below them.
      st = write_source(c, info);
    } else {
      std::string type;
      st = stored_class(directory, &type);
      if (!st_failed(st)) {
        // Normalised in place, so the length of the name does not change.
        qisnorm(type.data(), static_cast<std::int32_t>(type.size()), 0);
        std::uint32_t total = 0;
        // Passing &total makes read_dir add lengths only. Items of 100 and 250 bytes give a size
        // of 350, and nothing inside the template becomes a row.
        st = walk_entries(c, directory, &total, depth);
        listing_row* r = st_failed(st) ? nullptr : make_row(c, info, type);
        if (r != nullptr) r->size = total;
        if (!st_failed(st)) st = keep(c, r);
      }
    }
    host::xysclos(directory, 0);
    return st;
  }
  if (kind == KIND_LINK) {
    // In source mode a link counts like a template: qissrc writes its link statement and, if links
    // are followed, what it leads to.
    if (c.options->sink != nullptr) return write_source(c, info);
    return keep(c, make_row(c, info, "Link"));
  }
  return ST_OK;  // an item: no row
}

// Sorts the rows stably by the key; descending keeps equal keys in walk
// order too.
void sort_rows(listing_context& c, std::int32_t sort) {
  const std::int32_t key = key_of(sort);
  // Texts compare byte by byte, so upper and lower case differ and a text that is the beginning of
  // another sorts before it.
  auto text = [](const counted_text_source& t) { return std::string_view(t.text, t.length); };
  auto compare = [key, &text](const listing_row* a, const listing_row* b) -> int {
    switch (key) {
      case SORT_LINK:
        return text(a->link).compare(text(b->link));
      case SORT_LABEL:
        return text(a->label).compare(text(b->label));
      case SORT_SIZE:
        return a->size < b->size ? -1 : a->size > b->size ? 1 : 0;
      case SORT_CREATED:
        return a->created < b->created ? -1 : a->created > b->created ? 1 : 0;
      case SORT_TYPE:
        return text(a->type).compare(text(b->type));
      default:
        return text(a->path).compare(text(b->path));
    }
  };
  const bool descending = sort < 0;
  std::stable_sort(c.rows.begin(), c.rows.end(), [&](const listing_row* a, const listing_row* b) {
    const int d = compare(a, b);
    // Descending turns the comparison round instead of reversing the sorted rows. Equal rows
    // answer false both ways, so the stable sort leaves them as walked; a reversal would also swap
    // them.
    return descending ? d > 0 : d < 0;
  });
  std::int32_t n = 0;
  // Numbered after sorting, so the "Obs" column counts 1, 2, 3 in the order shown.
  for (listing_row* r : c.rows) r->sequence = ++n;
}

// The width of a column: min(shortest, 12), at least (longest + 2) / 3, at
// most 40.
std::int32_t width_of(std::int32_t shortest, std::int32_t longest) {
  // A shortest text of 5 and a longest of 30 give max(5, 32 / 3 = 10) = 10. With a longest of 200
  // the third is 67 and the cap of 40 wins, because it is applied last.
  return std::min(std::max(std::min(shortest, 12), (longest + 2) / 3), 40);
}

std::int32_t digits(std::int32_t n) {
  // Starts at 1 so that 0 still gets one position; 1234 is divided three times and gives 4.
  std::int32_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

text_handle handle(const list_options& o, std::string_view text) {
  const auto n = static_cast<std::int32_t>(text.size());
  return o.string_manager != nullptr ? qisstxt(o.string_manager, text.data(), n) : qistxt(text.data(), n);
}

argument_item handle_item(std::uint16_t key, text_handle h) { return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<void*>(static_cast<const void*>(h))); }

// Adds a record per row to the caller's collection.
status_t to_collection(listing_context& c, argument_item* collection_item) {
  void* collection = collection_item->address;
  argument_item pool_item = make_address_item(KEY_POOL, ITEM_ADDRESS, nullptr);
  // The records must outlive this listing, so they are allocated in the collection's own pool; the
  // listing's pool is deleted as soon as osm_list is done.
  status_t st = wobmth(collection, nullptr, OM_GET_ATTRIBUTES, 1, &pool_item);
  if (st_failed(st)) return st;
  auto* pool = static_cast<host_pool*>(pool_item.address);
  for (const listing_row* r : c.rows) {
    auto* record = static_cast<listing_record*>(kiv::vmalcp_handler(pool, sizeof(listing_record), 2));
    if (record == nullptr) return ST_NO_MEMORY;
    // A text handle is made because the row's path lies in the listing's pool and would go with
    // it.
    record->path = qistxt(r->path.text, r->path.length);
    record->created = r->created;
    std::memcpy(record->type, r->type_text, LISTING_TYPE_ROOM);
    record->store = *c.entry;
    // The store description is copied by value, so its chain link and store handle are cleared:
    // the entry is a local of osm_list, and its store has already been closed.
    record->store.next = nullptr;
    record->store.store = nullptr;
    argument_item add = make_address_item(0, ITEM_REFERENCE, record);
    // A failure stops here, and the records added before it stay in the collection.
    if (st = wobmth(collection, nullptr, OM_ADD, 1, &add); st_failed(st)) return st;
  }
  *collection_item = make_address_item(KEY_LIST_COLLECTION, ITEM_OBJECT, collection);
  return ST_OK;
}

// Declares one column of the "Stats" table with its extra items.
status_t new_column(const list_options& o, void* data, const char* name, std::int32_t type, std::size_t offset,
                    std::vector<argument_item> more) {
  // The offset is that of a field in listing_row. The table receives whole rows by address through
  // OM_PUT, so type and offset here must match the declaration of that field.
  std::vector<argument_item> items = {make_int_item(KEY_TYPE, type), handle_item(KEY_NAME, handle(o, name)),
                                      make_int_item(KEY_OFFSET, static_cast<std::int32_t>(offset))};
  items.insert(items.end(), more.begin(), more.end());
  return wobmth(data, nullptr, OM_NEW_COL, static_cast<std::int32_t>(items.size()), items.data());
}

// Scalars travel as pairs, the name item directly followed by its value item; with appends such a
// pair behind other column items without separating it.
std::vector<argument_item> scalar(const list_options& o, const char* name, std::int32_t value) {
  return {handle_item(KEY_SCALAR, handle(o, name)), make_int_item(KEY_VALUE, value)};
}

std::vector<argument_item> with(std::vector<argument_item> a, const std::vector<argument_item>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The "Stats" table through the output manager.
status_t to_output(listing_context& c, std::string_view library, std::string_view member, std::string_view filter) {
  const list_options& o = *c.options;
  void* manager = o.output_manager;
  argument_item made[6] = {text_item(KEY_FAMILY, "qis"),
                           text_item(KEY_CLASS, "data"),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_int_item(KEY_ATTRIBUTES_FOLLOW, -1),
                           handle_item(KEY_NAME, handle(o, "Stats")),
                           handle_item(KEY_LABEL, qismsg(STORE_NOTES, STATS_LABEL))};
  status_t st = wobmth(manager, nullptr, OM_NEW_INSTANCE, 6, made);
  if (st_failed(st)) return st;
  void* data = made[2].address;
  if (data == nullptr) return ST_FAIL;
  const std::int32_t key = key_of(o.sort);
  // Five name and value pairs, ten items in all; the count passed to OM_SET_SCALARS must grow with
  // them.
  argument_item scalars[10] = {
      handle_item(KEY_SCALAR, handle(o, "lib")),    handle_item(KEY_VALUE, handle(o, library)),
      handle_item(KEY_SCALAR, handle(o, "mem")),    handle_item(KEY_VALUE, handle(o, member)),
      handle_item(KEY_SCALAR, handle(o, "filter")), handle_item(KEY_VALUE, handle(o, filter.empty() ? "*" : filter)),
      handle_item(KEY_SCALAR, handle(o, "sort")),   handle_item(KEY_VALUE, handle(o, key_name(key))),
      handle_item(KEY_SCALAR, handle(o, "desc")),
      handle_item(KEY_VALUE, handle(o, o.sort < 0 ? "DESCENDING" : "ASCENDING"))};
  if (st = wobmth(data, nullptr, OM_SET_SCALARS, 10, scalars); st_failed(st)) return st;

  // The test for 0 matters: with no text seen the shortest length is still INT_MAX, and width_of
  // would answer 12 for an empty column.
  const std::int32_t path_width = c.longest_path != 0 ? width_of(c.shortest_path, c.longest_path) : 0;
  const std::int32_t link_width = c.longest_link != 0 ? width_of(c.shortest_link, c.longest_link) : 0;
  const std::int32_t label_width = c.longest_label != 0 ? width_of(c.label_wrap, c.longest_label) : 0;
  // The optional text columns need a row with text as well as the caller's column flag. The rows
  // are asked, not the statistics, because those also count entries that have no row.
  const bool some_link = std::any_of(c.rows.begin(), c.rows.end(), [](auto* r) { return r->link.length > 0; });
  const bool some_label = std::any_of(c.rows.begin(), c.rows.end(), [](auto* r) { return r->label.length > 0; });
  st = new_column(o, data, "Obs", ITEM_INT, offsetof(listing_row, sequence), scalar(o, "fw", digits(c.count)));
  if (!st_failed(st))
    st = new_column(o, data, "Path", ITEM_TEXT, offsetof(listing_row, path),
                    with({make_int_item(KEY_LENGTH, c.longest_path)}, scalar(o, "width_max", path_width)));
  if (!st_failed(st))
    st = new_column(o, data, "Type", ITEM_TEXT, offsetof(listing_row, type), {make_int_item(KEY_LENGTH, c.longest_type)});
  if (!st_failed(st) && (o.columns & LIST_SYMLINK) != 0 && some_link)
    st = new_column(o, data, "SymLink", ITEM_TEXT, offsetof(listing_row, link),
                    with({make_int_item(KEY_LENGTH, c.longest_link)}, scalar(o, "width_max", link_width)));
  if (!st_failed(st) && (o.columns & LIST_LABEL) != 0 && some_label)
    st = new_column(o, data, "Label", ITEM_TEXT, offsetof(listing_row, label),
                    with({make_int_item(KEY_LENGTH, c.longest_label)}, scalar(o, "width_max", label_width)));
  if (!st_failed(st) && (o.columns & LIST_SIZE) != 0)
    st = new_column(o, data, "Size", ITEM_INT, offsetof(listing_row, size), scalar(o, "fw", digits(c.largest_size)));
  if (!st_failed(st) && (o.columns & LIST_CREATED) != 0)
    st = new_column(o, data, "Created", ITEM_DOUBLE, offsetof(listing_row, created), {});
  if (st_failed(st)) return st;

  // Sent after all columns are declared and before the first row is put.
  if (st = wobmth(data, nullptr, OM_INIT, 0, nullptr); st_failed(st)) return st;
  // The first item is empty on entry. Its address after OM_ADD_OUTPUT is handed to OM_END_OUTPUT
  // below, so the array must stay in place until then.
  argument_item add[3] = {make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(0, ITEM_OBJECT, data),
                          handle_item(KEY_TEMPLATE, handle(o, "Base.Template.Stats"))};
  st = wobmth(manager, nullptr, OM_ADD_OUTPUT, 3, add);
  if (!st_failed(st)) {
    for (listing_row* r : c.rows) {
      argument_item put = make_address_item(KEY_ADDRESS, ITEM_ADDRESS, r);
      if (st = wobmth(data, nullptr, OM_PUT, 1, &put); st_failed(st)) break;
    }
  }
  // Sent even when adding the output or putting a row failed, so the table is ended in every case.
  // Its status counts only if nothing failed before, and the output is ended only when all went
  // well.
  const status_t term = wobmth(data, nullptr, OM_TERM, 0, nullptr);
  if (!st_failed(st)) st = term;
  if (!st_failed(st)) {
    argument_item end = make_address_item(0, ITEM_OBJECT, add[0].address);
    st = wobmth(manager, nullptr, OM_END_OUTPUT, 1, &end);
  }
  return st;
}

}  // namespace

status_t osm_list(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  os_manager_block* b = block_of(object, context);
  path_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  if (count < 3 || items == nullptr) return too_few_items(object, id);
  const std::string filter = text_copy(items[0]);
  const std::string library = text_copy(items[1]);
  const std::string member = text_copy(items[2]);
  // With neither library nor member there is no store to list, and the call succeeds without
  // output.
  if (library.empty() && member.empty()) return ST_OK;
  list_options o;
  read_options(o, 3, count, items);

  close_os(object, b, false);
  // The store is opened through an entry made for this call, not through the entries of the
  // manager's path, so every exit after a successful open has to close it.
  path_entry entry = temporary_entry(library, member, ACCESS_READ);
  if (status_t st = open_os(object, &entry, OPEN_READ); st_failed(st)) return st;

  char display[LIBREF_LENGTH];
  std::memcpy(display, entry.library, LIBREF_LENGTH);
  // Only the copy for display is filled in when the library is blank; the entry keeps its blank
  // name for the walk and for qissrc.
  if (kiv::wzstrip(display, LIBREF_LENGTH) == 0) host::xhldflb(display);
  const std::string_view display_library(display, static_cast<std::size_t>(kiv::wzstrip(display, LIBREF_LENGTH)));
  const std::string_view member_text(entry.member, static_cast<std::size_t>(entry.member_length));

  listing_context c;
  c.entry = &entry;
  c.options = &o;
  status_t st = host::wmrpc(&c.pool, nullptr, 0, 1024, 0);
  // Nothing has been walked yet, but the store is open and must be closed before this early
  // return.
  if (st_failed(st)) {
    host::xysclos(entry.store, 1);
    return st;
  }
  std::string directory = filter;
  // Stores separate names with backslashes, so the filter "Base.Template" is looked up as
  // "Base\Template".
  std::replace(directory.begin(), directory.end(), '.', '\\');
  // An empty filter walks the root's entries and gives the root itself no row. A named filter goes
  // through read_dir, so the named directory, template or link gets a row of its own too.
  const status_t walked = directory.empty() ? [&] {
    void* root = nullptr;
    status_t s = open_directory(entry.store, "", &root);
    if (st_failed(s)) return s;
    s = walk_entries(c, root, nullptr, 0);
    host::xysclos(root, 0);
    return s;
  }()
                                            : read_dir(c, entry.store, directory, nullptr, 0);
  // The store can be closed before delivery because the rows hold copies of their texts in the
  // listing's pool.
  host::xysclos(entry.store, 1);
  entry.store = nullptr;

  // Whatever stopped the walk, the caller sees ST_STORE_NOT_FOUND with the directory as message
  // text; rows gathered before the failure are not delivered.
  if (st_failed(walked)) {
    const std::string shown = directory.empty() ? std::string("\\") : directory;
    host::wrmksub(1, shown.data(), static_cast<std::int32_t>(shown.size()), nullptr, 0);
    st = ST_STORE_NOT_FOUND;
  } else {
    sort_rows(c, o.sort);
    // The collection takes precedence: when both a collection and an output manager are given,
    // only the collection is filled.
    if (o.collection != nullptr && o.collection->address != nullptr) {
      st = to_collection(c, o.collection);
    } else if (o.output_manager != nullptr && !c.rows.empty()) {
      st = to_output(c, display_library, member_text, filter);
    }
    if (c.count == 0) {
      const message_value values[2] = {
          {display_library.data(), static_cast<std::int32_t>(display_library.size())},
          {member_text.data(), static_cast<std::int32_t>(member_text.size())}};
      host::xpmlogv(STORE_NOTES, EMPTY_LISTING_NOTE, values, 2);
    }
  }
  // Must come after delivery, since the output table reads the rows at their addresses in this
  // pool.
  host::xmpoold(c.pool);
  return st;
}

status_t osm_list_all(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  os_manager_block* b = block_of(object, context);
  path_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  list_options o;
  read_options(o, 1, count, items);
  close_os(object, b, false);
  void* collection = o.collection != nullptr ? o.collection->address : nullptr;
  bool listed = false;
  // Each store is listed by sending OM_LIST to this same manager while its lock is held, which
  // works because the lock is re-entrant for its holder. The chain is read during the loop, so the
  // listing must not change it.
  for (path_entry* e = b->head; e != nullptr; e = e->next) {
    const std::int32_t library_length = kiv::wzstrip(e->library, LIBREF_LENGTH);
    argument_item list[11] = {
        items[0],
        make_text_item(0, e->library, static_cast<std::uint16_t>(library_length)),
        make_text_item(0, e->member, static_cast<std::uint16_t>(std::max<std::int16_t>(e->member_length, 0))),
        make_int_item(KEY_LIST_COLUMNS, o.columns),
        make_address_item(KEY_LIST_MANAGER, ITEM_OBJECT, o.output_manager),
        make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, o.string_manager),
        make_int_item(KEY_SORT, o.sort),
        make_address_item(KEY_SOURCE_SINK, ITEM_OBJECT, o.sink),
        make_int_item(KEY_636, o.body_option),
        make_int_item(KEY_2379, o.follow_links),
        make_address_item(KEY_LIST_COLLECTION, ITEM_OBJECT, collection)};
    // Without a caller's collection the item stays out: an empty
    // KEY_LIST_COLLECTION would turn the listing away from its output.
    const std::int32_t n = collection != nullptr ? 11 : 10;
    // A store that cannot be listed, for example because it lacks the filter's directory, is
    // passed over. One success makes the whole call succeed; if all fail or the path is empty, the
    // answer is ST_ITEM_NOT_FOUND.
    if (!st_failed(wobmth(object, nullptr, OM_LIST, n, list))) listed = true;
    if (collection != nullptr) collection = list[10].address;
  }
  if (o.collection != nullptr) *o.collection = make_address_item(KEY_LIST_COLLECTION, ITEM_OBJECT, collection);
  return listed ? ST_OK : ST_ITEM_NOT_FOUND;
}

// ---- qistyl ----

namespace {

constexpr std::uint8_t STYLE_STORE_TAG[4] = {0xF0, 0x0D, 0x00, 0x02};
constexpr std::int32_t MEMBER_BATCH = 16;

// Deletes an object through its fixed delete cell.
void delete_object(void* object) {
  // Calls the class's delete cell directly instead of sending OM_DELETE through wobmth. The object
  // and its class must not be null.
  call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// Adds the names under "\Styles" of one store to the set; answers the
// status of the directory's open (0 when the store carries no template tag,
// cannot be read as a store or has no "\Styles": all passed over).
status_t styles_of_store(const std::string& store_name, void* set) {
  void* root = nullptr;
  if (st_failed(host::xysopen(nullptr, &root, store_name.data(), static_cast<std::int32_t>(store_name.size()), nullptr,
                              1, 1, nullptr)))
    return ST_OK;
  host::item_information_record info{};
  status_t st = host::xysinfo(root, &info, nullptr, 0, -1, 0, 0x8);
  // A missing extension gives 0, which is refused below before memcmp runs, since a comparison of
  // zero bytes would count as a match. An extension shorter than four bytes is compared over the
  // bytes it has.
  const std::uint32_t n = info.extension != nullptr ? std::min<std::uint32_t>(info.extension_length, 4) : 0;
  if (st_failed(st) || n == 0 || std::memcmp(info.extension, STYLE_STORE_TAG, n) != 0) {
    host::xysclos(root, 1);
    return ST_OK;
  }
  void* styles = nullptr;
  st = open_directory(root, "Styles", &styles);
  // A template store without styles adds nothing and is no failure.
  const status_t masked = st & 0x803FFFFF;
  if (masked == ST_ITEM_NOT_FOUND || masked == ST_ITEM_PATH_MISSING) st = ST_OK;
  if (styles != nullptr && !st_failed(st)) {
    std::uint8_t record[ENTRY_BYTES];
    for (;;) {
      std::memset(record, 0, sizeof record);
      if (host::xysread(styles, "D", record) != ST_OK) break;
      const std::uint16_t length = std::min(kiv::load_u16(record + 2), ENTRY_NAME_MAX);
      // An entry without a name adds nothing, and the loop goes on with the next one.
      if (length == 0) continue;
      argument_item add = make_text_item(0, reinterpret_cast<const char*>(record + ENTRY_NAME_AT), length);
      // The set keeps names distinct, so a style found in several stores is listed once. A failed
      // add ends this store and becomes its status.
      if (status_t added = wobmth(set, nullptr, OM_ADD, 1, &add); st_failed(added)) {
        st = added;
        break;
      }
    }
    host::xysclos(styles, 0);
  }
  host::xysclos(root, 1);
  return st;
}

// Copies the set's names into an array from pool, in the set's order.
status_t copy_names(void* set, host_pool* pool, style_name** names_out, std::int32_t* count_out) {
  argument_item count = make_int_item(KEY_COUNT, 0);
  status_t st = wobmth(set, nullptr, OM_GET_ATTRIBUTES, 1, &count);
  // For an empty set the outputs stay as qistyl set them, null and 0, with a successful status.
  if (st_failed(st) || count.value <= 0) return st;
  const auto n = static_cast<std::uint32_t>(count.value);
  auto* array =
      static_cast<style_name*>(kiv::vmalcp_handler(pool, n * static_cast<std::uint32_t>(sizeof(style_name)), 2));
  if (array == nullptr) return ST_NO_MEMORY;
  argument_item made = make_result_item();
  if (st = wobmth(set, nullptr, OM_NEW_ITERATOR, 1, &made); st_failed(st)) return st;
  void* iterator = made.address;
  if (iterator == nullptr) return ST_FAIL;
  std::uint32_t k = 0;
  // The array was sized from the count, so k < n protects it even if the iterator offered more
  // names. If the iterator ends early, the count returned is the number really copied.
  while (k < n) {
    // The end marker is preset to 1, so an iterator that leaves it unset ends the loop instead of
    // yielding an empty name.
    argument_item at[2] = {make_int_item(KEY_AT_END, 1), make_text_item(KEY_OPERATOR, nullptr, 0)};
    if (st = wobmth(iterator, nullptr, OM_GET_ATTRIBUTES, 2, at); st_failed(st) || at[0].value != 0) break;
    const std::string_view name = text_of(at[1]);
    auto* text = static_cast<char*>(kiv::vmalcp_handler(pool, static_cast<std::uint32_t>(name.size() + 1), 2));
    if (text == nullptr) {
      st = ST_NO_MEMORY;
      break;
    }
    if (!name.empty()) std::memcpy(text, name.data(), name.size());
    array[k++] = style_name{static_cast<std::int32_t>(name.size()), 0, text};
    if (st = wobmth(iterator, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) break;
  }
  // Reached from every break of the loop, so the iterator is deleted on failure too. The outputs
  // are set only afterwards and only on success.
  delete_object(iterator);
  if (!st_failed(st)) {
    *names_out = array;
    *count_out = static_cast<std::int32_t>(k);
  }
  return st;
}

}  // namespace

extern "C" status_t qistyl(void* task, style_name** names_out, std::int32_t* count_out) {
  if (names_out == nullptr || count_out == nullptr) return ST_BAD_ITEM;
  *names_out = nullptr;
  *count_out = 0;
  session_control_block* session = qisggcb(nullptr);
  if (session == nullptr || session->root == nullptr) return ST_NO_SESSION;
  auto* tcb = static_cast<task_control_block*>(task);
  // The names are returned in the task's string pool if it has one, else in the session's pool.
  // They are not freed here and stay valid as long as that pool does.
  host_pool* pool = tcb != nullptr && tcb->string_pool != nullptr ? tcb->string_pool : session->pool;

  // The distinct names are gathered in a set made for the call.
  argument_item make[5] = {text_item(KEY_FAMILY, "Collection"), text_item(KEY_CLASS, "Set"),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_TASK, ITEM_ADDRESS, task), make_int_item(KEY_COLL_162, 0)};
  if (status_t st = wobmth(session->root, nullptr, OM_NEW_INSTANCE, 5, make); st_failed(st)) return st;
  void* set = make[2].address;
  if (set == nullptr) return ST_FAIL;

  status_t result = ST_OK;
  std::int32_t cursor = 0;
  char library[LIBREF_LENGTH];
  while (host::xhlnxt2(&cursor, library) == ST_OK) {
    const std::string libref(library, static_cast<std::size_t>(kiv::wzstrip(library, LIBREF_LENGTH)));
    void* listing = nullptr;
    host::member_name batch[MEMBER_BATCH];
    status_t more = ST_OK;
    // Members arrive in batches of at most 16, and the loop asks again while the status says more
    // are waiting. A library with 20 such members would take two rounds if the first batch is
    // full.
    do {
      std::int32_t got = 0;
      more = host::xdname2(&listing, library, "ITEMSTOR", batch, MEMBER_BATCH, &got);
      // A library whose members cannot be listed is left, and the search goes on with the next
      // one; its failure does not enter the result.
      if (st_failed(more)) break;
      for (std::int32_t i = 0; i < got; ++i) {
        const std::string store = libref + "." + std::string(batch[i].name, static_cast<std::size_t>(batch[i].length));
        const status_t st = styles_of_store(store, set);
        // The first failure is the one reported; later stores still count.
        if (st_failed(st) && !st_failed(result)) result = st;
      }
    } while (st_code(more) == host::MORE_MEMBERS);
    host::xdnamcl(listing);
  }
  // Runs even if a store failed, so the caller can receive a usable list together with a failed
  // status. The set can be deleted right after, because the names were copied to the pool.
  const status_t copied = copy_names(set, pool, names_out, count_out);
  delete_object(set);
  return st_failed(result) ? result : copied;
}

}  // namespace qis
