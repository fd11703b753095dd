// Expands arbitrary bytes as a directive text through the string manager:
// formatted with a fixed list of typed arguments, interned and read back.
// A text asking for more or other arguments than given is refused with a
// status; no text may crash, hang or write past the expansion buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/host.h"
#include "platform/objects/object_system.h"
#include "platform/tasks.h"
#include "runtime/support/dispatch.h"
#include "runtime/session.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/fuzz/fuzz_host.h"
#include "host/object_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({{"qis", &qis_fixture::entry}});
  (void)h;
  if (size > 3000) return 0;
  // A manager of its own for every input, so that interned texts do not
  // pile up across runs.
  qis::session_control_block* session = qis::qistini(nullptr);
  if (session == nullptr) std::abort();
  argument_item make[4] = {make_text_item(KEY_FAMILY, "qis", 3),
                           make_text_item(KEY_CLASS, "string_manager", 14),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, session->pool)};
  if (st_failed(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make))) std::abort();
  void* manager = make[2].address;
  static std::uint8_t counted[258] = {4, 0, 'n', 'a', 'm', 'e'};
  static std::uint8_t three_part[64] = {'L', 'I', 'B'};
  qis::text_handle inner = qis::qisstxt(manager, "inner %D", -1);
  const qis::text_argument args[] = {qis::int_arg(12),
                                     qis::double_arg(2.5),
                                     qis::text_arg("text"),
                                     qis::handle_arg(inner),
                                     qis::int_arg(-3),
                                     qis::text_arg(reinterpret_cast<const char*>(counted), 258),
                                     qis::text_arg(reinterpret_cast<const char*>(three_part), 64),
                                     qis::int_arg(4)};
  const char* text = reinterpret_cast<const char*>(data);
  const auto n = static_cast<std::int32_t>(size);
  const char* out = nullptr;
  std::int32_t length = 0;
  status_t st = qis::qissfmt(manager, text, n, &out, &length, args, 8);
  if (!st_failed(st) && (length < 0 || length > qis::EXPANSION_BYTES)) std::abort();
  if (qis::text_handle stored = qis::qisstxt(manager, text, n)) {
    if (st_failed(qis::qisgstr(manager, stored, &out, &length)) || length < 0 ||
        length > qis::EXPANSION_BYTES)
      std::abort();
  }
  call_cell(static_cast<object_header*>(manager)->cls->cells[CELL_DELETE], manager, OM_DELETE, 0, nullptr);
  return 0;
}
