// Runs the kivhost program of the build tree on the build tree's modules, as
// a person would: one subcommand, its output (standard output and errors)
// and exit status, for the end-to-end tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct run_result {
  int status;       // the exit status, -1 when the program did not exit
  std::string out;  // what it wrote
};

inline run_result run_kivhost(const std::string& subcommand, const std::string& args) {
  std::string cmd = std::string(KIVHOST) + " --modules " + KIV_MODULE_DIR + " " + subcommand + " " + args + " 2>&1";
  run_result r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  // Binary-safe: an item read back may hold NUL bytes.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int rc = pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

namespace e2e {

using ::run_result;

// kivhost with the words of args.
inline run_result kivhost(const std::string& args) { return run_kivhost(args, ""); }

}  // namespace e2e
