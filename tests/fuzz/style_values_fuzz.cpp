// Parses arbitrary bytes as a style attribute value of every kind, in both
// parser flavours, and resolves them as colour names in every colour space.
// A value gets accepted or refused; no value may crash, hang, read past its
// length or leave a record that breaks its kind's rules.
//
// Input: byte 0 picks the attribute id, byte 1 bit 0 the flavour and bits 1
// to 3 the colour space; the rest is the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/sessions.h"
#include "host/kernel_tasks.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/supervisor_tasks.h"
#include "platform/host.h"
#include "platform/objects/object_system.h"
#include "platform/tasks.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/colours.h"
#include "templates/style_values.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

// One id of each kind, one unknown, the font and the two ids the flavours
// read differently.
constexpr std::int32_t IDS[] = {269, 871, 872, 427, 273, 681, 874, 875, 873, 626, 1989, 2928, 671, 5};

void check(const tmpl::style_attribute& r, std::int32_t accepted) {
  if (r.kind < 0 || r.kind > tmpl::STYLE_EMPTY) std::abort();
  if (accepted != 0 && accepted != 1) std::abort();
  if (r.kind == tmpl::STYLE_COLOR) {
    const tmpl::style_colour& c = r.value.colour;
    if (c.marker == 0) {
      if (c.hex[0] != '#') std::abort();
      for (int i = 1; i < 7; ++i)
        if (std::strchr("0123456789ABCDEF", c.hex[i]) == nullptr || c.hex[i] == 0) std::abort();
    } else if (c.marker != tmpl::COLOUR_UNRESOLVED || c.red != 0 || c.green != 0 || c.blue != 0) {
      std::abort();
    }
  }
  if (r.kind == tmpl::STYLE_JUST && std::strchr("BCLMRT", static_cast<char>(r.value.word.value)) == nullptr)
    std::abort();
  if (r.kind == tmpl::STYLE_BOOLEAN && (r.value.word.value < -1 || r.value.word.value > 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({{"qis", &qis_fixture::entry}});
  (void)h;
  if (size < 2 || size > 4000) return 0;
  qis::session_control_block* session = qis::qistini(nullptr);
  if (session == nullptr) std::abort();
  // A string manager of its own for every input, so that interned texts do
  // not pile up across runs.
  argument_item make[4] = {make_text_item(KEY_FAMILY, "qis", 3),
                           make_text_item(KEY_CLASS, "string_manager", 14),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, session->pool)};
  if (st_failed(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make))) std::abort();
  void* manager = make[2].address;

  // The value in a block of its own size, so that a read past its end is
  // seen.
  const std::size_t n = size - 2;
  std::unique_ptr<char[]> value(new char[n == 0 ? 1 : n]);
  if (n != 0) std::memcpy(value.get(), data + 2, n);
  const auto length = static_cast<std::int32_t>(n);

  tmpl::style_attribute record{};
  record.id = IDS[data[0] % (sizeof IDS / sizeof IDS[0])];
  const std::int32_t accepted = (data[1] & 1) != 0 ? tmpl::qispart(manager, &record, value.get(), length)
                                                   : tmpl::parseText(manager, &record, value.get(), length);
  check(record, accepted);

  tmpl::colour_record colour{};
  colour.kind = (data[1] >> 1) & 7;
  colour.black_generation = 0.5;
  const std::int32_t cls = tmpl::ggcolor(value.get(), length, &colour);
  if (cls < tmpl::CLASS_NONE || cls > tmpl::CLASS_REGISTRY) std::abort();

  // Forget the colour cache, so that it does not grow across runs.
  std::uint32_t id = 0;
  if (!st_failed(host::xytngl(session->area, "__CCH_GRAPH", 11, &id))) host::wtrsdel(session->area, id);
  call_cell(static_cast<object_header*>(manager)->cls->cells[CELL_DELETE], manager, OM_DELETE, 0, nullptr);
  return 0;
}
