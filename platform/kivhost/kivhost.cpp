// kivhost: the stand-in host as a program. It loads the modules exactly as
// the host does and runs host work on them, one subcommand per area.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/tables.h"
#include "platform/host.h"
#include "platform/kivhost/kivhost.h"
#include "platform/messages.h"
#include "platform/objects/destination_agents.h"
#include "platform/services/regular_files.h"
#include "platform/supervisor/registry.h"

namespace platform {

namespace {

// Subcommands add themselves to a shared list while static objects are being constructed, and main
// later picks one by the first word it did not take as its own option. The chosen command gets a
// context holding the host, the module directory and the words after its name, and its result
// becomes the exit code. The registry is loaded before the command starts, whereas modules are
// loaded by the command that needs them. The word modules is tested before the list is searched,
// so it cannot be replaced by registering a command.
struct command_entry {
  std::string name, usage;
  std::function<int(command_context&)> run;
};

// The list is a local static so that it is constructed on first use. Command objects in other
// source files can then register during static initialisation, in whatever order those files are
// initialised.
std::vector<command_entry>& commands() {
  static std::vector<command_entry> list;
  return list;
}

}  // namespace

command::command(std::string name, std::string usage, std::function<int(command_context&)> run) {
  commands().push_back(command_entry{std::move(name), std::move(usage), std::move(run)});
}

// The first entry with the name wins. The list alone is searched, so the modules word that main
// handles itself is not found through here unless something registers it.
int run_command(const std::string& name, command_context& c) {
  for (auto& entry : commands())
    if (entry.name == name) return entry.run(c);
  std::fprintf(stderr, "kivhost: no command %s\n", name.c_str());
  return 2;
}

// Stops at the first module that fails and leaves those loaded before it in the host.
bool load_modules(command_context& c, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string path = c.module_dir + "/" + name + ".so";
    // A command run inside another (results print) finds its modules loaded.
    bool loaded = false;
    // Modules are compared by the exact path text, so the same file reached through a differently
    // spelled directory counts as another module.
    for (const auto& m : c.h.modules()) loaded = loaded || m->path == path;
    if (loaded) continue;
    status_t s = c.h.load(path, nullptr);
    if (st_failed(s)) {
      std::fprintf(stderr, "kivhost: cannot load %s: status 0x%08X\n", path.c_str(), s);
      return false;
    }
  }
  return true;
}

void print_recorded_events(host& h) {
  const agent_output& agents = agents_of(h);
  if (agents.record.empty()) return;
  std::printf("Events at RECORD:\n");
  for (const std::string& line : agents.record) std::printf("  %s\n", line.c_str());
}

}  // namespace platform

namespace {

// The load order for run_modules, which terminates the modules in the reverse order.
const char* const module_names[] = {"kivqis", "kivfiltr", "kivpages", "kivrecs"};

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: kivhost [--modules DIR] [--registry FILE] COMMAND\n"
               "\n"
               "The stand-in host: loads the kiv modules and runs host work on them.\n"
               "\n"
               "options:\n"
               "  --modules DIR  load the modules from DIR (default: the build tree's modules)\n"
               "  --registry FILE  load the host registry from FILE ([KEY\\PATH] lines, then\n"
               "                 Name=text or Name=#number lines)\n"
               "  --help         show this text\n"
               "\n"
               "commands:\n"
               "  modules        load every module, show its image information and the\n"
               "                 routine tables it registered, then terminate the modules\n"
               "                 and show the tables withdrawn\n");
  for (auto& c : platform::commands()) std::fprintf(out, "%s\n", c.usage.c_str());
}

// Reads a fixed-width field that may fill its whole width with no terminator, so the scan is
// bounded by width. A field of 8 holding "ab" and a null gives 2 characters; one with no null
// gives all 8.
std::string text_field(const char* field, std::size_t width) {
  std::size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return std::string(field, n);
}

// Counting starts at word 4 because the first four words are not counted as routine entries. The
// words argument is the table's full size, those four included.
unsigned filled_entries(const platform::registered_table& t, unsigned words) {
  unsigned n = 0;
  for (unsigned i = 4; i < words; ++i)
    if (t.table[i] != nullptr) ++n;
  return n;
}

unsigned table_words(unsigned number) {
  switch (number) {
    case tables::QIS: return tables::QIS_WORDS;
    case tables::WHERE: return tables::WHERE_WORDS;
    case tables::ITEM_STORE: return tables::ITEM_STORE_WORDS;
    case tables::RECORDS: return tables::RECORDS_WORDS;
    // A table number not listed here is taken as four leading words and one entry, so it is shown
    // as 0 or 1 of 1 filled.
    default: return 5;
  }
}

void show_tables(platform::host& h) {
  auto tables = h.tables();
  if (tables.empty()) std::printf("  (no routine tables registered)\n");
  for (auto& t : tables) {
    unsigned number = tables::table_of(t.id);
    unsigned words = table_words(number);
    std::printf("  table %3u  id 0x%05X  %2u of %2u entries filled\n", number, t.id, filled_entries(t, words),
                words - 4);
  }
}

int run_modules(platform::host& h, const std::string& dir) {
  int failures = 0;
  for (const char* name : module_names) {
    std::string path = dir + "/" + name + ".so";
    platform::loaded_module* m = nullptr;
    status_t s = h.load(path, &m);
    if (st_failed(s) || m == nullptr) {
      std::printf("%-8s  load failed: status 0x%08X (%s)\n", name, s, path.c_str());
      ++failures;
      // A failed module does not end the run: the others are still loaded and shown, and the count
      // turns the exit code into 1.
      continue;
    }
    const image_information* info = m->image;
    std::printf("%-8s  release %s  build %s  built %s  level %s  magic 0x%08X  entry answered 0x%08X\n",
                m->name.c_str(), text_field(info->release, sizeof info->release).c_str(),
                text_field(info->build_id, sizeof info->build_id).c_str(),
                text_field(info->build_date, sizeof info->build_date).c_str(),
                text_field(info->level, sizeof info->level).c_str(), info->record_magic, m->start_status);
  }
  std::printf("\nregistered routine tables:\n");
  show_tables(h);
  // Terminates the last loaded module first. The iterator and the entry's name are used after the
  // call, so the loop depends on unload leaving the list's entries in place.
  for (auto it = h.modules().rbegin(); it != h.modules().rend(); ++it) {
    status_t s = h.unload(it->get());
    if (st_failed(s)) {
      std::printf("%s: termination failed: status 0x%08X\n", (*it)->name.c_str(), s);
      ++failures;
    }
  }
  std::printf("\nafter termination:\n");
  show_tables(h);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = KIV_MODULE_DIR;
  std::string registry;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--modules") {
      if (i + 1 >= argc) {
        usage(stderr);
        return 2;
      }
      // Takes the next word whatever it looks like. When the option is repeated, the last
      // directory counts.
      dir = argv[++i];
      continue;
    }
    if (a == "--registry") {
      if (i + 1 >= argc) {
        usage(stderr);
        return 2;
      }
      registry = argv[++i];
      continue;
    }
    // Words main does not know, options included, are passed on for the command to judge, which is
    // how --dest reaches build. The options tested above are taken wherever they stand on the
    // line, even after the command's name.
    args.push_back(a);
  }
  if (args.empty()) {
    usage(stderr);
    return 2;
  }
  platform::host h;
  // Log messages go to the error stream, which keeps them apart from the listing a command writes
  // to standard output.
  h.area<platform::log_state>().echo = stderr;
  if (!registry.empty()) {
    // A regular file of bounded size: a FIFO or a device must not hang the
    // start, and a directory is no registry.
    constexpr std::size_t REGISTRY_MAX_BYTES = 16u << 20;
    std::string text;
    platform::file_refusal why = platform::read_regular_file(registry, REGISTRY_MAX_BYTES, text);
    if (why != platform::file_refusal::none) {
      std::fprintf(stderr, "kivhost: cannot load the registry from %s: it %s\n", registry.c_str(),
                   platform::refusal_text(why));
      return 2;
    }
    if (!platform::load_registry(h, text)) {
      std::fprintf(stderr, "kivhost: cannot load the registry from %s\n", registry.c_str());
      return 2;
    }
  }
  if (args[0] == "modules") return run_modules(h, dir);
  for (auto& c : platform::commands()) {
    if (c.name != args[0]) continue;
    platform::command_context context{h, dir, std::vector<std::string>(args.begin() + 1, args.end())};
    return c.run(context);
  }
  std::fprintf(stderr, "kivhost: unknown command '%s'\n\n", args[0].c_str());
  usage(stderr);
  return 2;
}
