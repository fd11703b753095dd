// The stand-in host a fuzz target runs on, made once per process: the code
// linked into the target is pointed at it, and library 1 ("FUZZ") is a fresh
// temporary directory for the store files a target writes, removed with its
// contents when the process ends normally (libFuzzer's runs end in exit()).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <utility>
#include <string>

#include "platform/storage/block_io.h"
#include "platform/host.h"
#include "platform/objects/object_system.h"

struct fuzz_host {
  std::unique_ptr<platform::host> h;
  std::string directory;
  fuzz_host() {
    h = std::make_unique<platform::host>();
    v_global_gcb_anchor = &h->gcb();
    v_global_pidb_anchor = h.get();
    char pattern[] = "/tmp/kivpages-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ::abort();
    directory = pattern;
    platform::assign_library(*h, 1, "FUZZ", directory);
  }
  ~fuzz_host() {
    h.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  fuzz_host(const fuzz_host&) = delete;
  fuzz_host& operator=(const fuzz_host&) = delete;
};

// A host made once for a target that drives classes: the code linked into
// the target is pointed at it, and each family's class requests go to its
// entry. It lives as long as the process.
inline platform::host* fuzz_class_host(
    std::initializer_list<std::pair<const char*, module_entry*>> families) {
  auto* p = new platform::host();
  v_global_gcb_anchor = &p->gcb();
  v_global_pidb_anchor = p;
  for (const auto& [family, entry] : families) platform::register_module_entry(*p, family, entry);
  return p;
}
