// Subcommands of the kivhost program. Each area adds its commands in a
// source file platform/kivhost/kivhost_AREA.cpp with a static `command`;
// kivhost dispatches on the first word of the command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace platform {

class host;

struct command_context {
  host& h;
  std::string module_dir;          // where the modules are loaded from
  std::vector<std::string> args;   // the words after the command's name
};

struct command {
  // usage: one or more lines for --help, each "NAME ARGS  description".
  command(std::string name, std::string usage, std::function<int(command_context&)> run);
};

// Loads the named modules (for example {"kivpages"}) from the context's
// directory; prints a message and answers false when one fails.
bool load_modules(command_context& c, const std::vector<std::string>& names);

// The events the RECORD agent logged, one a line under a heading; nothing
// when it logged none. A producing command prints them as it ends.
void print_recorded_events(host& h);

// Splits a store file DIR/NAME.kivstore into its directory and member
// name; false when NAME is not 1 to 32 letters, digits or underscores.
bool store_member(const std::string& file, std::string& directory, std::string& base);

// A word that names an option: "--" and more (a lone "-" is a value, such
// as standard input).
inline bool is_option(const std::string& word) { return word.size() > 2 && word.compare(0, 2, "--") == 0; }

// Runs the command of that name with the context (its args are the words
// after the name); 2 with a message when there is none.
int run_command(const std::string& name, command_context& c);

// Lists the results store "LIBRARY.MEMBER" node by node (kivhost results).
int list_results(host& h, const std::string& store, std::FILE* out);

class data_set;
// The CSV header of a data set's variables, and the observation in its
// buffer as one CSV row (values as shown, blanks around them trimmed): the
// output of the eval subcommands.
void print_csv_header(const data_set& ds);
void print_csv_row(const data_set& ds);

// The columns of a producing step: one value source per variable of a data
// set (a double, or a counted text without its trailing blanks), declared
// as the columns of a data object (names and formats as handles that
// handle makes) and filled from the data set's current observation.
class observation_columns {
 public:
  explicit observation_columns(data_set& ds) : ds_(ds) {}
  void declare(void* data, const std::function<const void*(const std::string&)>& handle);
  void fill();

 private:
  struct source {
    double number = 0;
    std::uint16_t unused = 0;
    std::uint16_t length = 0;
    std::uint32_t spare = 0;
    const char* text = nullptr;
    std::string value;
  };
  data_set& ds_;
  std::vector<source> sources_;
};

}  // namespace platform
