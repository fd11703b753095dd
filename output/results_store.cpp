// The results store and the results-window messages (see results_store.h).
//
// Messages go to the results window with a header of three words {8,
// message kind, operation}; a body is 32-bit little-endian words and then
// a string area of NUL-terminated texts (offsets in the words count from
// the start of the string area):
//   folder  (kind 1, op 1 add / 32 update): 13 words, strings from 52:
//           name, label, the 60-byte extension record
//   folder delete (op 2) or rename (op 8): 13 words: 0 total length, 1 = 1,
//           6 the node's number, 7 = 3, 8 extra length, 10 offset of
//           "path#number" (-1 without a number), 11 offset of the new
//           "name#number" (-1 for a delete), 12 offset of the extra bytes;
//           strings from 52: the old path, "path#number", for a rename the
//           new "name#number" and the new label, then the extension record
//   output  (kind 2, op 2): 8 words, strings from 32: name, label, agent
//           class (at most 32 characters, lower case), template name
//   HTML-like files: 6 words, strings from 24: file, label
//   PDF-like files:  8 words, strings from 32: file, label
//   RTF:             9 words, strings from 36: file, second text, label
//   image:           7 words, strings from 28: first, second, label
//   listing pages (kind 4): 5 words: 0, flags, sequence, first, last page
//   graph (kind 32): 96 bytes: library (8, blank-padded), u16 member length
//           at 8 and member from 10, u16 entry length at 42 and entry from
//           44 (each at most 32), 8 blanks at 76, flags at 88, sequence 92
//   data set (kind 2): with a member 64 bytes: library (8), u16 member
//           length at 8, member from 10 (at most 32), flags at 48, sequence
//           52, 0 at 56; without one: flags 48, sequence 52, name length
//           56 and the name from 60, NUL-terminated
//
// Listing pages are reported as a half-open range: the page an output
// starts on and the page after its last one. An event whose first page
// equals its last covers no page and records nothing; a one-page output
// is {p, p + 1}.
#include "output/results_store.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/host_titles.h"
#include "host/item_store_services.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "output/output_object.h"
#include "output/router.h"
#include "runtime/instance_lock.h"
#include "runtime/methods.h"
#include "runtime/preferences.h"
#include "runtime/qis_base.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "runtime/string_manager.h"

namespace qis {

namespace {

constexpr std::uint32_t KIND_ROOT = 1, KIND_DIRECTORY = 4, KIND_ITEM = 16, KIND_LINK = 64;
constexpr std::uint32_t READ = 1, CREATE = 2, UPDATE = 8;
constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t EMPTY_NODE_NAME = 53;
constexpr std::int32_t DIRECTORY_TABLE_FULL = 332;
constexpr std::int32_t DIRECTORY_TABLE_SIZE = 8;
constexpr std::uint32_t ALL_FILE_KINDS = 0xEFA05E;
[[maybe_unused]] constexpr std::uint32_t SESSION_FOLDER_KINDS = 0x20;
constexpr std::uint32_t SESSION_ALL_DESTINATIONS = 0x8000;
constexpr std::uint32_t RUN_MODE_WINDOW = 0x10;
constexpr unsigned char TYPE_TAG[4] = {0xF0, 0x0D, 0x00, 0x01};

// Message kinds and operations.
constexpr std::int32_t MSG_FOLDER = 1, MSG_OUTPUT = 2, MSG_DATA_SET = 2, MSG_LISTING = 4, MSG_GRAPH = 32;
constexpr std::int32_t OP_ADD = 1, OP_UPDATE = 32, OP_ADD_OUTPUT = 2, OP_ADD_FILE = 64;

// Event kinds.
enum event_kind : std::int32_t {
  EV_HTML = 1,
  EV_LISTING = 3,
  EV_GRAPH = 4,
  EV_RTF = 5,
  EV_DATA_SET = 6,
  EV_LATEX = 7,
  EV_DOCUMENT = 8,
  EV_XML = 9,
  EV_PDF = 10,
  EV_PS = 11,
  EV_PCL = 12,
  EV_MEASURED = 13,
  EV_XLS = 14,
  EV_CSV = 15,
  EV_WML = 17,
  EV_INTERNAL_DOCUMENT = 18,
  EV_IMAGE = 20
};

struct event_row {
  std::int32_t kind;
  const char* item;       // the item written in the node's directory
  std::int32_t texts;     // texts it holds
  std::uint32_t bit;      // the destination kind that produces it
  std::int32_t message;   // message kind, 0: none
  char sender;            // h HTML-like, p PDF-like, r RTF, i image
};

const event_row event_rows[] = {
    {EV_HTML, "_html_", 1, 0x2, 8, 'h'},        {EV_RTF, "_rtf_", 2, 0x10000, 64, 'r'},
    {EV_LATEX, "_latex_", 1, 0x10, 1024, 'h'},  {EV_XML, "_xml_", 1, 0x8000, 256, 'h'},
    {EV_PDF, "_pdf_", 1, 0x40000, 512, 'p'},    {EV_PS, "_pso_", 1, 0x2000, 128, 'p'},
    {EV_PCL, "_pcl_", 1, 0x20000, 4096, 'p'},   {EV_MEASURED, "_measured_", 1, 0x80000, 8192, 'p'},
    {EV_XLS, "_xls_", 1, 0x400000, 16384, 'h'}, {EV_CSV, "_csv_", 1, 0x200000, 16384, 'h'},
    {EV_WML, "_wml_", 1, 0x1000000, 0x10000, 'h'},
    {EV_INTERNAL_DOCUMENT, "_internal_document_", 2, 128, 0, 0},
    {EV_IMAGE, "_image_", 2, 0x4, 0x200000, 'i'}};

const event_row* row_of(std::int32_t kind) {
  for (const event_row& r : event_rows)
    if (r.kind == kind) return &r;
  return nullptr;
}

// The destination-kind bit of an event kind.
std::uint32_t kind_bit(std::int32_t kind) {
  switch (kind) {
    case EV_LISTING: case EV_GRAPH: return 0x4;
    case EV_DATA_SET: return 0x8;
    case EV_DOCUMENT: return 0x40;
    default: {
      const event_row* r = row_of(kind);
      return r != nullptr ? r->bit : 0;
    }
  }
}

status_t logged(status_t st) {
  if (st_failed(st)) host::xprrlog(0, st);
  return st;
}

std::int32_t len(std::string_view t) { return static_cast<std::int32_t>(t.size()); }

std::string_view name_of(const path_node* n) { return {n->name(), static_cast<std::size_t>(n->name_length)}; }
std::string_view label_of(const path_node* n) {
  return {n->label(), static_cast<std::size_t>(std::max(n->label_length, 0))};
}

// ---- messages ----

class body {
 public:
  explicit body(std::size_t words) : bytes_(words * 4, '\0') {}
  void word(std::size_t i, std::int32_t v) {
    kiv::store_u32(reinterpret_cast<std::uint8_t*>(bytes_.data()) + 4 * i, static_cast<std::uint32_t>(v));
  }
  // Appends a NUL-terminated text to the string area; answers its offset.
  std::int32_t text(std::string_view t) {
    if (area_ < 0) area_ = static_cast<std::int32_t>(bytes_.size());
    const std::int32_t at = static_cast<std::int32_t>(bytes_.size()) - area_;
    bytes_.append(t);
    bytes_.push_back('\0');
    return at;
  }
  void raw(const void* p, std::size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
  std::int32_t area_ = -1;
};

status_t send(std::int32_t kind, std::int32_t operation, const std::string& bytes) {
  const std::int32_t header[3] = {8, kind, operation};
  return host::xamshdr(header, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

bool window_on(const server_block* b) { return (*b->base.session_flags & SESSION_RESULTS) != 0; }

std::int32_t parent_sequence(const path_node* n) {
  const path_node* p = n->parent;
  while (p != nullptr && (p->flags & NODE_HIDDEN) != 0) p = p->parent;
  return p != nullptr ? p->sequence : 0;
}

status_t send_xam_dir(const path_node* n, std::int32_t operation, const std::uint8_t* record) {
  if (n->name_length <= 0) {
    host::xpmlog(MESSAGE_SET, EMPTY_NODE_NAME, 0, nullptr);
    return ST_OK;
  }
  body m(13);
  const std::int32_t extra = record != nullptr ? RESULTS_RECORD_BYTES : 0;
  m.word(0, n->name_length + std::max(n->label_length, 0) + extra + 58);
  m.word(1, 1);
  m.word(2, n->sequence);
  m.word(3, parent_sequence(n));
  m.word(4, (n->flags & NODE_LEAF) != 0 ? 1 : 0);
  m.word(7, 3);
  m.word(8, extra);
  m.word(10, -1);
  m.text(name_of(n));
  m.word(11, m.text(label_of(n)));
  m.word(12, static_cast<std::int32_t>(m.bytes().size()) - 52);
  if (record != nullptr) m.raw(record, RESULTS_RECORD_BYTES);
  return send(MSG_FOLDER, operation, m.bytes());
}

status_t send_xam_output(path_node* n, std::string_view agent_class, std::string_view template_name) {
  if ((n->flags & RN_OUTPUT_SENT) != 0) return ST_OK;
  if (n->name_length <= 0) {
    host::xpmlog(MESSAGE_SET, EMPTY_NODE_NAME, 0, nullptr);
    return ST_OK;
  }
  std::string cls(agent_class.substr(0, 32));
  for (char& c : cls) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  body m(8);
  m.word(0, n->name_length + std::max(n->label_length, 0) + len(cls) + len(template_name) + 40);
  m.word(2, 1);
  m.word(3, n->sequence);
  m.text(name_of(n));
  m.word(5, m.text(label_of(n)));
  m.word(6, m.text(cls));
  m.word(7, m.text(template_name));
  n->flags |= RN_OUTPUT_SENT;
  return send(MSG_OUTPUT, OP_ADD_OUTPUT, m.bytes());
}

// The host's viewers see an HTML, PDF or RTF file before the window is
// told of it, while there is a results store; their answer is not used.
void view(const event_row& r, std::string_view file) {
  if (r.kind == EV_HTML)
    qisvhtml(file.data(), len(file));
  else if (r.kind == EV_PDF)
    qisvpdf();
  else if (r.kind == EV_RTF)
    qisvrtf();
}

// The texts of a file event and the node's label (its name without one).
status_t send_file(const event_row& r, const path_node* n, std::string_view first, std::string_view second,
                   bool viewers) {
  if (viewers) view(r, first);
  std::string_view label = n->label_length > 0 ? label_of(n) : name_of(n);
  const std::int32_t flags = static_cast<std::int32_t>(n->flags);
  switch (r.sender) {
    case 'h': {
      body m(6);
      m.word(0, len(label) + len(first) + 30);
      m.word(2, flags);
      m.word(3, n->sequence);
      m.word(4, m.text(first));
      m.word(5, m.text(label));
      return send(r.message, OP_ADD_FILE, m.bytes());
    }
    case 'p': {
      body m(8);
      m.word(0, len(label) + len(first) + 38);
      m.word(3, flags);
      m.word(4, n->sequence);
      m.word(6, m.text(first));
      m.word(7, m.text(label));
      return send(r.message, OP_ADD_FILE, m.bytes());
    }
    case 'r': {
      body m(9);
      m.word(0, len(label) + len(first) + len(second) + 43);
      m.word(1, len(first) + len(second));
      m.word(3, flags);
      m.word(4, n->sequence);
      m.word(6, m.text(first));
      m.word(8, m.text(second));
      m.word(7, m.text(label));
      return send(r.message, OP_ADD_FILE, m.bytes());
    }
    case 'i': {
      body m(7);
      m.word(0, len(label) + len(first) + len(second) + 35);
      m.word(1, len(first) + len(second));
      m.word(2, flags);
      m.word(3, n->sequence);
      m.word(5, m.text(first));
      m.word(4, m.text(second));
      m.word(6, m.text(label));
      return send(r.message, OP_ADD_FILE, m.bytes());
    }
    default:
      return ST_OK;
  }
}

// A blank-padded fixed field; the length stored beside it is clamped to
// the field.
std::uint16_t put_field(std::string& bytes, std::size_t at, std::string_view text, std::size_t width) {
  const std::size_t n = std::min(text.size(), width);
  std::memset(bytes.data() + at, ' ', width);
  std::memcpy(bytes.data() + at, text.data(), n);
  return static_cast<std::uint16_t>(n);
}

void put_u16(std::string& bytes, std::size_t at, std::uint16_t v) {
  kiv::store_u16(reinterpret_cast<std::uint8_t*>(bytes.data()) + at, v);
}
void put_u32(std::string& bytes, std::size_t at, std::int32_t v) {
  kiv::store_u32(reinterpret_cast<std::uint8_t*>(bytes.data()) + at, static_cast<std::uint32_t>(v));
}

status_t send_xam_graph(const path_node* n, std::string_view library, std::string_view member,
                        std::string_view entry) {
  std::string m(96, '\0');
  put_field(m, 0, library, 8);
  put_u16(m, 8, put_field(m, 10, member, 32));
  put_u16(m, 42, put_field(m, 44, entry, 32));
  std::memset(m.data() + 76, ' ', 8);
  put_u32(m, 88, static_cast<std::int32_t>(n->flags));
  put_u32(m, 92, n->sequence);
  return send(MSG_GRAPH, OP_ADD_FILE, m);
}

status_t send_xam_ds(const path_node* n, std::string_view library, std::string_view member) {
  std::string m;
  if (!member.empty()) {
    m.assign(64, '\0');
    put_field(m, 0, library, 8);
    put_u16(m, 8, put_field(m, 10, member, 32));
  } else {
    m.assign(static_cast<std::size_t>(len(library)) + 65, '\0');
    put_u32(m, 56, len(library));
    std::memcpy(m.data() + 60, library.data(), library.size());
  }
  put_u32(m, 48, static_cast<std::int32_t>(n->flags));
  put_u32(m, 52, n->sequence);
  return send(MSG_DATA_SET, OP_ADD_FILE, m);
}

status_t send_xam_mono(const path_node* n, std::int32_t first, std::int32_t last) {
  body m(5);
  m.word(1, static_cast<std::int32_t>(n->flags));
  m.word(2, n->sequence);
  m.word(3, first);
  m.word(4, last);
  return send(MSG_LISTING, OP_ADD_FILE, m.bytes());
}

// ---- store helpers ----

results_store* store_of(server_block* b) { return b->results; }

host::item_attribute_block record_block(const std::uint8_t* record, std::string_view label = {}) {
  host::item_attribute_block a{};
  a.extension = reinterpret_cast<const char*>(record);
  a.extension_length = RESULTS_RECORD_BYTES;
  if (!label.empty()) {
    a.label = label.data();
    a.label_length = static_cast<std::uint32_t>(label.size());
  }
  return a;
}

// The extension record of an open directory.
status_t read_record(void* token, std::int32_t* words) {
  host::item_information_record info{};
  status_t st = host::xysinfo(token, &info, nullptr, 0, 0, 0, 8);
  if (st_failed(st)) return st;
  if (info.extension == nullptr || info.extension_length != RESULTS_RECORD_BYTES) return ST_DAMAGED_RESULTS;
  load_record(reinterpret_cast<const std::uint8_t*>(info.extension), words);
  return ST_OK;
}

status_t write_record(void* token, const std::int32_t* words) {
  std::uint8_t bytes[RESULTS_RECORD_BYTES];
  store_record(words, bytes);
  host::item_attribute_block a = record_block(bytes);
  return host::xysattu(token, nullptr, 0, 0, 0, 4, &a);
}

// Writes an item of texts (each "*c") into a directory, replacing the old.
status_t write_texts(void* directory, std::string_view item, std::initializer_list<std::string_view> texts) {
  void* t = nullptr;
  status_t st = host::xysopen(directory, &t, item.data(), len(item), nullptr, KIND_ITEM, CREATE, nullptr);
  if (st_failed(st)) return st;
  for (std::string_view text : texts)
    if (!st_failed(st)) st = host::xyswrit(t, "*c", len(text), text.data());
  status_t c = host::xysclos(t, 0);
  return st_failed(st) ? st : c;
}

std::string text_of_item(const argument_item* item) {
  if (item == nullptr || item->type != ITEM_TEXT || item->counted.address == nullptr) return {};
  return std::string(static_cast<const char*>(item->counted.address), item->counted.length);
}

// The directory an event of kind goes to: a per-destination directory of
// the node that the event's destination kind produced, else the node's.
void* target_of(path_node* n, std::int32_t kind) {
  const std::uint32_t bit = kind_bit(kind);
  auto* entries = static_cast<results_directory*>(n->destination_entries);
  if ((n->flags & NODE_LEAF) != 0 && entries != nullptr)
    for (std::int32_t i = 0; i < n->destination_count; ++i)
      if ((entries[i].kind & bit) != 0) return entries[i].token;
  return n->directory_token;
}

// A pair appended for n at position: every node up the path that has no
// range yet starts it here, and n's own pairs end here so far (store_word
// holds the position after n's last pair).
void set_first_position(path_node* n, std::int32_t position) {
  for (path_node* p = n; p != nullptr; p = p->parent)
    if (p->store_word3 == 0) {
      p->store_word3 = 1;
      p->first_page = position;
    }
  n->store_word = static_cast<std::uint32_t>(position + 2);
}

// The last page-table position of a closing node's range: a folder's runs
// to the last pair written; an output's ends with its own last pair, so
// that a note or another output recorded before it closes is not counted
// as its pages.
std::int32_t last_position(server_block* b, const path_node* n) {
  if ((n->flags & NODE_LEAF) != 0 && n->store_word != 0) return static_cast<std::int32_t>(n->store_word) - 1;
  return store_of(b)->entries - 1;
}

// Writes a table as "_page_": a new numbered item (flags CREATE; *number
// receives its number) or item *number again (flags UPDATE).
status_t write_table(server_block* b, const std::int32_t* table, std::int32_t* number, std::uint32_t flags) {
  std::int32_t n = flags == CREATE ? -1 : *number;
  void* t = nullptr;
  status_t st = host::xysopen(store_of(b)->pages, &t, "_page_", 6, &n, KIND_ITEM, flags, nullptr);
  if (st_failed(st)) return st;
  st = host::xyswrit(t, "*l", PAGE_ENTRIES, table);
  status_t c = host::xysclos(t, 0);
  if (st_failed(st) || st_failed(c)) return st_failed(st) ? st : c;
  if (flags == CREATE) *number = n;
  return ST_OK;
}

// Writes the table being filled as "_page_" number next_page_item, so that
// a reader of the store sees every range written so far. A full table is
// then left behind: the next one starts empty under the next number.
status_t flush_pages(server_block* b, bool full) {
  results_store* s = store_of(b);
  std::int32_t number = b->next_page_item;
  status_t st = write_table(b, b->page_table, &number, s->current_written != 0 ? UPDATE : CREATE);
  if (st_failed(st)) return st;
  s->current_written = 1;
  if (number != b->next_page_item) return ST_DAMAGED_RESULTS;  // the store numbered it otherwise
  if (!full) return ST_OK;
  if (b->cached_page_item == number) std::copy(b->page_table, b->page_table + PAGE_ENTRIES, b->page_table + PAGE_ENTRIES);
  std::fill(b->page_table, b->page_table + PAGE_ENTRIES, NO_PAGE);
  ++b->next_page_item;
  s->current_written = 0;
  return ST_OK;
}

// Whether pairs were appended to the table being filled. Its contents
// cannot tell: a pair emptied later (its node deleted, the listing cleared)
// reads as NO_PAGE like one never written. The table numbered
// next_page_item starts at entry (next_page_item - 1) * PAGE_ENTRIES.
bool table_has_pairs(server_block* b) {
  const std::int64_t start = (static_cast<std::int64_t>(b->next_page_item) - 1) * PAGE_ENTRIES;
  return store_of(b)->entries > start;
}

// Whether the table being filled holds pairs its "_page_" item may lack.
bool has_pending_pages(server_block* b) {
  results_store* s = store_of(b);
  return s != nullptr && s->pages != nullptr && b->page_table != nullptr &&
         (table_has_pairs(b) || s->current_written != 0);
}

// Appends a pair to the page table; answers its position.
status_t append_pair(server_block* b, std::int32_t first, std::int32_t second, std::int32_t* position) {
  results_store* s = store_of(b);
  const std::int32_t at = s->entries % PAGE_ENTRIES;
  // A full table goes before the pair starts the next (a store taken over
  // starts on an empty one).
  if (at == 0 && table_has_pairs(b))
    if (status_t st = flush_pages(b, true); st_failed(st)) return st;
  b->page_table[at] = first;
  b->page_table[at + 1] = second;
  *position = s->entries;
  s->entries += 2;
  return ST_OK;
}

// A shared item of a links directory ("_ds_" or "_document_") with the two
// texts: an existing one with the same texts (case-blind for data sets) is
// reused. *number receives its number.
status_t shared_item(void* root, void* links, std::string_view links_name, std::string_view item,
                     std::string_view a, std::string_view b_text, bool blind, std::int32_t* number) {
  // The directory is read through a token of its own, opened for reading.
  void* reader = nullptr;
  if (st_failed(host::xysopen(root, &reader, links_name.data(), len(links_name), nullptr, KIND_DIRECTORY, READ,
                              nullptr)))
    reader = nullptr;
  std::uint8_t entry[548];
  for (; reader != nullptr;) {
    status_t st = host::xysread(reader, "D", entry);
    if (st_code(st) == 0x1F8AF) break;
    if (st_failed(st)) break;
    const std::uint16_t n = std::min<std::uint16_t>(kiv::load_u16(entry + 2), 256);
    std::int32_t generation = static_cast<std::int32_t>(kiv::load_u32(entry + 8));
    if ((kiv::load_u16(entry) & 0x7f) != KIND_ITEM || std::string_view(reinterpret_cast<char*>(entry + 36), n) != item)
      continue;
    void* t = nullptr;
    if (st_failed(host::xysopen(links, &t, item.data(), len(item), &generation, KIND_ITEM, READ, nullptr))) continue;
    std::string x, y;
    status_t r = read_counted(t, x);
    if (!st_failed(r)) r = read_counted(t, y);
    host::xysclos(t, 0);
    auto same = [&](std::string_view p, std::string_view q) {
      return p.size() == q.size() &&
             std::equal(p.begin(), p.end(), q.begin(), [&](char c, char d) {
               return blind ? std::toupper(static_cast<unsigned char>(c)) == std::toupper(static_cast<unsigned char>(d))
                            : c == d;
             });
    };
    if (!st_failed(r) && same(x, a) && same(y, b_text)) {
      host::xysclos(reader, 0);
      *number = generation;
      return ST_OK;
    }
  }
  if (reader != nullptr) host::xysclos(reader, 0);
  void* t = nullptr;
  *number = -1;
  status_t st = host::xysopen(links, &t, item.data(), len(item), number, KIND_ITEM, CREATE, nullptr);
  if (st_failed(st)) return st;
  st = host::xyswrit(t, "*c*c", len(a), a.data(), len(b_text), b_text.data());
  status_t c = host::xysclos(t, 0);
  return st_failed(st) ? st : c;
}

// A link in directory to the shared item links_name\item#number.
status_t write_link(void* directory, std::string_view item, std::string_view links_name, std::int32_t number) {
  const std::string target = "\\" + std::string(links_name) + "\\" + std::string(item) + "#" + std::to_string(number);
  void* t = nullptr;
  status_t st = host::xysopen(directory, &t, item.data(), len(item), nullptr, KIND_LINK, CREATE, nullptr);
  if (st_failed(st)) return st;
  st = host::xyswrit(t, "*S", len(target), target.data());
  status_t c = host::xysclos(t, 0);
  return st_failed(st) ? st : c;
}

// Step 4 of an event: the record of one piece in one directory.
status_t record_piece(server_block* b, path_node* n, void* directory, std::int32_t kind, const argument_item* items,
                      std::int32_t count, bool message) {
  results_store* s = store_of(b);
  const std::string first = count > 2 ? text_of_item(&items[2]) : std::string();
  const std::string second = count > 3 ? text_of_item(&items[3]) : std::string();
  const std::string third = count > 4 ? text_of_item(&items[4]) : std::string();
  status_t st = ST_OK;
  switch (kind) {
    case EV_LISTING: {
      const std::int32_t from = count > 2 ? items[2].value : 0, to = count > 3 ? items[3].value : 0;
      if (from == to) return ST_OK;  // no page
      if (s != nullptr && directory != nullptr) {
        std::int32_t position = 0;
        if (status_t p = append_pair(b, from, to, &position); st_failed(p)) return p;
        set_first_position(n, position);
      }
      n->flags |= RN_LISTING;
      if (message) st = send_xam_mono(n, from, to);
      return st;
    }
    case EV_GRAPH: {
      if (s != nullptr && directory != nullptr) {
        void* t = nullptr;
        std::int32_t number = -1;
        st = host::xysopen(s->glinks, &t, "_graph_", 7, &number, KIND_ITEM, CREATE, nullptr);
        if (st_failed(st)) return st;
        st = host::xyswrit(t, "*c *c *c", len(first), first.data(), len(second), second.data(), len(third),
                           third.data());
        status_t c = host::xysclos(t, 0);
        if (st_failed(st) || st_failed(c)) return st_failed(st) ? st : c;
        std::int32_t position = 0;
        if (status_t p = append_pair(b, -1, number, &position); st_failed(p)) return p;
        set_first_position(n, position);
      }
      n->flags |= RN_GRAPH_BELOW;
      if (n->parent != nullptr) n->parent->flags |= RN_GRAPH_BELOW;
      return message ? send_xam_graph(n, first, second, third) : ST_OK;
    }
    case EV_DATA_SET:
    case EV_DOCUMENT: {
      const bool ds = kind == EV_DATA_SET;
      if (s != nullptr && directory != nullptr) {
        const char* item = ds ? "_ds_" : "_document_";
        std::int32_t number = 0;
        st = shared_item(s->root, ds ? s->dslinks : s->doclinks, ds ? "_dslinks_" : "_doclinks_", item, first,
                         second, ds, &number);
        if (!st_failed(st)) st = write_link(directory, item, ds ? "_dslinks_" : "_doclinks_", number);
        if (st_failed(st)) return st;
      }
      return ds && message ? send_xam_ds(n, first, second) : ST_OK;
    }
    case 2:
    case 16:
    case 19:
      return ST_OK;
    default:
      break;
  }
  const event_row* r = row_of(kind);
  if (r == nullptr) return ST_OK;
  if (s != nullptr && directory != nullptr) {
    if (kind == EV_INTERNAL_DOCUMENT && (*b->base.session_flags & ALL_FILE_KINDS) == 0) return ST_OK;
    if (kind == EV_IMAGE)
      st = write_texts(directory, r->item, {second, first});
    else if (r->texts == 2)
      st = write_texts(directory, r->item, {first, second});
    else
      st = write_texts(directory, r->item, {first});
    if (st_failed(st)) return st;
  }
  if (kind == EV_IMAGE) n->image = 1;
  return message && r->message != 0 ? send_file(*r, n, first, second, s != nullptr) : ST_OK;
}

// ---- directories of nodes ----

std::uint32_t reach_kinds(void* server, path_node* node, std::int32_t* destinations) {
  argument_item q[2] = {make_int_item(0, 0), make_int_item(0, 0)};
  qissm(server, 0, 2, q, node);
  *destinations = q[0].value;
  return static_cast<std::uint32_t>(q[1].value);
}

// A new numbered directory named as the node below parent, labelled as
// the node unless a label is given.
status_t make_directory(server_block* b, void* parent, const path_node* n, std::int32_t* words, void** token,
                        std::int32_t* number, std::string_view label = {}) {
  results_store* s = store_of(b);
  words[RW_NUMBER] = ++s->results_number;
  std::uint8_t bytes[RESULTS_RECORD_BYTES];
  store_record(words, bytes);
  host::item_attribute_block a = record_block(bytes, label.empty() ? label_of(n) : label);
  *number = -1;
  return host::xysopen(parent, token, n->name(), n->name_length, number, KIND_DIRECTORY, CREATE, &a);
}

void initial_record(std::int32_t* words, const path_node* n, std::int32_t type, std::uint32_t kind,
                    std::uint32_t kinds) {
  std::fill(words, words + RESULTS_RECORD_WORDS, 0);
  words[RW_FLAGS] = static_cast<std::int32_t>(n->flags);
  words[RW_TYPE] = type;
  words[RW_KIND] = static_cast<std::int32_t>(kind);
  words[RW_KINDS] = static_cast<std::int32_t>(kinds);
  const bool listing = (kind & KIND_LISTING) != 0;
  words[RW_LISTING] = listing && type == 2 ? -2 : NO_PAGE;
  words[RW_FIRST] = NO_PAGE;
  words[RW_LAST] = listing ? -2 : NO_PAGE;
  words[RW_SEQUENCE] = n->sequence;
}

status_t add_entry(server_block* b, path_node* n, std::uint32_t kind, void* token, std::int32_t number) {
  host_pool* pool = record_pool(b);
  if (n->destination_entries == nullptr) {
    n->destination_entries = pool->allocate(pool, sizeof(results_directory) * DIRECTORY_TABLE_SIZE, POOL_ZERO_FILL);
    if (n->destination_entries == nullptr) return ST_FAIL;
    n->store_word2 = DIRECTORY_TABLE_SIZE;
    n->destination_count = 0;
  }
  if (n->destination_count >= static_cast<std::int32_t>(n->store_word2)) {
    host::xpmlog(MESSAGE_SET, DIRECTORY_TABLE_FULL, 0, nullptr);
    host::xysclos(token, 0);
    return ST_OK;
  }
  static_cast<results_directory*>(n->destination_entries)[n->destination_count++] = {kind, token, number};
  return ST_OK;
}

// The host's first title line; empty when there is none.
std::string first_title_line() {
  char line[RESULTS_NAME_MAX];
  std::int32_t n = 0;
  if (st_failed(host::xtittgt(1, line, static_cast<std::int32_t>(sizeof line), &n))) return {};
  return std::string(line, static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, sizeof line)));
}

// The nearest directory above n (the store root for a top node).
void* parent_directory(server_block* b, const path_node* n) {
  for (const path_node* p = n->parent; p != nullptr; p = p->parent)
    if (p->directory_token != nullptr) return p->directory_token;
  return store_of(b)->root;
}

// The kinds of the destinations an output reaches: those of the
// output-reach query, or, while the session records every destination and
// no destination filter is on, of every destination but the "PMML" ones.
std::uint32_t output_kinds(const server_block* b, std::uint32_t reached) {
  if ((*b->base.session_flags & SESSION_ALL_DESTINATIONS) == 0 || b->filter_count != -1) return reached;
  std::uint32_t kinds = 0;
  for (const destination_record* r = b->destinations.next; r != nullptr; r = r->next) {
    const std::string_view name(r->name, static_cast<std::size_t>(std::clamp(r->name_length, 0, 64)));
    if (name.size() < 4 || !std::equal(name.begin(), name.begin() + 4, "PMML", [](char c, char d) {
          return std::toupper(static_cast<unsigned char>(c)) == d;
        }))
      kinds |= r->kind;
  }
  return kinds;
}

// A node's directory gets label (an empty one: the node's own, or for a
// run folder the host's first title line).
status_t record_node(void* server, server_block* b, path_node* n, bool output, std::uint32_t kind,
                     std::string_view template_name, std::string_view label) {
  std::int32_t words[RESULTS_RECORD_WORDS];
  if (!output) {
    if (n->directory_token != nullptr) {
      if (status_t st = read_record(n->directory_token, words); st_failed(st)) return st;
      if ((static_cast<std::uint32_t>(words[RW_KINDS]) & kind) == kind) return ST_OK;
      words[RW_KINDS] |= static_cast<std::int32_t>(kind);
      return write_record(n->directory_token, words);
    }
    initial_record(words, n, 1, kind, kind);
    std::int32_t number = 0;
    void* token = nullptr;
    const std::string title = (n->flags & NODE_292_ON) != 0 ? first_title_line() : std::string();
    status_t st = make_directory(b, parent_directory(b, n), n, words, &token, &number, title.empty() ? label : title);
    if (st_failed(st)) return st;
    n->directory_token = token;
    return add_entry(b, n, kind, token, number);
  }
  // An output: one directory per destination kind that reports it, inside
  // a group directory when more than one destination receives it.
  auto* entries = static_cast<results_directory*>(n->destination_entries);
  for (std::int32_t i = 0; entries != nullptr && i < n->destination_count; ++i)
    if (entries[i].kind == kind) return ST_OK;
  std::int32_t destinations = 0;
  const std::uint32_t reached = reach_kinds(server, n, &destinations);
  if ((reached & KIND_INTERNAL_DOCUMENT) != 0) --destinations;
  std::uint32_t kinds = output_kinds(b, reached) & ~KIND_INTERNAL_DOCUMENT;
  kinds |= kind;
  void* parent = parent_directory(b, n);
  if (destinations > 1 && n->group_token == nullptr) {
    n->flags |= RN_SPLIT;
    initial_record(words, n, 2, kind, kinds);
    words[RW_FLAGS] |= static_cast<std::int32_t>(RN_GROUP);
    std::int32_t number = 0;
    if (status_t st = make_directory(b, parent, n, words, &n->group_token, &number); st_failed(st)) return st;
  }
  if (n->group_token != nullptr) parent = n->group_token;
  initial_record(words, n, 2, kind, kinds);
  void* token = nullptr;
  std::int32_t number = 0;
  if (status_t st = make_directory(b, parent, n, words, &token, &number, label); st_failed(st)) return st;
  if (n->directory_token == nullptr) n->directory_token = token;
  if (status_t st = write_texts(token, "_tmpl_", {template_name}); st_failed(st)) return st;
  return add_entry(b, n, kind, token, number);
}

std::string handle_text(void* string_manager, const void* h) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (h == nullptr || st_failed(qisgstr(string_manager, static_cast<text_handle>(h), &t, &n)) || t == nullptr)
    return {};
  return std::string(t, static_cast<std::size_t>(std::max(n, 0)));
}

// The output's template name; for a producer that gave a template object
// rather than a name, the object's own name (KEY_NAME) when it has one.
std::string output_template_name(const output_descriptor* d) {
  std::string name = handle_text(d->string_manager, d->template_name);
  if (!name.empty() || d->template_object == nullptr) return name;
  const class_record* c = static_cast<object_header*>(d->template_object)->cls;
  if (c == nullptr) return name;
  argument_item get = make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, nullptr);
  if (st_failed(call_cell(c->cells[CELL_GET_ATTRIBUTES], d->template_object, OM_GET_ATTRIBUTES, 1, &get)) ||
      get.type != ITEM_TEXT_HANDLE)
    return name;
  return handle_text(d->string_manager, get.address);
}

void release_entries(server_block* b, path_node* n) {
  auto* entries = static_cast<results_directory*>(n->destination_entries);
  for (std::int32_t i = n->destination_count - 1; entries != nullptr && i >= 0; --i)
    if (entries[i].token != nullptr) host::xysclos(entries[i].token, 0);
  if (n->group_token != nullptr) host::xysclos(n->group_token, 0);
  if (entries != nullptr)
    record_pool(b)->release(record_pool(b), entries, sizeof(results_directory) * n->store_word2, 0);
  n->destination_entries = nullptr;
  n->destination_count = 0;
  n->directory_token = nullptr;
  n->group_token = nullptr;
}

}  // namespace

server_lock::server_lock(server_block* b) : b_(b) { status_ = lock_acquire_reentrant(&b->lock, &taken_); }
server_lock::server_lock(server_block* b, void* object, std::int32_t id) : b_(b), object_(object), id_(id) {
  status_ = lock_acquire_reentrant(&b->lock, &taken_);
  trace("Entered.");
}
server_lock::~server_lock() {
  trace("Exited.");
  if (!st_failed(status_)) lock_release_reentrant(&b_->lock, taken_);
}
void server_lock::trace(const char* text) const {
  if (object_ != nullptr && tracing(&b_->base))
    qistrce(static_cast<object_header*>(object_)->cls, nullptr, id_, "%s", text);
}

status_t read_node_record(void* token, std::int32_t* words) { return read_record(token, words); }
status_t write_node_record(void* token, const std::int32_t* words) { return write_record(token, words); }

std::string occurrence(std::string_view name, std::int32_t number) {
  return std::string(name) + "#" + std::to_string(number);
}

status_t send_xam_dir_delren(std::int32_t operation, std::string_view path, std::int32_t number,
                             std::string_view new_name, std::int32_t new_number, std::string_view new_label,
                             const std::uint8_t* record) {
  body m(13);
  const std::int32_t extra = record != nullptr ? RESULTS_RECORD_BYTES : 0;
  m.word(1, 1);
  m.word(6, number);
  m.word(7, 3);
  m.word(8, extra);
  m.text(path);
  m.word(10, number > 0 ? m.text(occurrence(path, number)) : -1);
  if (operation == FOLDER_RENAMED) {
    m.word(11, m.text(new_number > 0 ? occurrence(new_name, new_number) : std::string(new_name)));
    m.text(new_label);
  } else {
    m.word(11, -1);
  }
  m.word(12, static_cast<std::int32_t>(m.bytes().size()) - 52);
  if (record != nullptr) m.raw(record, RESULTS_RECORD_BYTES);
  m.word(0, static_cast<std::int32_t>(m.bytes().size()));
  return send(MSG_FOLDER, operation, m.bytes());
}

void load_record(const std::uint8_t* bytes, std::int32_t* words) {
  for (std::int32_t i = 0; i < RESULTS_RECORD_WORDS; ++i) words[i] = static_cast<std::int32_t>(kiv::load_u32(bytes + 4 * i));
}

void store_record(const std::int32_t* words, std::uint8_t* bytes) {
  for (std::int32_t i = 0; i < RESULTS_RECORD_WORDS; ++i) kiv::store_u32(bytes + 4 * i, static_cast<std::uint32_t>(words[i]));
}

status_t read_counted(void* item, std::string& out, std::int32_t limit) {
  std::int32_t n = 0;
  if (status_t st = host::xysread(item, "i", &n); st_failed(st)) return st;
  if (n < 0 || n > limit) return ST_DAMAGED_RESULTS;
  out.assign(static_cast<std::size_t>(n), '\0');
  if (n == 0) return ST_OK;
  return host::xysread(item, "*c", n, out.data());
}

status_t open_results_store(server_block* b) {
  host_pool* pool = record_pool(b);
  auto* s = static_cast<results_store*>(pool->allocate(pool, sizeof(results_store), POOL_ZERO_FILL));
  if (s == nullptr) return ST_NO_MEMORY;
  b->results = s;
  // The store is made anew for the session, with its type tag.
  host::item_attribute_block tag{};
  tag.extension = reinterpret_cast<const char*>(TYPE_TAG);
  tag.extension_length = sizeof TYPE_TAG;
  void* made = nullptr;
  status_t st = host::xysopen(nullptr, &made, ".", 1, nullptr, KIND_ROOT, CREATE, &tag);
  if (!st_failed(st)) {
    host::item_information_record info{};
    host::xysinfo(made, &info, nullptr, 0, 0, 0, 0x200);
    st = host::xysclos(made, 1);
  }
  if (!st_failed(st)) st = host::xysopen(nullptr, &s->root, "", 0, nullptr, KIND_ROOT, UPDATE, nullptr);
  const std::pair<const char*, void**> directories[] = {
      {"_pages_", &s->pages}, {"_glinks_", &s->glinks}, {"_dslinks_", &s->dslinks}, {"_doclinks_", &s->doclinks}};
  // Opened for update (made when missing): a store the host hands over
  // again keeps what it holds.
  for (const auto& [name, token] : directories)
    if (!st_failed(st))
      st = host::xysopen(s->root, token, name, static_cast<std::int32_t>(std::strlen(name)), nullptr,
                         KIND_DIRECTORY, UPDATE, nullptr);
  if (st_failed(st)) {
    close_results_store(b);
    return st;
  }
  // The page tables it holds already: the next one gets the next number.
  for (std::int32_t n = 1;; ++n) {
    void* t = nullptr;
    std::int32_t number = n;
    if (st_failed(host::xysopen(s->pages, &t, "_page_", 6, &number, KIND_ITEM, READ, nullptr))) break;
    host::xysclos(t, 0);
    b->next_page_item = n + 1;
    s->entries = n * PAGE_ENTRIES;
  }
  return ST_OK;
}

void close_results_store(server_block* b) {
  results_store* s = b->results;
  if (s == nullptr) return;
  // The table being filled is written out, so that the store read later
  // holds every page range.
  if (has_pending_pages(b))
    if (status_t st = flush_pages(b, false); st_failed(st)) host::xprrlog(0, st);
  for (void* token : {s->pages, s->glinks, s->dslinks, s->doclinks})
    if (token != nullptr) host::xysclos(token, 0);
  if (s->root != nullptr) host::xysclos(s->root, 1);
  record_pool(b)->release(record_pool(b), s, sizeof *s, 0);
  b->results = nullptr;
}

status_t write_page(server_block* b, std::int32_t* table, std::int32_t* number, std::uint32_t flags) {
  if (store_of(b) == nullptr) return ST_OK;
  if (status_t st = write_table(b, table, number, flags); st_failed(st)) return st;
  // The cached copy of a table written again follows it.
  if (b->cached_page_item == *number && table != b->page_table + PAGE_ENTRIES)
    std::copy(table, table + PAGE_ENTRIES, b->page_table + PAGE_ENTRIES);
  std::fill(table, table + PAGE_ENTRIES, NO_PAGE);
  return ST_OK;
}

std::int32_t* getpage(server_block* b, std::int32_t number) {
  results_store* s = store_of(b);
  if (s == nullptr || b->page_table == nullptr) return nullptr;
  if (number == b->next_page_item) return b->page_table;
  std::int32_t* cache = b->page_table + PAGE_ENTRIES;
  if (number == b->cached_page_item) return cache;
  if (number < 1) return nullptr;
  void* t = nullptr;
  std::int32_t n = number;
  if (st_failed(host::xysopen(s->pages, &t, "_page_", 6, &n, KIND_ITEM, READ, nullptr))) return nullptr;
  std::int32_t count = 0;
  status_t st = host::xysread(t, "i", &count);
  if (!st_failed(st) && count != PAGE_ENTRIES) st = ST_DAMAGED_RESULTS;
  if (!st_failed(st)) st = host::xysread(t, "*l", PAGE_ENTRIES, cache);
  host::xysclos(t, 0);
  if (st_failed(st)) {
    b->cached_page_item = -1;
    return nullptr;
  }
  b->cached_page_item = number;
  return cache;
}

status_t getgraph(server_block* b, std::int32_t number, graph_reference* record) {
  results_store* s = store_of(b);
  if (s == nullptr || record == nullptr) return ST_BAD_ARGUMENT;
  void* t = nullptr;
  std::int32_t n = number;
  status_t st = host::xysopen(s->glinks, &t, "_graph_", 7, &n, KIND_ITEM, READ, nullptr);
  if (st_failed(st)) return st;
  std::string library, member, entry;
  st = read_counted(t, library);
  if (!st_failed(st)) st = read_counted(t, member);
  if (!st_failed(st)) st = read_counted(t, entry);
  host::xysclos(t, 0);
  if (st_failed(st)) return st;
  std::memset(record, ' ', sizeof *record);
  std::memcpy(record->library, library.data(), std::min<std::size_t>(library.size(), 8));
  record->member_length = static_cast<std::uint16_t>(std::min<std::size_t>(member.size(), 32));
  std::memcpy(record->member, member.data(), record->member_length);
  record->entry_length = static_cast<std::uint16_t>(std::min<std::size_t>(entry.size(), 32));
  std::memcpy(record->entry, entry.data(), record->entry_length);
  return ST_OK;
}

// ---- OM_EVENT ----

status_t server_event(void* object, const method_context* context, std::int32_t, std::int32_t count,
                      argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  if (count < 2 || items == nullptr || items[1].address == nullptr) return ST_OK;
  const std::int32_t kind = items[0].value;
  auto* n = static_cast<path_node*>(items[1].address);
  std::uint32_t& flags = *b->base.session_flags;
  if ((flags & SESSION_NO_RESULTS_WINDOW) != 0) {
    if (kind == EV_LISTING) n->flags |= RN_LISTING;
    return ST_OK;
  }
  status_t st = ST_OK;
  {
    server_lock lock(b);
    if (st_failed(lock.status())) return logged(lock.status());
    if ((n->flags & RN_RECORDED) == 0 || (n->flags & NODE_LEAF) != 0) {
      const bool message = window_on(b);
      void* target = store_of(b) != nullptr ? target_of(n, kind) : nullptr;
      st = record_piece(b, n, target, kind, items, count, message);
      if (!st_failed(st) && n->group_token != nullptr && (n->flags & RN_RECORDED) == 0 && kind != EV_LISTING &&
          kind != EV_GRAPH)
        st = record_piece(b, n, n->group_token, kind, items, count, false);
      n->flags |= RN_RECORDED;
    }
  }
  // A piece that could not be recorded is not announced either.
  if (st_failed(st)) return logged(st);
  qissm(object, OM_EVENT, count, items, nullptr);
  return ST_OK;
}

namespace {

// A node's label as its directory records it: while the session asks for
// it, the caller's object (item 3) may rewrite it (OM_NODE_3352 with the
// label as a counted text; the text the item holds afterwards is used).
std::string node_label(server_block* b, const path_node* n, const argument_item* rewriter) {
  std::string label(label_of(n));
  if ((*b->base.session_flags & SESSION_STEP_END_FIRST) == 0 || rewriter == nullptr || rewriter->address == nullptr ||
      (rewriter->type != ITEM_OBJECT && rewriter->type != ITEM_ADDRESS))
    return label;
  argument_item text = make_text_item(0, label.data(), static_cast<std::uint16_t>(std::min<std::size_t>(label.size(), 0xFFFE)));
  if (st_failed(wobmth(rewriter->address, nullptr, OM_NODE_3352, 1, &text)) || text.type != ITEM_TEXT ||
      (text.counted.address == nullptr && text.counted.length != 0))
    return label;
  return std::string(static_cast<const char*>(text.counted.address),
                     std::min<std::size_t>(text.counted.length, RESULTS_NAME_MAX));
}

}  // namespace

// ---- OM_NODE_OUTPUT ----

status_t server_node_output(void* object, const method_context* context, std::int32_t, std::int32_t count,
                            argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  if (count < 3 || items == nullptr || items[0].address == nullptr) return ST_OK;
  const auto* d = static_cast<const output_descriptor*>(items[0].address);
  path_node* output = d->node;
  const auto kind = static_cast<std::uint32_t>(items[2].value);
  if ((*b->base.session_flags & SESSION_NO_RESULTS_WINDOW) != 0 || kind == KIND_INTERNAL_DOCUMENT ||
      output == nullptr || output->doc_copy == 1 || (output->flags & NODE_LEAF) == 0)
    return ST_OK;
  server_lock lock(b);
  if (st_failed(lock.status())) return logged(lock.status());
  std::vector<path_node*> path;
  for (path_node* n = output; n != nullptr; n = n->parent) path.push_back(n);
  std::reverse(path.begin(), path.end());
  const std::string template_name = output_template_name(d);
  status_t st = ST_OK;
  for (path_node* n : path) {
    if ((n->flags & NODE_HIDDEN) != 0) continue;
    const bool is_output = n == output;
    const std::string label = node_label(b, n, count > 3 ? &items[3] : nullptr);
    if (store_of(b) != nullptr) st = record_node(object, b, n, is_output, kind, template_name, label);
    if (st_failed(st)) break;
    if (window_on(b) && (n->flags & RN_FOLDER_SENT) == 0) {
      std::int32_t words[RESULTS_RECORD_WORDS];
      std::uint8_t bytes[RESULTS_RECORD_BYTES];
      const bool have = n->directory_token != nullptr && !st_failed(read_record(n->directory_token, words));
      if (have) store_record(words, bytes);
      send_xam_dir(n, OP_ADD, have ? bytes : nullptr);
      n->flags |= RN_FOLDER_SENT;
    }
  }
  if (!st_failed(st) && window_on(b)) {
    std::string agent_class;
    if (count > 1 && items[1].address != nullptr) {
      const class_record* c = static_cast<object_header*>(items[1].address)->cls;
      if (c != nullptr && c->name != nullptr) agent_class.assign(c->name, static_cast<std::size_t>(c->name_length));
    }
    send_xam_output(output, agent_class, template_name);
  }
  return logged(st);
}

namespace {

// A printer kind (mask 0x2000) is told apart at close by the node's flags:
// 0x1000000 PostScript, 0x40000000 PDF, 0x20000000 PCL, the sign bit the
// measured kind.
std::uint32_t refined_kind(std::uint32_t kind, std::uint32_t flags) {
  if ((kind & 0x2000) == 0) return kind;
  if ((flags & 0x1000000) != 0) return 0x2000;
  if ((flags & 0x40000000) != 0) return 0x40000;
  if ((flags & 0x20000000) != 0) return 0x20000;
  if ((flags & 0x80000000) != 0) return 0x80000;
  return kind;
}

}  // namespace

// ---- OM_NODE_CLOSED ----

status_t server_node_closed(void* object, const method_context* context, std::int32_t, std::int32_t count,
                            argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  if (count < 1 || items == nullptr || items[0].address == nullptr) return ST_OK;
  auto* n = static_cast<path_node*>(items[0].address);
  server_lock lock(b);
  if (st_failed(lock.status())) return logged(lock.status());
  if (window_on(b) && (b->run_mode & RUN_MODE_WINDOW) != 0) send_xam_dir(n, OP_UPDATE, nullptr);
  const bool listing = (n->flags & RN_LISTING) != 0;
  std::int32_t marker = NO_PAGE;
  if (listing) {
    marker = b->listing_folder_counter;
    if (n->parent == nullptr)
      ++b->listing_folder_counter;
    else
      n->parent->flags |= RN_LISTING;
  }
  status_t st = ST_OK;
  if (n->parent == nullptr && has_pending_pages(b)) st = flush_pages(b, false);
  if (n->directory_token == nullptr && n->destination_entries == nullptr) return logged(st);
  if ((n->flags & NODE_HIDDEN) == 0 && n->doc_copy != 1 && store_of(b) != nullptr) {
    auto* entries = static_cast<results_directory*>(n->destination_entries);
    std::int32_t first_words[RESULTS_RECORD_WORDS] = {};
    for (std::int32_t i = n->destination_count - 1; i >= 0 && !st_failed(st); --i) {
      std::int32_t words[RESULTS_RECORD_WORDS];
      st = read_record(entries[i].token, words);
      if (st_failed(st)) break;
      if ((n->flags & RN_GRAPH_BELOW) != 0 && n->parent != nullptr) {
        n->parent->flags |= RN_GRAPH_BELOW;
        if (n->parent->store_word3 == 0 && n->store_word3 != 0) {
          n->parent->store_word3 = 1;
          n->parent->first_page = n->first_page;
        }
      }
      const bool listing_kind = (entries[i].kind & KIND_LISTING) != 0;
      if ((listing_kind || listing) && n->store_word3 != 0) {
        words[RW_FIRST] = n->first_page;
        words[RW_LAST] = last_position(b, n);
      } else if (listing_kind) {
        words[RW_LAST] = NO_PAGE;
      }
      if (listing) words[RW_LISTING] = marker;
      if ((n->flags & RN_GRAPH_BELOW) != 0 && n->store_word3 != 0 && words[RW_FIRST] == NO_PAGE) {
        words[RW_FIRST] = n->first_page;
        words[RW_LAST] = last_position(b, n);
      }
      words[RW_FLAGS] = static_cast<std::int32_t>(n->flags | RN_CLOSED | (static_cast<std::uint32_t>(words[RW_FLAGS]) & RN_GROUP));
      words[RW_IMAGE] = n->image;
      words[RW_KIND] = static_cast<std::int32_t>(refined_kind(static_cast<std::uint32_t>(words[RW_KIND]), n->flags));
      st = write_record(entries[i].token, words);
      if (i == 0) std::copy(words, words + RESULTS_RECORD_WORDS, first_words);
    }
    if (!st_failed(st) && n->group_token != nullptr) {
      // The group directory keeps its own number.
      std::int32_t group[RESULTS_RECORD_WORDS];
      st = read_record(n->group_token, group);
      if (!st_failed(st)) {
        std::int32_t words[RESULTS_RECORD_WORDS];
        std::copy(first_words, first_words + RESULTS_RECORD_WORDS, words);
        words[RW_NUMBER] = group[RW_NUMBER];
        words[RW_FLAGS] |= static_cast<std::int32_t>(RN_GROUP);
        st = write_record(n->group_token, words);
      }
    }
    if (!st_failed(st) && window_on(b)) {
      std::uint8_t bytes[RESULTS_RECORD_BYTES];
      store_record(first_words, bytes);
      send_xam_dir(n, OP_UPDATE, bytes);
      n->flags |= RN_CLOSED;
    }
  }
  release_entries(b, n);
  (void)count;
  return logged(st);
}

}  // namespace qis
