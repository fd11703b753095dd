// kivhost build DATA.csv --matrix|--vector|--facts [--dest NAME...]
//
// A producing step that summarises a data set with one builder of the
// output module, called as producing code calls it (they are exported by
// name from kivqis), and delivers the output to the destinations (LISTING
// when none is named):
//   --matrix  the correlations of the numeric variables (qismat), pairs of
//             values with a missing one left out;
//   --vector  the means of the numeric variables (qisvec), missing values
//             left out;
//   --facts   the data set's name, its observations and variables as a
//             fact list (qisaddf).
// The RECORD destination's event log follows the listing.
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/missing.h"
#include "host/object_records.h"
#include "host/status.h"
#include "platform/objects/collections.h"
#include "platform/services/data_sets.h"
#include "platform/objects/destination_agents.h"
#include "platform/host.h"
#include "platform/kivhost/kivhost.h"
#include "platform/kivhost/kivhost_templates.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "runtime/session.h"

namespace platform {

namespace {

// Reduces a CSV data set to a matrix, a vector or a few facts and passes them to a builder routine
// looked up by name in the loaded module. The data set is opened and checked before the module is
// loaded, so a bad file is reported without starting a session. After that come the session, the
// destinations, an output manager and the builder call, in that order, since each step uses what
// the one before it made. From the first destination on, a failure is kept in result instead of
// returned, so that the manager and the opened destinations are still released at the end.
constexpr unsigned ENTRY_QISTXT = 21;

using handle = const void*;
using qismat_routine = std::int32_t(void*, handle, handle*, const double*, std::int32_t, const char* const*,
                                    std::int32_t, std::int32_t, handle, handle, handle);
using qisvec_routine = std::int32_t(void*, handle, handle*, const double*, std::int32_t, const char* const*,
                                    std::int32_t, std::int32_t, handle, handle);
using qisaddf_routine = std::int32_t(void*, handle, const void*, char);

// A routine a loaded module offers by name.
template <typename F>
F* exported(host& h, const char* name) {
  // Modules are searched in list order and the first one that has the symbol wins; null means none
  // has it. The cast is unchecked, so F must match the routine's real signature.
  for (const auto& m : h.modules())
    if (void* f = m->library != nullptr ? dlsym(m->library, name) : nullptr) return reinterpret_cast<F*>(f);
  return nullptr;
}

// Calls the delete cell of the object's own class. A null object is ignored, and the pointer must
// not be used afterwards.
void delete_object(void* o) {
  if (o != nullptr) {
    auto* header = static_cast<object_header*>(o);
    call_cell(header->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  }
}

int usage() {
  std::fprintf(stderr, "usage: kivhost build DATA.csv --matrix|--vector|--facts [--dest NAME...]\n");
  return 2;
}

// The numeric variables of a data set, their values by observation.
struct numeric_columns {
  std::vector<std::string> names;
  // Runs parallel to names, and the inner vectors all have one element per observation, which
  // correlation relies on when it pairs them by index.
  std::vector<std::vector<double>> values;  // by variable, NaN for a missing value
};

numeric_columns numeric_of(data_set& ds) {
  numeric_columns c;
  const auto& vars = ds.variables();
  // Maps a column back to its variable: with numeric variables at positions 0 and 2 this is {0,
  // 2}, so values[1] is filled from variable 2.
  std::vector<std::size_t> index;
  for (std::size_t v = 0; v < vars.size(); ++v)
    if (vars[v].type == VARIABLE_NUMERIC) {
      index.push_back(v);
      c.names.push_back(vars[v].name);
    }
  c.values.resize(index.size());
  for (std::int32_t o = 0; o < ds.observations(); ++o) {
    // The observation goes through one record buffer, so its values are copied out before the next
    // one is read.
    ds.read_observation(o);
    for (std::size_t k = 0; k < index.size(); ++k) {
      double x;
      // Copied bytewise because the offset within the buffer need not be aligned for a double.
      std::memcpy(&x, ds.record().observation + vars[index[k]].offset, sizeof x);
      // Every kind of missing value becomes a plain NaN, so later code needs only isnan; which
      // missing value it was is lost here.
      c.values[k].push_back(missing::is_missing(x) ? std::nan("") : x);
    }
  }
  return c;
}

// For {2, NaN, 4} the sum is 6 over 2 values, giving 3. With no value present the result is a
// missing value, not a division by zero.
double mean_of(const std::vector<double>& v) {
  double sum = 0;
  std::size_t n = 0;
  for (double x : v)
    if (!std::isnan(x)) sum += x, ++n;
  return n == 0 ? missing::of_letter('.') : sum / static_cast<double>(n);
}

// Pearson correlation over the observations where both are present; a
// missing value when fewer than two pairs or either variable is constant.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double n = 0, sa = 0, sb = 0;
  // The means are taken over complete pairs only. With a = {1, 2, 3, NaN} and b = {2, 4, 6, 8} the
  // last pair is dropped, so mb is 4 and not 5; then saa = 2, sbb = 8, sab = 4 and the result is 4
  // / sqrt(16) = 1.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!std::isnan(a[i]) && !std::isnan(b[i])) n += 1, sa += a[i], sb += b[i];
  if (n < 2) return missing::of_letter('.');
  const double ma = sa / n, mb = sb / n;
  double saa = 0, sbb = 0, sab = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!std::isnan(a[i]) && !std::isnan(b[i])) {
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[i] - mb) * (b[i] - mb);
      sab += (a[i] - ma) * (b[i] - mb);
    }
  // A constant variable has a zero sum of squares, which would make the divisor below zero.
  if (saa <= 0 || sbb <= 0) return missing::of_letter('.');
  return sab / std::sqrt(saa * sbb);
}

int run(command_context& c) {
  std::string file, what;
  std::vector<std::string> destinations;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    if (a == "--matrix" || a == "--vector" || a == "--facts") {
      // A second kind is refused, even the same one repeated. The name kept has no dashes and is
      // compared in that form below.
      if (!what.empty()) return usage();
      what = a.substr(2);
    } else if (a == "--dest" && i + 1 < c.args.size()) {
      // Each --dest takes one word, so several destinations need the option repeated; a further
      // bare word is read as the data file or refused.
      destinations.push_back(c.args[++i]);
    } else if (a.rfind("--", 0) != 0 && file.empty()) {
      file = a;
    } else {
      return usage();
    }
  }
  if (file.empty() || what.empty()) return usage();
  if (destinations.empty()) destinations.emplace_back("LISTING");
  std::unique_ptr<data_set> ds;
  if (status_t s = data_set::open(c.h, file, ds); s != 0) {
    std::fprintf(stderr, "kivhost: cannot read data set %s: status 0x%08X  %s\n", file.c_str(), s,
                 prepared_status_text(c.h, s).c_str());
    return 1;
  }
  const numeric_columns columns = numeric_of(*ds);
  const std::size_t n = columns.names.size();
  // Facts need no numeric variable, while the other two builders would have nothing to show.
  if (what != "facts" && n == 0) {
    std::fprintf(stderr, "kivhost: %s has no numeric variables\n", file.c_str());
    return 1;
  }

  if (!load_modules(c, {"kivqis"})) return 1;
  install_collections(c.h);
  install_statement_class(c.h);
  install_destination_agents(c.h);
  agent_output& agents = agents_of(c.h);
  agents.listing_file = stdout;
  qis::session_control_block* session = qis_session(c.h);
  auto* qistxt = qis_routine<handle(const char*, std::int32_t)>(c.h, ENTRY_QISTXT);
  if (session == nullptr || session->server == nullptr || qistxt == nullptr) {
    std::fprintf(stderr, "kivhost: the output module has no session\n");
    return 1;
  }
  // The length is passed along, so the module does not depend on a terminator to find the end of
  // the text.
  auto intern = [&](const std::string& t) { return qistxt(t.data(), static_cast<std::int32_t>(t.size())); };

  std::vector<std::int32_t> opened;
  int result = 0;
  for (const std::string& name : destinations) {
    argument_item open[2] = {text_item(KEY_DESTINATION, name), make_int_item(KEY_HANDLE, 0)};
    // The item goes in as 0 and is read back after the call as the destination's handle, so a 0
    // there counts as a failure even when the status is good.
    open[1].type = ITEM_LONG;
    status_t st = send_method(session->server, OM_PRESENTATION, 2, open);
    if (st_failed(st) || open[1].value == 0) {
      std::fprintf(stderr, "kivhost: cannot open destination %s: status 0x%08X  %s\n", name.c_str(), st,
                   prepared_status_text(c.h, st).c_str());
      result = 1;
      // Later destinations are not tried, but those already in opened are still closed below.
      break;
    }
    opened.push_back(open[1].value);
  }

  void* manager = nullptr;
  if (result == 0) {
    argument_item make[4] = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "manager"),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr), text_item(KEY_NAME, "Build")};
    status_t st = send_method(session->root, OM_NEW_INSTANCE, 4, make);
    // The third item receives the new object; it starts as null, so a call that succeeds without
    // filling it is caught too.
    manager = st_failed(st) ? nullptr : make[2].address;
    if (manager == nullptr) {
      std::fprintf(stderr, "kivhost: cannot make the output manager: status 0x%08X\n", st);
      result = 1;
    }
  }
  // These pointers refer to the strings in columns, which must stay alive and unchanged until the
  // builder has returned.
  std::vector<const char*> names;
  for (const std::string& s : columns.names) names.push_back(s.c_str());
  std::vector<handle> handles(n);
  // After an earlier failure no builder is called, and control falls through to the cleanup.
  if (result != 0) {
  } else if (what == "matrix") {
    // Row i holds i + 1 values, so element (i, j) is at i * (i + 1) / 2 + j: three variables give
    // 6 values, with (2, 1) at index 4. The diagonal is set to 1 without computing it, even for a
    // constant variable whose other correlations are missing.
    std::vector<double> packed;  // lower triangle by rows
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) packed.push_back(i == j ? 1.0 : correlation(columns.values[i], columns.values[j]));
    auto* qismat = exported<qismat_routine>(c.h, "qismat");
    // Becomes 1 when the routine is not found or answers nonzero, and 0 otherwise.
    result = qismat == nullptr || qismat(manager, nullptr, handles.data(), packed.data(),
                                         static_cast<std::int32_t>(n), names.data(), 10, 0, intern("Variable"),
                                         intern("Correlations"), intern("Correlations")) != 0;
  } else if (what == "vector") {
    std::vector<double> means;
    for (const auto& v : columns.values) means.push_back(mean_of(v));
    auto* qisvec = exported<qisvec_routine>(c.h, "qisvec");
    result = qisvec == nullptr || qisvec(manager, nullptr, handles.data(), means.data(),
                                         static_cast<std::int32_t>(n), names.data(), 10, 0, intern("Means"),
                                         intern("Means")) != 0;
  } else {
    auto* qisaddf = exported<qisaddf_routine>(c.h, "qisaddf");
    argument_item f[5] = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "factoid"),
                          make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                          make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<void*>(intern("Facts"))),
                          make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, const_cast<void*>(intern("Data set facts")))};
    status_t st = send_method(manager, OM_NEW_INSTANCE, 5, f);
    void* facts = st_failed(st) ? nullptr : f[2].address;
    const std::int32_t observations = ds->observations();
    const auto variables = static_cast<std::int32_t>(ds->variables().size());
    // The chain stops at the first failure. The last argument must agree with the pointer before
    // it: 'l' goes with characters and 'i' with a 32-bit integer.
    result = qisaddf == nullptr || facts == nullptr || qisaddf(facts, intern("Data set"), file.c_str(), 'l') != 0 ||
             qisaddf(facts, intern("Observations"), &observations, 'i') != 0 ||
             qisaddf(facts, intern("Variables"), &variables, 'i') != 0;
    if (facts != nullptr) {
      // The fact list is terminated only when all its facts were added, but it is deleted in
      // either case.
      if (result == 0) result = st_failed(send_method(facts, OM_TERM, 0, nullptr));
      delete_object(facts);
    }
  }
  if (manager != nullptr) {
    // The run is ended while the destinations are still open, and only then are they closed.
    send_method(manager, OM_END_RUN, 0, nullptr);
    delete_object(manager);
  }
  for (std::int32_t id : opened) {
    // Closing uses the same method as opening, with the handle and KEY_CLEAR in place of a
    // destination name.
    argument_item close[2] = {make_int_item(KEY_HANDLE, id), make_int_item(KEY_CLEAR, 1)};
    close[0].type = ITEM_LONG;
    send_method(session->server, OM_PRESENTATION, 2, close);
  }
  // Comes after the closing so that events recorded during it are listed as well.
  print_recorded_events(c.h);
  if (result != 0) std::fprintf(stderr, "kivhost: build --%s failed\n", what.c_str());
  return result;
}

command build_command("build",
                      "  build DATA.csv --matrix|--vector|--facts [--dest NAME...]\n"
                      "                 a producing step that summarises the data set with a builder of the\n"
                      "                 output module: the correlations of its numeric variables, their\n"
                      "                 means, or facts about it, to the destinations (LISTING by default)",
                      run);

}  // namespace

}  // namespace platform
