// Arbitrary bytes as the text form of a document path (docparp, then
// docforp of what was built) and as a stored object reference (docrsob).
// Every input gives a status; none may crash, hang or read past the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "output/document_paths.h"
#include "platform/host.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/fuzz/fuzz_host.h"
#include "host/object_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({{"qis", &qis_fixture::entry}});
  // The first byte is read as a selector and left out of the length, so an empty input must stop
  // here, before size - 1 could wrap.
  if (size < 1 || size > 4096) return 0;
  qis::session_control_block* session = qis::qistini(nullptr);
  if (session == nullptr) std::abort();
  host_pool* pool = platform::create_pool(*h, nullptr, "fuzz", false);
  const auto* text = reinterpret_cast<const char*>(data + 1);
  const auto length = static_cast<std::int32_t>(size - 1);
  // An even first byte selects the path text and an odd one the object reference. Bit 3 goes to
  // docparp as its flag argument: 8 parses with it set, 0 without.
  if (data[0] % 2 == 0) {
    qis::path_node* tail = nullptr;
    qis::path_node* free_list = nullptr;
    // Success with no node is accepted too; there is then nothing to format.
    if (!st_failed(qis::docparp(pool, text, length, data[0] & 8, &tail, &free_list)) && tail != nullptr) {
      char* out = nullptr;
      std::int32_t n = 0;
      if (st_failed(qis::docforp(pool, tail, '\\', nullptr, 0, &out, &n))) std::abort();
      qis::path_node* copy = nullptr;
      // The nodes go onto free_list before the second parse, which is handed that same list, so
      // tail must not be used from here on.
      qis::docfrep(tail, &free_list);
      // The formatted text may be refused, but if it is accepted and not empty it must give at
      // least one node.
      if (!st_failed(qis::docparp(pool, out, n, data[0] & 8, &copy, &free_list)) && copy == nullptr && n > 0)
        std::abort();
    }
  } else {
    argument_item make[4] = {make_text_item(KEY_FAMILY, "qis", 3),
                             make_text_item(KEY_CLASS, "string_manager", 14),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                             make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
    if (st_failed(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make))) std::abort();
    void* manager = make[2].address;
    qis::tag_stream s{};
    s.content = data + 1;
    s.content_length = static_cast<std::uint32_t>(length);
    void* object = nullptr;
    qis::docrsob(&s, pool, &manager, nullptr, &object);
    if (s.generations > s.content_length + 3) std::abort();  // at most the alignment past the end
    // The object is deleted while the manager it was read with still exists, and both go before
    // their pool.
    if (object != nullptr)
      call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
    call_cell(static_cast<object_header*>(manager)->cls->cells[CELL_DELETE], manager, OM_DELETE, 0, nullptr);
  }
  platform::delete_pool(*h, pool);
  return 0;
}
