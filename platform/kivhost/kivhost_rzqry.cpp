// kivhost rzqry: the WHERE language as a kernel extension, loaded into a
// stand-in kernel the way a kernel program loads it (the library by name,
// then only its entry; everything else through the records it answers).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/services/data_sets.h"
#include "platform/kivhost/kivhost.h"
#include "platform/rz_kernel/rz_kernel.h"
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
  // An instance with no options, or null (reported).
  RZQRYInstance* instance() {
    if (extension == nullptr) {
      print_journal();
      std::fprintf(stderr, "kivhost: the rzqry extension did not load\n");
      return nullptr;
    }
    rzqry_options options{0, nullptr};
    RZQRYInstance* in = extension->create(extension, &options, &journal, "kivhost");
    if (in == nullptr) std::fprintf(stderr, "kivhost: no rzqry instance\n");
    return in;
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
  RZQRYInstance* in = x.instance();
  if (in == nullptr) return 1;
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

// The observations of a data set as records of the extension: numbers as
// stored, texts decoded from UTF-8 as the clause is (so a non-ASCII
// character of a record matches the same one in a literal) into 4-byte
// characters, one place per stored byte, blank after the text; every
// record at a multiple of 8 bytes. Records are made a block of
// observations at a time, so a data set of any size takes bounded memory.
struct wide_rows {
  struct place {
    std::string name;  // upper case
    std::int32_t offset, length;
    bool text;
  };
  std::vector<place> places;
  std::size_t row_bytes = 0;

  explicit wide_rows(const data_set& ds) {
    std::int32_t at = 0;
    for (const data_set_variable& v : ds.variables()) {
      std::string upper = v.name;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const bool text = v.type != VARIABLE_NUMERIC;
      places.push_back({upper, at, text ? 4 * v.length : v.length, text});
      at += (places.back().length + 7) / 8 * 8;
    }
    row_bytes = static_cast<std::size_t>(at);
  }

  // Makes the records of n observations (as the data set decodes them,
  // back to back) in out, row_bytes each.
  void convert(const data_set& ds, const std::uint8_t* observations, std::size_t n, std::uint8_t* out) const {
    const std::size_t width = ds.observation_length();
    std::memset(out, 0, n * row_bytes);
    for (std::size_t o = 0; o < n; ++o) {
      const std::uint8_t* in = observations + o * width;
      std::uint8_t* r = out + o * row_bytes;
      for (std::size_t i = 0; i < places.size(); ++i) {
        const data_set_variable& v = ds.variables()[i];
        if (!places[i].text) {
          std::memcpy(r + places[i].offset, in + v.offset, static_cast<std::size_t>(v.length));
          continue;
        }
        const std::u32string chars =
            from_utf8(std::string(reinterpret_cast<const char*>(in + v.offset), static_cast<std::size_t>(v.length)));
        for (std::int32_t k = 0; k < v.length; ++k) {
          const char32_t c = static_cast<std::size_t>(k) < chars.size() ? chars[static_cast<std::size_t>(k)] : U' ';
          std::memcpy(r + places[i].offset + 4 * k, &c, sizeof c);
        }
      }
    }
  }

  static status_t bind(void* user, where_node* leaf, rz_journal*) {
    const auto* rows = static_cast<const wide_rows*>(user);
    const std::string name(leaf->name.name, static_cast<std::size_t>(leaf->name.name_length));
    for (std::size_t i = 0; i < rows->places.size(); ++i) {
      const place& p = rows->places[i];
      if (p.name != name) continue;
      // A leaf holds a text's length in bytes in 16 bits: beyond 8,191
      // characters it would turn negative and read as a number.
      if (p.text && p.length > MAX_TEXT_BYTES) {
        if (rows->too_long.empty()) rows->too_long = p.name;
        return DS_FIELD_TOO_LONG;
      }
      leaf->length_attribute = static_cast<std::int16_t>(p.text ? p.length : -p.length);
      leaf->name.value_length = static_cast<std::int16_t>(p.length);
      leaf->name.offset = p.offset;
      leaf->name.variable_number = static_cast<std::int32_t>(i) + 1;
      return 0;
    }
    return UNKNOWN_VARIABLE;
  }
  static constexpr status_t UNKNOWN_VARIABLE = 0x8001D022;
  static constexpr std::int32_t MAX_TEXT_BYTES = 32767 / 4 * 4;
  // The first text variable of the clause too long to bind, if any.
  mutable std::string too_long;
};

// Takes "--threads N" out of the arguments: N (1 when absent), 0 when bad.
int take_threads(command_context& c) {
  for (auto it = c.args.begin(); it != c.args.end(); ++it) {
    if (*it != "--threads") continue;
    if (it + 1 == c.args.end()) return 0;
    const int n = std::atoi((it + 1)->c_str());
    c.args.erase(it, it + 2);
    return n >= 1 && n <= 256 ? n : 0;
  }
  return 1;
}

// Compiles the clause once and evaluates the observations split over the
// threads (contiguous shares); prints the true ones in the data set's order.
int run_eval(command_context& c) {
  const int threads = take_threads(c);
  if (c.args.size() != 3 || threads == 0) {
    std::fprintf(stderr, "usage: kivhost rzqry eval 'TEXT' FILE [--threads N]\n");
    return 2;
  }
  std::unique_ptr<data_set> ds;
  status_t st = data_set::open(c.h, c.args[2], ds, data_set_rows::streamed);
  if (st != 0) {
    std::fprintf(stderr, "kivhost: %s: status 0x%08X\n", c.args[2].c_str(), static_cast<unsigned>(st));
    return 1;
  }
  loaded_extension x(c.module_dir);
  RZQRYInstance* in = x.instance();
  if (in == nullptr) return 1;
  const wide_rows rows(*ds);
  const std::u32string text = from_utf8(c.args[1]);
  st = in->parse(in, text.data(), static_cast<std::int32_t>(text.size()), &x.journal);
  const char* stage = "parse";
  if (st == 0) {
    stage = "resolve";
    st = in->resolve(in, &x.journal, &wide_rows::bind, const_cast<wide_rows*>(&rows));
  }
  if (st != 0) {
    for (const journal_line& l : x.journal.lines()) std::fprintf(stderr, "%s\n", l.text.c_str());
    if (!rows.too_long.empty())
      std::fprintf(stderr, "kivhost: variable %s is longer than %d characters, too long for rzqry\n",
                   rows.too_long.c_str(), wide_rows::MAX_TEXT_BYTES / 4);
    std::fprintf(stderr, "kivhost: %s: status 0x%08X\n", stage, static_cast<unsigned>(st));
    in->destroy(in);
    return 1;
  }
  // The threads take blocks of observations in turn (a multiple of the
  // data set's marks, so each block is found without parsing rows twice),
  // decode and evaluate them; only the answers (one byte each) are kept.
  const std::int32_t count = ds->observations();
  constexpr std::int32_t BLOCK = 4096;
  std::vector<std::int8_t> truth(static_cast<std::size_t>(count), 0);
  std::atomic<std::int32_t> next_block{0};
  std::mutex failure_lock;
  std::int32_t failed_at = count, failure = 0;  // the first failing observation and its answer
  auto fail_at = [&](std::int32_t o, std::int32_t answer) {
    std::lock_guard<std::mutex> g(failure_lock);
    if (o < failed_at) {
      failed_at = o;
      failure = answer;
    }
  };
  const std::size_t width = ds->observation_length();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      std::vector<std::uint8_t> observations(static_cast<std::size_t>(BLOCK) * width);
      std::vector<std::uint64_t> records(static_cast<std::size_t>(BLOCK) * rows.row_bytes / 8 + 1);
      auto* record_bytes = reinterpret_cast<std::uint8_t*>(records.data());
      for (;;) {
        const std::int32_t from = next_block.fetch_add(1) * BLOCK;
        if (from >= count) break;
        const std::int32_t n = std::min(BLOCK, count - from);
        status_t read = ds->read_observations(from, n, observations.data());
        if (read != 0) {
          fail_at(from, static_cast<std::int32_t>(read));
          break;
        }
        rows.convert(*ds, observations.data(), static_cast<std::size_t>(n), record_bytes);
        for (std::int32_t k = 0; k < n; ++k) {
          const std::int32_t answer =
              in->eval(in, record_bytes + static_cast<std::size_t>(k) * rows.row_bytes, nullptr, nullptr);
          if (answer < 0) {
            fail_at(from + k, answer);
            break;
          }
          truth[static_cast<std::size_t>(from + k)] = answer != 0 ? 1 : 0;
        }
      }
    });
  for (auto& w : workers) w.join();
  int result = 0;
  print_csv_header(*ds);
  for (std::int32_t o = 0; o < count; ++o) {
    if (o == failed_at) {
      std::fprintf(stderr, "kivhost: evaluate: observation %d: status %d\n", o + 1, failure);
      result = 1;
      break;
    }
    if (truth[static_cast<std::size_t>(o)] == 0) continue;
    if (status_t read = ds->read_observation(o); read != 0) {
      std::fprintf(stderr, "kivhost: %s: observation %d: status 0x%08X\n", c.args[2].c_str(), o + 1,
                   static_cast<unsigned>(read));
      result = 1;
      break;
    }
    print_csv_row(*ds);
  }
  in->destroy(in);
  return result;
}

command rzqry_command("rzqry",
                      "  rzqry eval 'TEXT' FILE [--threads N]\n"
                      "                 print, as CSV, the observations of the CSV data set FILE\n"
                      "                 for which the WHERE clause is true, evaluated by the rzqry\n"
                      "                 kernel extension on N threads\n"
                      "  rzqry dump 'TEXT'\n"
                      "                 parse a WHERE clause with the rzqry kernel extension and\n"
                      "                 print its tree dump, with the parse status",
                      [](command_context& c) {
                        if (!c.args.empty() && c.args[0] == "dump") return run_dump(c);
                        if (!c.args.empty() && c.args[0] == "eval") return run_eval(c);
                        std::fprintf(stderr, "usage: kivhost rzqry eval|dump ...\n");
                        return 2;
                      });

}  // namespace

}  // namespace platform
