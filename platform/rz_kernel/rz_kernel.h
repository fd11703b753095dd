// The stand-in kernel that kernel extensions (rzqry) run on: a kernel
// handle with resource lists, named pools that account for every block,
// locks that lock, journals that keep their lines, the national-language
// service (converter between 4-byte characters and UTF-8 bytes, the
// "en_US" locale) and the extensions loaded by name (rzstring, rzeparse,
// rzetok). Tests reach its state through the kernel object; the kivhost
// program makes one per run.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/rz_kernel.h"

namespace platform {

// One line a journal received.
struct journal_line {
  std::int32_t level;
  std::string text;  // UTF-8
};

// A journal that keeps its lines (thread-safe).
struct kernel_journal : rz_journal {
  kernel_journal();
  std::vector<journal_line> lines() const;
  std::string text() const;  // every line, each ended by a newline
  void clear();

  mutable std::mutex lock;
  std::vector<journal_line> kept;
};

// Formats with the kernel formatter's directives into 4-byte characters;
// stops at room characters.
std::u32string kernel_format(const char* format, std::int32_t format_length, std::va_list values);
std::string to_utf8(const std::u32string& text);
std::u32string from_utf8(const std::string& text);

class kernel : public rz_kernel {
 public:
  kernel();
  ~kernel();
  kernel(const kernel&) = delete;
  kernel& operator=(const kernel&) = delete;

  // Settings tests change.
  bool offer_nls = true;                // the national-language service exists
  bool conversion = false;              // conversion between encodings 27 and 62 is needed
  std::set<std::string> refuse;         // extension names (UTF-8) load_extension refuses
  std::set<std::string> refuse_pools;   // pool names create_pool refuses
  // After this many more allocations succeed, every allocation of every
  // pool fails until it is set back to -1.
  std::int64_t fail_after = -1;

  // Loads a kernel extension library (dlopen) and answers the address of its
  // entry, or null; the library stays loaded until the kernel goes.
  void* load_library(const std::string& path, const std::string& entry);

  // What the kernel still holds: live pools (with their blocks), resource
  // lists not released, locks held.
  std::vector<std::string> leaks();
  std::size_t live_objects() const;
  std::size_t pool_bytes(const rz_pool* pool) const;
  std::size_t pool_blocks(const rz_pool* pool) const;
  std::int32_t locks_held() const;

  // Internal bookkeeping of the objects (used by the object routines).
  struct state;
  state& s() { return *state_; }

 private:
  state* state_;
};

}  // namespace platform
