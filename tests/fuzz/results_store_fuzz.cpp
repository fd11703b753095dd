// Reads arbitrary bytes as the damaged parts of a results store: a node
// directory's extension record, the "_page_", "_graph_", "_ds_" and
// "_document_" items, the node's own items and its links' targets, and the
// page-table position count. getpage, getgraph and the node query read them
// back; each stored name, length and record is bounded before use, so every
// input gives an answer or a status, never a stray access.
//
// Input: byte 0 the page-table entries written (times 2), then sections of
// a 16-bit length and bytes, in the order of sections[] below.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_tables.h"
#include "itemstore/entry.h"
#include "itemstore/routines.h"
#include "output/results_store.h"
#include "output/results_tree.h"
#include "platform/pools.h"
#include "runtime/support/bytes.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

constexpr std::uint32_t KIND_ROOT = 1, KIND_DIRECTORY = 4, KIND_ITEM = 16, KIND_LINK = 64;
constexpr std::uint32_t CREATE = 2, REPLACE_STORE = 0xA;

struct section {
  const char* directory;  // null: the node's directory
  const char* item;
  std::uint32_t kind;
};
// Index 0 is the node directory's extension record.
const section sections[] = {{nullptr, nullptr, 0},
                            {"_pages_", "_page_", KIND_ITEM},
                            {"_glinks_", "_graph_", KIND_ITEM},
                            {"_dslinks_", "_ds_", KIND_ITEM},
                            {"_doclinks_", "_document_", KIND_ITEM},
                            {nullptr, "_ds_", KIND_LINK},
                            {nullptr, "_document_", KIND_LINK},
                            {nullptr, "_html_", KIND_ITEM},
                            {nullptr, "_xml_", KIND_ITEM},
                            {nullptr, "_image_", KIND_ITEM},
                            {nullptr, "_internal_document_", KIND_ITEM}};

void write_raw(void* directory, const char* name, std::uint32_t kind, const std::string& bytes) {
  void* t = nullptr;
  std::int32_t number = -1;
  const bool numbered = kind == KIND_ITEM && name[1] != 'h' && name[1] != 'x' && name[1] != 'i';
  if (st_failed(host::xysopen(directory, &t, name, static_cast<std::int32_t>(std::strlen(name)),
                              numbered ? &number : nullptr, kind, CREATE, nullptr)))
    return;
  if (!bytes.empty()) host::xyswrit(t, "*S", static_cast<std::int32_t>(bytes.size()), bytes.data());
  host::xysclos(t, 0);
}

// The item-store routines as the host's services call them (untyped
// tokens), so that every call through the routine table has the type of its
// target, as the undefined-behaviour checks of this build require. The pack
// routines are given one letter at a time, which is how the item offsets
// advance anyway.
namespace typed {

using pages::item_token;

item_token* token(void* t) { return static_cast<item_token*>(t); }

status_t opis(host::store_open_request* r, void** h) {
  return pages::yseopis(r, reinterpret_cast<pages::open_store**>(h));
}
status_t open(void* p, void** t, const char* n, std::int32_t l, std::int32_t* number, std::uint32_t k,
              std::uint32_t f, host::item_attribute_block* a) {
  return pages::yseopen(p, reinterpret_cast<item_token**>(t), n, l, number, k, f, a);
}
status_t info(void* t, host::item_information_record* r, const char* n, std::int32_t l, std::int32_t number,
              std::uint32_t f, std::uint32_t m) {
  return pages::yseinfo(token(t), r, n, l, number, f, m);
}
status_t copy(void* s, const char* n, std::int32_t l, std::int32_t number, void* t, const char* tn, std::int32_t tl,
              std::int32_t* tnumber, std::uint32_t f) {
  return pages::ysecopy(token(s), n, l, number, token(t), tn, tl, tnumber, f);
}
status_t move(void* s, const char* n, std::int32_t l, std::int32_t number, void* t, const char* tn, std::int32_t tl,
              std::int32_t* tnumber, std::uint32_t f) {
  return pages::ysemove(token(s), n, l, number, token(t), tn, tl, tnumber, f);
}
status_t del(void* t, const char* n, std::int32_t l, std::int32_t* number, std::uint32_t f) {
  return pages::ysedel(token(t), n, l, number, f);
}
status_t clos(void* t, std::uint32_t o) { return pages::yseclos(token(t), o); }
status_t pnt(void* t, std::int32_t p) { return pages::ysepnt(token(t), p); }
status_t attu(void* t, const char* n, std::int32_t l, std::int32_t number, std::uint32_t k, std::uint32_t m,
              host::item_attribute_block* a) {
  return pages::yseattu(token(t), n, l, number, k, m, a);
}
status_t stat(void* t, std::int32_t o, std::uint32_t* f) { return pages::ysestat(token(t), o, f); }

// Letters with a count ('*') take the count and a pointer; without one a
// writer takes a value and a reader a pointer.
status_t pack(bool reading, void* t, const char* format, va_list* ap) {
  status_t st = ST_OK;
  for (const char* f = format; f != nullptr && *f != 0 && !st_failed(st); ++f) {
    if (*f == ' ') continue;
    if (*f == '*' && f[1] != 0) {
      const char one[3] = {'*', *++f, 0};
      const int n = va_arg(*ap, int);
      void* p = va_arg(*ap, void*);
      st = reading ? pages::yseread(token(t), one, n, p) : pages::ysewrit(token(t), one, n, p);
    } else {
      const char one[2] = {*f, 0};
      st = reading ? pages::yseread(token(t), one, va_arg(*ap, void*)) : pages::ysewrit(token(t), one, va_arg(*ap, int));
    }
  }
  return st;
}
status_t write(void* t, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  status_t st = pack(false, t, format, &ap);
  va_end(ap);
  return st;
}
status_t read(void* t, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  status_t st = pack(true, t, format, &ap);
  va_end(ap);
  return st;
}

template <typename F>
routine as(F* f) {
  return reinterpret_cast<routine>(f);
}

}  // namespace typed

routine* typed_table() {
  static routine table[tables::ITEM_STORE_WORDS];
  std::copy(pages::ysetbl, pages::ysetbl + tables::ITEM_STORE_WORDS, table);
  table[5] = typed::as(&typed::opis);
  table[6] = typed::as(&typed::open);
  table[7] = typed::as(&typed::info);
  table[8] = typed::as(&typed::copy);
  table[9] = typed::as(&typed::move);
  table[10] = typed::as(&typed::del);
  table[11] = typed::as(&typed::write);
  table[12] = typed::as(&typed::read);
  table[13] = typed::as(&typed::clos);
  table[14] = typed::as(&typed::pnt);
  table[15] = typed::as(&typed::attu);
  table[17] = typed::as(&typed::stat);
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz_host s;
  // The item-store routine table, registered as the module's entry does
  // when the host loads it.
  static const bool registered = !st_failed(host::hiexprt(tables::ITEM_STORE_ID, typed_table(), v_global_pidb_anchor));
  if (!registered) std::abort();
  if (size < 1 || size > 8192) return 0;
  // The sections, each cut to the bytes there are.
  std::vector<std::string> parts;
  std::size_t at = 1;
  for (std::size_t i = 0; i < std::size(sections); ++i) {
    std::size_t n = at + 2 <= size ? kiv::load_u16(data + at) : 0;
    at = std::min(at + 2, size);
    n = std::min(n, size - at);
    parts.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }

  qis::results_store store{};
  if (st_failed(host::xysopen(nullptr, &store.root, "FUZZ.RESULTS", 12, nullptr, KIND_ROOT, REPLACE_STORE, nullptr)))
    std::abort();
  void** links[] = {&store.pages, &store.glinks, &store.dslinks, &store.doclinks};
  const char* link_names[] = {"_pages_", "_glinks_", "_dslinks_", "_doclinks_"};
  for (std::size_t i = 0; i < 4; ++i)
    if (st_failed(host::xysopen(store.root, links[i], link_names[i],
                                static_cast<std::int32_t>(std::strlen(link_names[i])), nullptr, KIND_DIRECTORY, CREATE,
                                nullptr)))
      std::abort();
  // The node directory with the extension record of the input (255 bytes at most).
  host::item_attribute_block a{};
  const std::string extension = parts[0].substr(0, 255);
  a.extension = extension.data();
  a.extension_length = static_cast<std::uint32_t>(extension.size());
  void* node = nullptr;
  if (st_failed(host::xysopen(store.root, &node, "Node", 4, nullptr, KIND_DIRECTORY, CREATE, &a))) std::abort();
  for (std::size_t i = 1; i < std::size(sections); ++i) {
    const section& sc = sections[i];
    void* directory = node;
    if (sc.directory != nullptr) directory = *links[i - 1];
    write_raw(directory, sc.item, sc.kind, parts[i]);
  }

  std::int32_t table[2 * qis::PAGE_ENTRIES];
  std::fill(table, table + 2 * qis::PAGE_ENTRIES, qis::NO_PAGE);
  // The table being filled: graph pairs naming item 1 and listing pairs.
  for (std::int32_t i = 0; i < qis::PAGE_ENTRIES; i += 2) {
    table[i] = i % 4 == 0 ? -1 : i;
    table[i + 1] = i % 4 == 0 ? 1 : i + 1;
  }
  qis::server_block b{};
  b.page_table = table;
  b.cached_page_item = -1;
  b.next_page_item = 2;
  b.results = &store;
  store.entries = 2 * data[0];

  std::int32_t* page = qis::getpage(&b, 1);
  if (page != nullptr && page != table + qis::PAGE_ENTRIES) std::abort();
  qis::getpage(&b, 0);
  qis::getpage(&b, -5);
  qis::graph_reference g{};
  if (!st_failed(qis::getgraph(&b, 1, &g)) && (g.member_length > 32 || g.entry_length > 32)) std::abort();
  std::int32_t words[qis::RESULTS_RECORD_WORDS];
  qis::read_node_record(node, words);

  host_pool* pool = platform::create_pool(*s.h, nullptr, "fuzz", false);
  qis::graph_record record{};
  qis::data_set_record ds{};
  std::vector<argument_item> items = {
      make_int_item(KEY_HTML_FILE, 0),          make_int_item(KEY_XML_FILE, 0),
      make_int_item(KEY_XML_SECOND, 0),         make_int_item(KEY_DOCUMENT_FILE, 0),
      make_int_item(KEY_DOCUMENT_SECOND, 0),    make_int_item(KEY_INTERNAL_DOC_FIRST, 0),
      make_int_item(KEY_INTERNAL_DOC_SECOND, 0), make_int_item(KEY_IMAGE_FIRST, 0),
      make_int_item(KEY_IMAGE_SECOND, 0),       make_address_item(KEY_DATASET_RECORD, ITEM_ADDRESS, &ds),
      make_int_item(KEY_TYPE, 0),               make_int_item(KEY_440, 0),
      make_int_item(KEY_458, 0),                make_int_item(KEY_GRAPH_LIST, 0),
      make_address_item(KEY_GRAPH_RECORD, ITEM_ADDRESS, &record), make_int_item(KEY_CHECK_ENTRY, 1)};
  qis::query_node(&b, node, pool, static_cast<std::int32_t>(items.size()), items.data());
  for (const argument_item& i : items)
    if (i.type == ITEM_TEXT && i.counted.address != nullptr &&
        std::strlen(static_cast<const char*>(i.counted.address)) > i.counted.length)
      std::abort();
  if (ds.member_length > 32 || record.graph.member_length > 32 || record.graph.entry_length > 32) std::abort();
  platform::delete_pool(*s.h, pool);

  host::xysclos(node, 0);
  for (void** t : links) host::xysclos(*t, 0);
  host::xysclos(store.root, 1);
  return 0;
}
