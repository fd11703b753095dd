// A graph step over a source of any double and text columns: a producer
// adds an output under a graph template made in memory, its end computes
// the template's operator levels, and the final table reaches the LISTING
// agent, whose text the test reads cell by cell. The fixture fails a test
// that leaves an object, a pool block or a lock behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/expression_operators.h"
#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "output/server.h"
#include "platform/objects/collections.h"
#include "platform/objects/destination_agents.h"
#include "platform/objects/graph_templates.h"
#include "platform/objects/internal_document.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "runtime/entry.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/output/session_server.h"
#include "tests/statgraph/listing_text.h"
#include "tests/statgraph/table_source.h"

namespace operator_fixture {

using strings = std::vector<std::string>;

inline status_t classes(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  if (name == "server") return qis::qisserv(r);
  return qis_fixture::entry(operation, request);
}

using listing_text::first_table;

// A session of the output module with the host's collections, destination
// agents, internal document and graph templates; the destinations a test
// opens are closed and the session's server deleted at the end.
class graph_session_test : public qis_test {
 protected:
  qis::session_control_block* session = nullptr;
  std::vector<std::int32_t> opened;

  void SetUp() override {
    qis_test::SetUp();
    ASSERT_EQ(qis::zqisi(), ST_OK);
    platform::register_module_entry(host(), "qis", &classes);
    platform::register_module_entry(host(), "template", &classes);
    platform::install_collections(host());
    platform::install_destination_agents(host());
    platform::install_internal_document(host());
    platform::install_graph_templates(host());
    session = qis::qistini(nullptr);
    ASSERT_NE(session, nullptr);
  }
  void TearDown() override {
    for (std::int32_t id : opened) {
      argument_item items[2] = {make_int_item(KEY_HANDLE, id), make_int_item(KEY_CLEAR, 1)};
      items[0].type = ITEM_LONG;
      qis::wobmth(session->server, nullptr, OM_PRESENTATION, 2, items);
    }
    EXPECT_EQ(session_server::end(session), ST_OK);
    qis_test::TearDown();
  }

  // Opens the destination of the keyword given (LISTING, RECORD ...).
  void open(const char* keyword) {
    argument_item items[3] = {text_arg(KEY_DESTINATION, keyword), make_int_item(KEY_HANDLE, 0),
                              object(KEY_RESULT_OBJECT, nullptr)};
    items[1].type = ITEM_LONG;
    ASSERT_EQ(qis::wobmth(session->server, nullptr, OM_PRESENTATION, 3, items), ST_OK);
    opened.push_back(items[1].value);
  }

  static void delete_object(void* o) {
    call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  }

  // One graph step over the columns given (rows: the longest column;
  // shorter ones are missing or blank past their end), with the data
  // scalars given (role -> column name). Answers the end's status; the
  // listing holds the final table.
  status_t run(const platform::graph_template_definition& definition, const std::vector<source_column>& columns,
               const std::map<std::string, std::string>& scalars = {}) {
    platform::agents_of(host()).listing.clear();
    void* graph = platform::make_graph_template(host(), definition);
    EXPECT_NE(graph, nullptr);
    status_t ended = ST_FAIL;
    {
      platform::memory_templates templates(host(), session, {{definition.name, graph}});
      argument_item make[4] = {text_arg(KEY_FAMILY, "qis"), text_arg(KEY_CLASS, "manager"), object(KEY_RESULT_OBJECT, nullptr),
                               text_arg(KEY_NAME, "Graph")};
      EXPECT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make), ST_OK);
      void* manager = make[2].address;
      ended = write_table(manager, columns, "Graph", definition.name, source_scalars{scalars});
      qis::wobmth(manager, nullptr, OM_END_RUN, 0, nullptr);
      delete_object(manager);
    }
    delete_object(graph);
    return ended;
  }

  // The final table the LISTING agent printed, headings first.
  std::vector<strings> listing() { return first_table(platform::agents_of(host()).listing); }

  // The cells of the final table's column headed so, row by row.
  strings column(const std::string& heading) {
    std::vector<strings> t = listing();
    strings out;
    if (t.empty()) return out;
    std::size_t c = 0;
    while (c < t[0].size() && t[0][c] != heading) ++c;
    for (std::size_t r = 1; r < t.size(); ++r) out.push_back(c < t[r].size() ? t[r][c] : "?");
    return out;
  }

  // The doubles of the final table's column headed so, as the internal
  // document stored them (NaN for a missing value): every digit, where the
  // listing shows a rounded few. Empty when no stored table matches the
  // listing's columns.
  std::vector<double> stored_numbers(const std::string& heading) {
    const std::vector<strings> t = listing();
    std::vector<double> out;
    if (t.empty()) return out;
    const auto at = std::find(t[0].begin(), t[0].end(), heading);
    if (at == t[0].end()) return out;
    const auto c = static_cast<std::size_t>(at - t[0].begin());
    platform::document_state& s = platform::documents_of(host());
    for (auto table = s.tables.rbegin(); table != s.tables.rend(); ++table) {
      if ((*table)->columns.size() != t[0].size() || (*table)->rows.size() + 1 != t.size()) continue;
      for (const auto& row : (*table)->rows) {
        std::uint64_t bits;
        std::memcpy(&bits, &row[c].number, 8);
        out.push_back((bits >> 48) == 0xFFFF ? std::nan("") : row[c].number);
      }
      return out;
    }
    return out;
  }
};

// The graph session with the LISTING destination open.
class operator_test : public graph_session_test {
 protected:
  void SetUp() override {
    graph_session_test::SetUp();
    open("LISTING");
  }
};

// A template of one level whose operators are given; role Y is a dynamic
// variable (a data scalar names its column).
inline platform::graph_template_definition level_of(std::vector<platform::graph_operator> operators) {
  platform::graph_template_definition d;
  d.name = "Test.Operators";
  d.variables = {{"Y", 2}};
  d.operators = std::move(operators);
  for (const auto& op : d.operators) d.top_level = std::max(d.top_level, op.level);
  return d;
}

// The same with column variables of the names given (columns the operators
// name directly).
inline platform::graph_template_definition level_with(std::vector<platform::graph_operator> operators,
                                                      const std::vector<std::string>& columns) {
  platform::graph_template_definition d = level_of(std::move(operators));
  for (const std::string& c : columns) d.variables.push_back({c, 5});
  return d;
}

inline const platform::graph_argument Y{"", ARGUMENT_DYNAMIC, 0, "Y"};
inline platform::graph_argument column_named(const std::string& name) { return {"", ARGUMENT_COLUMN, 0, name}; }
inline platform::graph_argument keyword(const std::string& name, double v) { return {name, ARGUMENT_NUMBER, v, ""}; }

// The newest value of a scalar named so among the tables the internal
// document stored (NaN when none has it, or its value is missing).
inline double document_scalar(platform::host& h, const std::string& name) {
  // Names compare by the text captured with them: the handles of a step's
  // own names do not outlive the step.
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };
  platform::document_state& s = platform::documents_of(h);
  for (auto t = s.tables.rbegin(); t != s.tables.rend(); ++t)
    for (const platform::stored_property& p : (*t)->scalars)
      if (same(p.name_text, name) && p.value.type == ITEM_DOUBLE) {
        const double v = p.value.real;
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return (bits >> 48) == 0xFFFF ? std::nan("") : v;
      }
  return std::nan("");
}

// The catalogue messages of a set raised so far, as "number value value ...".
inline strings raised_messages(platform::host& h, std::int32_t set) {
  auto& m = h.area<platform::message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  strings out;
  for (const platform::raised_message& r : m.raised) {
    if (r.set != set) continue;
    std::string line = std::to_string(r.number);
    for (const std::string& v : r.values) line += " " + v;
    out.push_back(line);
  }
  return out;
}

// Cells of a listing column as numbers ("." is NaN).
inline std::vector<double> numbers_of(const strings& cells) {
  std::vector<double> out;
  for (const std::string& c : cells) out.push_back(c == "." || c == "?" ? std::nan("") : std::stod(c));
  return out;
}

// Every value of x times k (data of huge or tiny magnitudes from ordinary
// ones).
inline std::vector<double> scaled(const std::vector<double>& x, double k) {
  std::vector<double> out;
  for (double v : x) out.push_back(v * k);
  return out;
}

// got against want cell by cell, each within tolerance relative to
// max(1, |want|); a missing (NaN) want asks for a missing cell.
inline void expect_near(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (want[i] != want[i]) {
      EXPECT_NE(got[i], got[i]) << "row " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0, std::fabs(want[i]))) << "row " << i;
    }
  }
}

}  // namespace operator_fixture
