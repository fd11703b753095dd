// Runs the kivhost program on the loaded modules, as a person would: one
// subcommand, its output (standard output and errors) and exit status.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

struct run_result {
  int status;
  std::string out;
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
