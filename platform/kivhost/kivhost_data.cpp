// kivhost data show FILE: the variables and observations of a CSV data set
// as the stand-in host reads it.
#include <cstdio>
#include <string>

#include "host/open_data_sets.h"
#include "platform/services/data_sets.h"
#include "platform/host.h"
#include "platform/kivhost/kivhost.h"
#include "platform/messages.h"

namespace {

// Exit codes: 2 for a wrong command line, 1 when the data set cannot be opened or a row cannot be
// read, 0 otherwise. A read failing midway leaves the rows already printed on standard output.
int show(platform::command_context& c) {
  // The words after "data" arrive here, so the first is the subcommand and the second the file.
  if (c.args.size() != 2 || c.args[0] != "show") {
    std::fprintf(stderr, "usage: kivhost data show FILE\n");
    return 2;
  }
  std::unique_ptr<platform::data_set> ds;
  status_t s = platform::data_set::open(c.h, c.args[1], ds, platform::data_set_rows::streamed);
  if (s != 0) {
    std::fprintf(stderr, "kivhost: cannot read data set %s: status 0x%08X  %s\n", c.args[1].c_str(), s,
                 platform::prepared_status_text(c.h, s).c_str());
    return 1;
  }
  const auto& vars = ds->variables();
  std::printf("Data set %s: %zu variables, %d observations\n\n", c.args[1].c_str(), vars.size(), ds->observations());
  std::printf("  #  %-32s %-4s %6s %6s  %s\n", "Variable", "Type", "Length", "Offset", "Format");
  for (std::size_t i = 0; i < vars.size(); ++i)
    std::printf("%3zu  %-32s %-4s %6d %6d  %s\n", i + 1, vars[i].name.c_str(),
                vars[i].type == VARIABLE_NUMERIC ? "Num" : "Char", vars[i].length, vars[i].offset,
                vars[i].format.c_str());
  // Five characters wide, to match the %5d that numbers each row below.
  std::printf("\n  Obs");
  std::vector<std::size_t> widths;
  for (const auto& v : vars) {
    std::size_t w = v.name.size();
    // A character column is as wide as its name or its declared length, whichever is larger, up to
    // 40: name "City" with length 8 gives 8, with length 200 gives 40. A numeric column named
    // "Age" gets 12.
    if (v.type == VARIABLE_CHARACTER && static_cast<std::size_t>(v.length) > w) w = static_cast<std::size_t>(v.length);
    if (v.type == VARIABLE_NUMERIC && w < 12) w = 12;
    if (w > 40) w = 40;
    widths.push_back(w);
    std::printf("  %*s", static_cast<int>(w), v.name.c_str());
  }
  std::printf("\n");
  for (std::int32_t o = 0; o < ds->observations(); ++o) {
    // The file is read as it is shown: a file changed since it was opened
    // ends the listing with its status.
    if (s = ds->read_observation(o); s != 0) {
      std::fprintf(stderr, "kivhost: cannot read data set %s: status 0x%08X  %s\n", c.args[1].c_str(), s,
                   platform::prepared_status_text(c.h, s).c_str());
      return 1;
    }
    // Observations are read from 0 but numbered from 1 in the listing.
    std::printf("%5d", o + 1);
    for (std::size_t i = 0; i < vars.size(); ++i) {
      std::string t = ds->shown(i);
      // A printf width is only a minimum, so a longer value is cut here or it would push the later
      // columns out of line.
      if (t.size() > widths[i]) t.resize(widths[i]);
      if (vars[i].type == VARIABLE_CHARACTER)
        std::printf("  %-*s", static_cast<int>(widths[i]), t.c_str());
      else
        std::printf("  %*s", static_cast<int>(widths[i]), t.c_str());
    }
    std::printf("\n");
  }
  return 0;
}

platform::command data_command("data", "  data show FILE show the variables and observations of a CSV data set", show);

}  // namespace
