// A table as a producing step writes it: a data object of an output
// manager made from columns given as values, its scalars set, added as an
// output under a template, its rows put and the output ended.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/status.h"
#include "host/stub.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"

namespace operator_fixture {

inline argument_item text_arg(std::uint16_t key, const char* t) {
  return make_text_item(key, t, static_cast<std::uint16_t>(std::strlen(t)));
}
inline argument_item object(std::uint16_t key, void* o) { return make_address_item(key, ITEM_OBJECT, o); }
inline argument_item handle(std::uint16_t key, const std::string& t) {
  return make_address_item(key, ITEM_TEXT_HANDLE,
                           const_cast<qis::text_handle_data*>(qis::qistxt(t.data(), static_cast<std::int32_t>(t.size()))));
}

// A NaN that a table keeps as it is, for the cases that feed an operator
// a NaN that is not the missing value (every other NaN is written as the
// host's missing value).
inline double raw_nan() {
  const std::uint64_t bits = 0x7FF8000000000BADull;
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}
inline bool is_raw_nan(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return bits == 0x7FF8000000000BADull;
}

// One column of a table: doubles (NaN for missing, raw_nan() for a NaN
// kept as such) or texts of a length;
// properties are doubles the column carries. The storage type is 5
// (doubles), 20 (counted texts) or 66 (text handles of the texts); 0
// takes 20 when there are texts or no numbers, else 5.
struct source_column {
  std::string name;
  std::vector<double> numbers{};
  std::vector<std::string> texts{};
  std::int32_t length = 8;
  std::map<std::string, double> properties{};
  std::int32_t type = 0;
};

// Scalars of the table's data object: counted texts and integers.
struct source_scalars {
  std::map<std::string, std::string> texts{};
  std::vector<std::pair<std::string, std::int32_t>> integers{};
};

// Writes the table as the output name under the template given, one row a
// value of the longest column (shorter ones are missing or blank past
// their end). A step before the end that fails is a test failure and
// answers its status; otherwise the answer is the end's status.
inline status_t write_table(void* manager, const std::vector<source_column>& columns, const std::string& name,
                            const std::string& template_name, const source_scalars& scalars = {}) {
  auto step = [](const char* what, status_t st) {
    if (st_failed(st)) ADD_FAILURE() << what << ": status 0x" << std::hex << st;
    return st_failed(st);
  };
  argument_item make[3] = {text_arg(0, "qis"), text_arg(0, "data"), object(0, nullptr)};
  if (status_t st = qis::wobmth(manager, nullptr, OM_NEW_INSTANCE, 3, make); step("the data object", st)) return st;
  void* data = make[2].address;
  struct counted {
    std::uint16_t unused = 0, length = 0;
    std::uint32_t spare = 0;
    const char* text = nullptr;
  };
  std::vector<double> numbers(columns.size());
  std::vector<counted> texts(columns.size());
  std::vector<const void*> handles(columns.size());
  std::vector<std::int32_t> types(columns.size());
  std::size_t rows = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const source_column& c = columns[i];
    types[i] = c.type != 0 ? c.type : !c.texts.empty() || c.numbers.empty() ? 20 : 5;
    rows = std::max(rows, types[i] == 5 ? c.numbers.size() : c.texts.size());
    void* at = types[i] == 5 ? static_cast<void*>(&numbers[i]) : types[i] == 66 ? static_cast<void*>(&handles[i]) : &texts[i];
    std::vector<argument_item> col = {make_int_item(KEY_TYPE, types[i]),
                                      make_int_item(KEY_LENGTH, types[i] == 20 ? c.length : 8),
                                      make_address_item(KEY_ADDRESS, ITEM_ADDRESS, at), handle(KEY_NAME, c.name)};
    for (const auto& [property, value] : c.properties) {
      col.push_back(handle(KEY_SCALAR, property));
      argument_item v = make_address_item(KEY_VALUE, ITEM_DOUBLE, nullptr);
      v.real = value;
      col.push_back(v);
    }
    if (status_t st = qis::wobmth(data, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data());
        step(c.name.c_str(), st))
      return st;
  }
  for (const auto& [scalar, value] : scalars.texts) {
    argument_item set[2] = {handle(KEY_SCALAR, scalar), text_arg(KEY_VALUE, value.c_str())};
    if (status_t st = qis::wobmth(data, nullptr, OM_SET_SCALARS, 2, set); step(scalar.c_str(), st)) return st;
  }
  for (const auto& [scalar, value] : scalars.integers) {
    argument_item set[2] = {handle(KEY_SCALAR, scalar), make_int_item(KEY_VALUE, value)};
    if (status_t st = qis::wobmth(data, nullptr, OM_SET_SCALARS, 2, set); step(scalar.c_str(), st)) return st;
  }
  if (status_t st = qis::wobmth(data, nullptr, OM_INIT, 0, nullptr); step("OM_INIT", st)) return st;
  argument_item add[4] = {object(0, nullptr), object(0, data), handle(KEY_NAME, name), handle(KEY_TEMPLATE, template_name)};
  if (status_t st = qis::wobmth(manager, nullptr, OM_ADD_OUTPUT, 4, add); step("OM_ADD_OUTPUT", st)) return st;
  // The host's ordinary missing value, as the module stored it.
  const double missing = v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->standard_missing : std::nan("");
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const source_column& c = columns[i];
      const double v = r < c.numbers.size() ? c.numbers[r] : std::nan("");
      numbers[i] = v != v && !is_raw_nan(v) ? missing : v;
      const std::string* t = r < c.texts.size() ? &c.texts[r] : nullptr;
      texts[i].text = t != nullptr ? t->data() : "";
      texts[i].length = static_cast<std::uint16_t>(t != nullptr ? t->size() : 0);
      handles[i] = t != nullptr ? qis::qistxt(t->data(), static_cast<std::int32_t>(t->size())) : nullptr;
    }
    if (status_t st = qis::wobmth(data, nullptr, OM_PUT, 0, nullptr); step("OM_PUT", st)) return st;
  }
  if (status_t st = qis::wobmth(data, nullptr, OM_TERM, 0, nullptr); step("OM_TERM", st)) return st;
  argument_item end = object(0, add[0].address);
  return qis::wobmth(manager, nullptr, OM_END_OUTPUT, 1, &end);
}

}  // namespace operator_fixture
