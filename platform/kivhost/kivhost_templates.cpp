// kivhost templates FILE
//
// Makes the template store FILE (DIR/NAME.kivstore) anew and saves into it,
// through the session's template path manager as the host saves templates,
// the templates kivhost print restores (its table template) and the graph
// templates kivhost graph restores by name.
// examples/make-templates.sh remakes the shipped examples/templates.kivstore
// with it.
#include "platform/kivhost/kivhost_templates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/status.h"
#include "platform/storage/block_io.h"
#include "platform/objects/collections.h"
#include "platform/objects/graph_templates.h"
#include "platform/kivhost/kivhost.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "runtime/session.h"

namespace platform {

namespace {

// The library the store's directory is assigned to (kivhost store uses 1).
constexpr std::uint32_t TEMPLATE_LIBRARY_ID = 40;
constexpr unsigned ENTRY_QISTINI = 12;
constexpr unsigned ENTRY_QISGSM = 27;
constexpr std::int32_t ACCESS_UPDATE = 8;

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// The templates kivhost print uses, by name: each made as print wants it.
struct shipped_template {
  const char* name;
  const char* cls;
};
const shipped_template shipped[] = {{PRINT_TABLE_TEMPLATE, "table"}};

int fail(host& h, const std::string& what, status_t st) {
  std::fprintf(stderr, "kivhost: templates: %s: status 0x%08X  %s\n", what.c_str(), st, prepared_status_text(h, st).c_str());
  return 1;
}

int run(command_context& c) {
  if (c.args.size() != 1) {
    std::fprintf(stderr, "usage: kivhost templates FILE.kivstore\n");
    return 2;
  }
  const std::string& file = c.args[0];
  template_store_file store;
  if (!open_template_store_file(c.h, file, store)) {
    std::fprintf(stderr, "kivhost: templates: the file's name must be 1 to 32 letters, digits or underscores before .kivstore\n");
    return 2;
  }
  if (!load_modules(c, {"kivqis", "kivpages"})) return 1;
  install_collections(c.h);
  install_statement_class(c.h);
  qis::session_control_block* session = qis_session(c.h);
  if (session == nullptr || session->template_path_manager == nullptr) {
    std::fprintf(stderr, "kivhost: the output module has no session\n");
    return 1;
  }
  void* paths = session->template_path_manager;
  // The store is made anew in the file the library maps the member to (the
  // name lower-cased, with the .kivstore suffix), which need not be the word
  // given: only that file is replaced, and only when it is a regular file.
  std::string directory, base;
  store_member(file, directory, base);
  for (char& ch : base) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string path = directory + "/" + base + ".kivstore";
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) {
      std::fprintf(stderr, "kivhost: templates: %s is not a regular file; nothing was written\n", path.c_str());
      return 1;
    }
    if (std::remove(path.c_str()) != 0) {
      std::fprintf(stderr, "kivhost: templates: %s cannot be replaced: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  argument_item create[2] = {text_item(0, store.libref), text_item(0, store.member)};
  send_method(paths, OM_NEW_TEMPLATE, 2, create);
  void* strings = task_string_manager(c.h);
  for (const shipped_template& t : shipped) {
    const std::string cls = t.cls;
    argument_item make[4] = {text_item(KEY_FAMILY, "template"), text_item(KEY_CLASS, cls),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                             make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, strings)};
    status_t st = send_method(session->root, OM_NEW_INSTANCE, 4, make);
    if (st_failed(st)) return fail(c.h, std::string("make ") + t.cls, st);
    void* object = make[2].address;
    const std::string name = t.name;
    argument_item save[7] = {text_item(0, name),
                             make_address_item(0, ITEM_OBJECT, object),
                             make_address_item(0, ITEM_OBJECT, strings),
                             make_int_item(0, 0),
                             text_item(KEY_LIBREF, store.libref),
                             text_item(KEY_MEMBER, store.member),
                             make_int_item(KEY_ACCESS, ACCESS_UPDATE)};
    st = send_method(paths, OM_PERSIST, 7, save);
    send_method(object, OM_DELETE, 0, nullptr);
    if (st_failed(st)) return fail(c.h, "save " + name, st);
    std::printf("saved %s (%s) in %s\n", t.name, t.cls, path.c_str());
  }
  // The graph templates of kivhost graph (platform/objects/graph_templates.cpp).
  install_graph_templates(c.h);
  for (const graph_template_definition& d : shipped_graph_templates()) {
    void* object = make_graph_template(c.h, d);
    if (object == nullptr) return fail(c.h, "make " + d.name, ST_NO_MEMORY);
    argument_item save[7] = {text_item(0, d.name),
                             make_address_item(0, ITEM_OBJECT, object),
                             make_address_item(0, ITEM_OBJECT, strings),
                             make_int_item(0, 0),
                             text_item(KEY_LIBREF, store.libref),
                             text_item(KEY_MEMBER, store.member),
                             make_int_item(KEY_ACCESS, ACCESS_UPDATE)};
    status_t st = send_method(paths, OM_PERSIST, 7, save);
    send_method(object, OM_DELETE, 0, nullptr);
    if (st_failed(st)) return fail(c.h, "save " + d.name, st);
    std::printf("saved %s (statgraph) in %s\n", d.name.c_str(), path.c_str());
  }
  return 0;
}

command templates_command("templates",
                          "  templates FILE.kivstore\n"
                          "                 make the template store kivhost print restores its templates from",
                          run);

}  // namespace

std::string default_template_store() {
  const std::string name = "templates.kivstore";
#ifdef KIV_EXAMPLES_DIR
  const std::string shipped = std::string(KIV_EXAMPLES_DIR) + "/" + name;
  if (readable(shipped)) return shipped;
#endif
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir.resize(dir.rfind('/'));
    // build/PRESET/bin/kivhost: the sources are three levels up.
    const std::string candidate = dir + "/../../../examples/" + name;
    if (readable(candidate)) return candidate;
  }
  return "examples/" + name;
}

bool open_template_store_file(host& h, const std::string& file, template_store_file& out) {
  std::string directory;
  if (!store_member(file, directory, out.member)) return false;
  assign_library(h, TEMPLATE_LIBRARY_ID, out.libref, directory);
  return true;
}

qis::session_control_block* qis_session(host& h) {
  auto* qistini = qis_routine<qis::session_control_block*(void*)>(h, ENTRY_QISTINI);
  return qistini != nullptr ? qistini(nullptr) : nullptr;
}

void* task_string_manager(host& h) {
  auto* qisgsm = qis_routine<void*()>(h, ENTRY_QISGSM);
  return qisgsm != nullptr ? qisgsm() : nullptr;
}

}  // namespace platform
