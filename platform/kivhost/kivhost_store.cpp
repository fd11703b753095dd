// kivhost store: item stores through the host's item-store table 374,
// forwarded to kivpages, called exactly as a host calls it. FILE is
// DIR/NAME.kivstore; paths inside the store use "/" as their separator.
//   store FILE create [--page-size N]   make a new, empty store
//   store FILE ls [PATH] [-r]           list a directory (recursively with -r)
//   store FILE put PATH [SOURCE|-] [--replace]
//                                       store a file's bytes (standard input: -);
//                                       a directory at PATH only with --replace
//   store FILE get PATH                 write an item's bytes to standard output
//   store FILE mkdir PATH               make a directory (and its parents)
//   store FILE ln PATH TARGET           make a link to TARGET
//   store FILE cp SOURCE TARGET         copy an entry (a directory with all below)
//   store FILE mv SOURCE TARGET         move or rename an entry
//   store FILE rm PATH [-r]             delete an entry (a directory needs -r)
//   store FILE info [PATH]              describe an entry
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/item_store_records.h"
#include "host/block_records.h"
#include "host/item_store_services.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/storage/block_io.h"
#include "platform/host.h"
#include "platform/kivhost/kivhost.h"
#include "platform/messages.h"
#include "platform/services/regular_files.h"

namespace platform {

namespace {

constexpr std::uint32_t LIBRARY = 1;
constexpr std::uint32_t KIND_ROOT = 1, KIND_DIRECTORY = 4, KIND_ITEM = 16, KIND_LINK = 64;
constexpr std::uint32_t READ = 0x1, WRITE = 0x2, UPDATE = 0x8;
constexpr status_t END = 0x1F8AF;
const std::uint8_t separator_options[5] = {0, 0, 0, 0, '/'};

// kivhost holds no module's anchor of the host control block: it reaches
// table 374 through its own host object.
host* current_host = nullptr;

// Calls a routine of table 374. The substitution values prepared before are
// dropped first, so that a failure is reported with its own values only.
template <typename Slot, typename... A>
status_t call(A... args) {
  {
    auto& m = current_host->area<message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    m.substitutions.clear();
  }
  routine const* t = current_host->gcb().vector_tables[Slot::table];
  auto f = t == nullptr ? nullptr : reinterpret_cast<typename Slot::type*>(t[Slot::index]);
  return f == nullptr ? ST_NO_ROUTINE : f(args...);
}

struct store_session {
  host& h;
  std::string member;
  std::string file;  // FILE as the command line gave it
  void* root = nullptr;
  bool deferred = false;  // the force flag is cleared until force()

  int fail(const std::string& what, status_t st) {
    std::string text = prepared_status_text(h, st);
    std::fprintf(stderr, "kivhost: store %s: status 0x%08X%s%s\n", what.c_str(), st, text.empty() ? "" : ": ",
                 text.c_str());
    return 1;
  }

  // Opens the store and its root; *opened tells whether the store's file
  // was opened (even when its root then failed).
  status_t open(std::uint32_t mode, std::uint32_t page_size = 0, bool* opened = nullptr) {
    ::host::store_open_request r{};
    r.library_reference[0] = LIBRARY;
    r.name_length = static_cast<std::int16_t>(member.size());
    std::memcpy(r.member_name, member.data(), member.size());
    r.separator_options = separator_options;
    r.mode = mode;
    r.page_size = page_size;
    void* os = nullptr;
    status_t st = call<::host::xysopis_slot>(&r, &os);
    if (st_failed(st)) return st;
    if (opened != nullptr) *opened = true;
    st = call<::host::xysopen_slot>(os, &root, nullptr, 0, nullptr, KIND_ROOT, mode == ::host::STORE_INPUT ? READ : UPDATE,
                         nullptr);
    return st;
  }
  // Bulk work: a command that writes runs as the store's sole opening with
  // the force flag cleared, so that its pages reach the file in long runs
  // with one sync at the end rather than one sync per page. The rollback
  // journal keeps a killed command all or nothing either way; what a power
  // loss may take is the command in flight, which has not answered yet.
  // Refused (another opening shares the store) it keeps forcing each page.
  void defer_forcing() {
    std::uint32_t off = 0;
    deferred = !st_failed(call<::host::xysstat_slot>(root, 2, &off));
  }
  // Sets the force flag again, which forces every page written: the
  // command's work is on the disk before it answers success.
  status_t force() {
    if (!deferred) return ST_OK;
    deferred = false;
    std::uint32_t on = 1;
    return call<::host::xysstat_slot>(root, 2, &on);
  }
  status_t close() {
    if (root == nullptr) return ST_OK;
    status_t st = call<::host::xysclos_slot>(root, 0);
    root = nullptr;
    return st;
  }
};

std::int32_t len(const std::string& s) { return static_cast<std::int32_t>(s.size()); }

std::string date_text(double v) {
  if (v == 0) return "-";
  std::time_t t = static_cast<std::time_t>(v - 315619200.0);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

const char* kind_text(std::uint32_t kind) {
  switch (kind & 0x7f) {
    case KIND_DIRECTORY: return "dir ";
    case KIND_ITEM: return "item";
    case KIND_LINK: return "link";
    case KIND_ROOT: case 5: return "root";  // the kind the store was made with
    default: return "?   ";
  }
}

int list(store_session& s, const std::string& path, bool recursive) {
  void* d = nullptr;
  status_t st = call<::host::xysopen_slot>(s.root, &d, path.data(), len(path), nullptr, KIND_DIRECTORY, READ, nullptr);
  if (st_failed(st)) return s.fail("ls " + path, st);
  std::uint8_t record[548];
  std::vector<std::string> below;
  while ((st = call<::host::xysread_slot>(d, "D", record)) == ST_OK) {
    std::uint32_t kind = static_cast<std::uint32_t>(record[0] | record[1] << 8);
    std::string name(reinterpret_cast<char*>(record + 36), static_cast<std::size_t>(record[2] | record[3] << 8));
    std::string extension(reinterpret_cast<char*>(record + 292), static_cast<std::size_t>(record[4] | record[5] << 8));
    std::uint32_t generation, length;
    double created, modified;
    std::memcpy(&generation, record + 8, 4);
    std::memcpy(&length, record + 12, 4);
    std::memcpy(&created, record + 16, 8);
    std::memcpy(&modified, record + 24, 8);
    std::string full = path.empty() ? name : path + "/" + name;
    ::host::item_information_record info{};
    std::string label, target;
    if (call<::host::xysinfo_slot>(d, &info, name.data(), len(name), 0, 0, 0x20 | 0x10 | 0x2) == ST_OK) {
      if (info.label != nullptr) label.assign(info.label, info.label_length);
      if (info.link != nullptr) target.assign(info.link, info.link_length);
    }
    std::printf("%s %-24s %4u %10u  %s  %s  %s%s%s%s\n", kind_text(kind), full.c_str(), generation, length,
                date_text(created).c_str(), date_text(modified).c_str(), extension.empty() ? "-" : extension.c_str(),
                label.empty() ? "" : "  \"", label.c_str(), label.empty() ? "" : "\"");
    if (!target.empty()) std::printf("     -> %s\n", target.c_str());
    if (recursive && (kind & 0x7f) == KIND_DIRECTORY) below.push_back(full);
  }
  call<::host::xysclos_slot>(d, 0);
  if (st != END) return s.fail("ls " + path, st);
  for (const std::string& p : below)
    if (list(s, p, true) != 0) return 1;
  return 0;
}

// The subcommands' usage on standard error; exit code 2.
int usage() {
  std::fprintf(stderr,
               "usage: kivhost store FILE create [--page-size N] | ls [PATH] [-r] | put PATH [SOURCE|-] [--replace] |\n"
               "       get PATH | mkdir PATH | ln PATH TARGET | cp SOURCE TARGET | mv SOURCE TARGET |\n"
               "       rm PATH [-r] | info [PATH]\n");
  return 2;
}

using words = std::vector<std::string>;

// One subcommand of kivhost store: the words after its name that it takes,
// and what it does on the opened store (an exit code; the store is closed
// after it).
struct store_subcommand {
  const char* name;
  bool creates;  // makes the store: runs before the store exists, and opens it itself
  bool reading;  // opens the store for input (otherwise for update)
  bool (*fits)(const words& a);
  int (*run)(store_session& s, const words& a);
};

// A page size as the command line gives it: decimal digits of a value that
// fits 32 bits (0: the library's standard size).
bool page_size_of(const std::string& text, std::uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (v > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// create [--page-size N]: makes the store anew (the page size rounded up to
// the library's block, and at least the smallest page that holds the store's
// root; 0 or none: the library's standard size). A create that fails leaves
// no file: once the store's file is open the opening holds it exclusively,
// so removing it takes nothing from anyone; before that, only a file this
// create made is removed.
int create_store(store_session& s, const words& a) {
  std::uint32_t page_size = 0;
  if (a.size() == 2 && !page_size_of(a[1], page_size)) {
    std::fprintf(stderr,
                 "kivhost: store create: the page size must be a whole number from 0 to 4294967295 (0: the "
                 "library's standard size), not \"%s\"\n",
                 a[1].c_str());
    return 2;
  }
  const std::string path = member_path(s.h, LIBRARY, s.member);
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  bool opened = false;
  status_t st = s.open(::host::STORE_OUTPUT, page_size, &opened);
  if (!st_failed(st)) {
    st = s.close();
    if (!st_failed(st)) return 0;
  }
  int code = s.fail("create", st);
  // A file another process holds is that process's (it may have made it
  // between our look and our open): never remove it.
  const bool ours = opened || (!existed && st != ::host::ST_FILE_IN_USE);
  struct stat after {};
  if (ours && ::lstat(path.c_str(), &after) == 0 && S_ISREG(after.st_mode)) ::unlink(path.c_str());
  return code;
}

// ls [PATH] [-r]: lists a directory (the root when no path), with -r the
// directories below too.
int list_directory(store_session& s, const words& a) {
  bool recursive = false;
  std::string path;
  for (const std::string& w : a) {
    if (w == "-r") recursive = true;
    else path = w;
  }
  return list(s, path, recursive);
}

// Items move between files and stores a chunk at a time, so an item of any
// size needs bounded memory.
constexpr std::size_t CHUNK_BYTES = 1 << 20;

// put PATH [SOURCE|-] [--replace]: stores a file's bytes (standard input
// with - or no source) as an item. A directory at PATH is replaced only when
// asked, as rm -r must be asked: the put would take all its entries.
int put_item(store_session& s, const words& asked) {
  words a = asked;
  const bool replace = !a.empty() && a.back() == "--replace";
  if (replace) a.pop_back();
  ::host::item_information_record info{};
  if (!replace && !st_failed(call<::host::xysinfo_slot>(s.root, &info, a[0].data(), len(a[0]), 0, 0, 0x2 | 0x80)) &&
      (info.kind & 0x7f) == KIND_DIRECTORY) {
    std::fprintf(stderr, "kivhost: store put: %s is a directory (use --replace to replace it and its entries)\n",
                 a[0].c_str());
    return 1;
  }
  std::FILE* in = stdin;
  if (a.size() > 1 && a[1] != "-") {
    // Only a regular file: a FIFO would hang the open, a device such as
    // /dev/zero the read.
    file_refusal why = file_refusal::none;
    const int fd = open_regular_file(a[1], why);
    in = fd < 0 ? nullptr : ::fdopen(fd, "rb");
    if (in == nullptr) {
      if (fd >= 0) ::close(fd);
      std::fprintf(stderr, "kivhost: store put: cannot read %s: it %s\n", a[1].c_str(),
                   refusal_text(fd < 0 ? why : file_refusal::unreadable));
      return 1;
    }
  }
  void* t = nullptr;
  status_t st = call<::host::xysopen_slot>(s.root, &t, a[0].data(), len(a[0]), nullptr, KIND_ITEM, WRITE, nullptr);
  std::vector<char> chunk(CHUNK_BYTES);
  bool unread = false;
  while (!st_failed(st)) {
    std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
    if (n > 0) st = call<::host::xyswrit_slot>(t, "*S", static_cast<std::int32_t>(n), chunk.data());
    if (n < chunk.size()) {
      unread = std::ferror(in) != 0;
      break;
    }
  }
  if (in != stdin) std::fclose(in);
  if (t == nullptr) return s.fail("put " + a[0], st);
  status_t closed = call<::host::xysclos_slot>(t, 0);
  if (st_failed(st) || st_failed(closed)) return s.fail("put " + a[0], st_failed(st) ? st : closed);
  if (unread) {
    std::fprintf(stderr, "kivhost: store put: cannot read %s to its end; %s holds the bytes read before\n",
                 a.size() > 1 ? a[1].c_str() : "standard input", a[0].c_str());
    return 1;
  }
  return 0;
}

// get PATH: writes an item's bytes to standard output.
int get_item(store_session& s, const words& a) {
  void* t = nullptr;
  // A link gives its target's bytes.
  status_t st = call<::host::xysopen_slot>(s.root, &t, a[0].data(), len(a[0]), nullptr, KIND_ITEM, READ | 0x800000,
                                           nullptr);
  if (st_failed(st)) return s.fail("get " + a[0], st);
  ::host::item_information_record info{};
  st = call<::host::xysinfo_slot>(t, &info, nullptr, 0, 0, 0, 0x80);
  std::vector<char> chunk(CHUNK_BYTES);
  for (std::uint32_t left = info.length; !st_failed(st) && left > 0;) {
    std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(chunk.size()));
    st = call<::host::xysread_slot>(t, "*S", static_cast<std::int32_t>(n), chunk.data());
    if (!st_failed(st)) std::fwrite(chunk.data(), 1, n, stdout);
    left -= n;
  }
  call<::host::xysclos_slot>(t, 0);
  return st_failed(st) ? s.fail("get " + a[0], st) : 0;
}

// mkdir PATH: makes a directory and any parents missing.
int make_directory(store_session& s, const words& a) {
  void* t = nullptr;
  status_t st = call<::host::xysopen_slot>(s.root, &t, a[0].data(), len(a[0]), nullptr, KIND_DIRECTORY, UPDATE, nullptr);
  if (st_failed(st)) return s.fail("mkdir " + a[0], st);
  return st_failed(st = call<::host::xysclos_slot>(t, 0)) ? s.fail("mkdir " + a[0], st) : 0;
}

// ln PATH TARGET: makes a link whose text is TARGET.
int make_link(store_session& s, const words& a) {
  void* t = nullptr;
  status_t st = call<::host::xysopen_slot>(s.root, &t, a[0].data(), len(a[0]), nullptr, KIND_LINK, WRITE, nullptr);
  if (st_failed(st)) return s.fail("ln " + a[0], st);
  st = call<::host::xyswrit_slot>(t, "*S", len(a[1]), a[1].data());
  status_t closed = call<::host::xysclos_slot>(t, 0);
  if (st_failed(st) || st_failed(closed)) return s.fail("ln " + a[0], st_failed(st) ? st : closed);
  return 0;
}

// cp SOURCE TARGET: copies an entry (a directory with all below it).
int copy_entry(store_session& s, const words& a) {
  std::int32_t number = 0;
  status_t st = call<::host::xyscopy_slot>(s.root, a[0].data(), len(a[0]), 0, s.root, a[1].data(), len(a[1]), &number, 0);
  if (st_failed(st)) return s.fail("cp " + a[0], st);
  return 0;
}

// mv SOURCE TARGET: moves or renames an entry.
int move_entry(store_session& s, const words& a) {
  std::int32_t number = 0;
  status_t st = call<::host::xysmove_slot>(s.root, a[0].data(), len(a[0]), 0, s.root, a[1].data(), len(a[1]), &number, 0);
  if (st_failed(st)) return s.fail("mv " + a[0], st);
  return 0;
}

// rm PATH [-r]: deletes an entry; a directory with entries needs -r.
int delete_entry(store_session& s, const words& a) {
  ::host::item_information_record info{};
  status_t st = call<::host::xysinfo_slot>(s.root, &info, a[0].data(), len(a[0]), 0, 0, 0x2 | 0x80);
  if (st_failed(st)) return s.fail("rm " + a[0], st);
  if ((info.kind & 0x7f) == KIND_DIRECTORY && info.length > 0 && a.size() == 1) {
    std::fprintf(stderr, "kivhost: store rm: %s is a directory with entries (use -r)\n", a[0].c_str());
    return 1;
  }
  st = call<::host::xysdel_slot>(s.root, a[0].data(), len(a[0]), nullptr, 0);
  if (st_failed(st)) return s.fail("rm " + a[0], st);
  return 0;
}

// info [PATH]: describes an entry (the root when no path).
int describe_entry(store_session& s, const words& a) {
  std::string path = a.empty() ? "" : a[0];
  ::host::item_information_record r{};
  status_t st = call<::host::xysinfo_slot>(s.root, &r, path.data(), len(path), 0, 0, 0x1);
  if (st_failed(st)) return s.fail("info " + path, st);
  std::printf("kind      %s\n", kind_text(r.kind));
  std::printf("path      %s\n", r.path_length == 0 ? "/" : std::string(r.path, r.path_length).c_str());
  std::printf("length    %u\n", r.length);
  std::printf("stored    %u\n", r.stored_length);
  std::printf("created   %s\n", date_text(r.created).c_str());
  std::printf("modified  %s\n", date_text(r.modified).c_str());
  if (r.extension != nullptr) std::printf("extension %s\n", std::string(r.extension, r.extension_length).c_str());
  if (r.label != nullptr) std::printf("label     %s\n", std::string(r.label, r.label_length).c_str());
  if (r.link != nullptr) std::printf("link      %s\n", std::string(r.link, r.link_length).c_str());
  std::printf("store     %s (member %.*s)\n", s.file.c_str(), r.member_name_length, r.member_name);
  return 0;
}

// The subcommands, by name.
const store_subcommand subcommands[] = {
    {"create", true, false, [](const words& a) { return a.empty() || (a.size() == 2 && a[0] == "--page-size"); },
     create_store},
    {"ls", false, true, [](const words&) { return true; }, list_directory},
    {"put", false, false,
     [](const words& a) {
       const std::size_t n = !a.empty() && a.back() == "--replace" ? a.size() - 1 : a.size();
       return n == 1 || n == 2;
     },
     put_item},
    {"get", false, true, [](const words& a) { return a.size() == 1; }, get_item},
    {"mkdir", false, false, [](const words& a) { return a.size() == 1; }, make_directory},
    {"ln", false, false, [](const words& a) { return a.size() == 2; }, make_link},
    {"cp", false, false, [](const words& a) { return a.size() == 2; }, copy_entry},
    {"mv", false, false, [](const words& a) { return a.size() == 2; }, move_entry},
    {"rm", false, false, [](const words& a) { return a.size() == 1 || (a.size() == 2 && a[1] == "-r"); }, delete_entry},
    {"info", false, true, [](const words& a) { return a.size() <= 1; }, describe_entry},
};

// The subcommand named op, or nullptr.
const store_subcommand* find_subcommand(const std::string& op) {
  for (const store_subcommand& sub : subcommands)
    if (op == sub.name) return &sub;
  return nullptr;
}

// Splits FILE into its directory and its member name (without .kivstore);
// false when the name is not 1 to 32 letters, digits or underscores.
}  // namespace

bool store_member(const std::string& file, std::string& directory, std::string& base) {
  directory = ".";
  base = file;
  std::size_t slash = file.rfind('/');
  if (slash != std::string::npos) {
    directory = slash == 0 ? "/" : file.substr(0, slash);
    base = file.substr(slash + 1);
  }
  const std::string suffix = ".kivstore";
  if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  bool name_ok = !base.empty() && base.size() <= 32;
  for (char ch : base) name_ok = name_ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
  return name_ok;
}

namespace {

// Asks whether the store's member exists; answers 0, or the exit code of a
// failure to ask.
int probe_store(store_session& s, bool* exists) {
  ::host::store_open_request probe{};
  probe.library_reference[0] = LIBRARY;
  probe.name_length = static_cast<std::int16_t>(s.member.size());
  std::memcpy(probe.member_name, s.member.data(), s.member.size());
  std::uint32_t attributes = 0;
  status_t st = call<::host::xysattr_slot>(&probe, 1, &attributes);
  if (st == ::host::ST_LIBRARY_ABSENT) {
    std::fprintf(stderr, "kivhost: store: %s does not exist: its directory does not exist\n", s.file.c_str());
    return 1;
  }
  if (st_failed(st)) return s.fail("open", st);
  *exists = (attributes & 1) != 0;
  return 0;
}

// With KIVHOST_IO_COUNTS set, what the command cost the block service is
// written to standard error as it ends: calls writing pages, pages written,
// syncs of files and of rollback journals.
void report_io(host& h) {
  if (std::getenv("KIVHOST_IO_COUNTS") == nullptr) return;
  const block_io_counts n = io_counts(h);
  std::fprintf(stderr, "io: %" PRIu64 " write calls, %" PRIu64 " pages written, %" PRIu64 " file syncs, %" PRIu64
               " journal syncs\n", n.write_calls, n.pages_written, n.file_syncs, n.journal_syncs);
}

// kivhost store FILE OP ...: the store is made by create; any other word
// needs the store, opens it (for input when the subcommand only reads) and
// closes it after the subcommand, or after the usage when the words do not
// fit a subcommand.
int run(command_context& c) {
  std::vector<std::string> a = c.args;
  if (a.size() < 2) return usage();
  std::string file = a[0], op = a[1];
  a.erase(a.begin(), a.begin() + 2);
  std::string directory, base;
  if (!store_member(file, directory, base)) {
    std::fprintf(stderr,
                 "kivhost: store: the file's name must be 1 to 32 letters, digits or underscores before .kivstore\n");
    return 2;
  }
  if (!load_modules(c, {"kivpages"})) return 1;
  current_host = &c.h;
  assign_library(c.h, LIBRARY, "STORE", directory);
  store_session s{c.h, base, file};
  auto finish = [&](int code) {
    status_t st = s.close();
    if (code == 0 && st_failed(st)) return s.fail("close", st);
    return code;
  };
  const store_subcommand* sub = find_subcommand(op);
  if (sub != nullptr && sub->creates) {
    if (!sub->fits(a)) return usage();
    return finish(sub->run(s, a));
  }
  bool exists = false;
  int code = probe_store(s, &exists);
  if (code != 0) return code;
  if (!exists) {
    std::fprintf(stderr, "kivhost: store: %s does not exist (make it with: kivhost store %s create)\n", file.c_str(),
                 file.c_str());
    return 1;
  }
  const bool reading = sub != nullptr && sub->reading;
  status_t st = s.open(reading ? ::host::STORE_INPUT : ::host::STORE_UPDATE);
  if (st_failed(st)) return finish(s.fail("open " + file, st));
  if (sub != nullptr && sub->fits(a)) {
    if (!reading) s.defer_forcing();
    code = sub->run(s, a);
    st = s.force();
    if (code == 0 && st_failed(st)) code = s.fail("force", st);
    code = finish(code);
    report_io(c.h);
    return code;
  }
  finish(0);
  return usage();
}

command store_command("store",
                      "  store FILE create|ls|put|get|mkdir|ln|cp|mv|rm|info ...\n"
                      "                 item stores through the host's item-store table (see kivhost store)",
                      run);

}  // namespace

}  // namespace platform
