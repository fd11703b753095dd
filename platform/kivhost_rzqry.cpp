// kivhost rzqry: the WHERE language as a kernel extension, loaded into a
// stand-in kernel the way a kernel program loads it (the library by name,
// then only its entry; everything else through the records it answers).
#include <cstdio>
#include <string>

#include "platform/kivhost.h"
#include "platform/rz_kernel.h"
#include "where/rzqry/instance.h"

namespace platform {

namespace {

using rzqry_entry = RZQRYExtension*(rz_kernel*, rz_journal*);

// The extension of one kivhost run and the journal its lines go to.
struct loaded_extension {
  kernel k;
  kernel_journal journal;
  RZQRYExtension* extension = nullptr;

  explicit loaded_extension(const std::string& module_dir) {
    auto* entry = reinterpret_cast<rzqry_entry*>(k.load_library(module_dir + "/rzqry.so", "rzqry"));
    if (entry != nullptr) extension = entry(&k, &journal);
  }
  ~loaded_extension() {
    if (extension != nullptr) extension->real_destroy(extension);
  }
  void print_journal() {
    for (const journal_line& l : journal.lines()) std::printf("%s\n", l.text.c_str());
    journal.clear();
  }
};

int run_dump(command_context& c) {
  if (c.args.size() != 2) {
    std::fprintf(stderr, "usage: kivhost rzqry dump 'TEXT'\n");
    return 2;
  }
  loaded_extension x(c.module_dir);
  if (x.extension == nullptr) {
    x.print_journal();
    std::fprintf(stderr, "kivhost: the rzqry extension did not load\n");
    return 1;
  }
  rzqry_options options{0, nullptr};
  RZQRYInstance* in = x.extension->create(x.extension, &options, &x.journal, "kivhost");
  if (in == nullptr) {
    std::fprintf(stderr, "kivhost: no rzqry instance\n");
    return 1;
  }
  const std::u32string text = from_utf8(c.args[1]);
  status_t st = in->parse(in, text.data(), static_cast<std::int32_t>(text.size()), &x.journal);
  x.print_journal();
  if (st == 0) {
    in->print(in, &x.journal);
    x.print_journal();
  }
  std::printf(st == 0 ? "status 0\n" : "status 0x%08X\n", static_cast<unsigned>(st));
  in->destroy(in);
  return st == 0 ? 0 : 1;
}

command rzqry_command("rzqry",
                      "  rzqry dump 'TEXT'\n"
                      "                 parse a WHERE clause with the rzqry kernel extension and\n"
                      "                 print its tree dump, with the parse status",
                      [](command_context& c) {
                        if (!c.args.empty() && c.args[0] == "dump") return run_dump(c);
                        std::fprintf(stderr, "usage: kivhost rzqry dump ...\n");
                        return 2;
                      });

}  // namespace

}  // namespace platform
