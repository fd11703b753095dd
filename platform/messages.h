// Messages of the stand-in host: the catalogue (texts by set and number, and
// by status code), the substitution values modules prepare with wrmksub, and
// a record of every message raised so that tests can assert on it. Log and
// print channels keep their lines for the same reason.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/types.h"

namespace platform {

class host;

struct raised_message {
  std::int32_t set = 0;
  std::int32_t number = 0;
  status_t status = 0;  // for a message raised for a status code
  std::vector<std::string> values;
  std::string text;
};

struct message_state {
  std::mutex lock;
  // Texts use %1, %2 ... for substitution values.
  std::map<std::pair<std::int32_t, std::int32_t>, std::string> catalogue;
  std::map<status_t, std::string> status_texts;
  std::vector<raised_message> raised;
  std::vector<std::string> substitutions;  // prepared by the last wrmksub
};

struct log_state {
  std::mutex lock;
  std::vector<std::string> lines[2];  // 0 log, 1 print
  std::FILE* echo = nullptr;          // also write lines here when set
};

// The catalogue text of a message with its values substituted.
std::string message_text(host& h, std::int32_t set, std::int32_t number, const std::vector<std::string>& values);
std::string status_text(host& h, status_t status, const std::vector<std::string>& values);
// Sets the substitution values of the next report, as wrmksub does for a
// module: the stand-in's own services prepare theirs the same way.
void prepare_substitutions(host& h, std::vector<std::string> values);
// The catalogue text of a status with the substitution values prepared last.
std::string prepared_status_text(host& h, status_t status);
void write_line(host& h, int channel, const std::string& line);
// A counted text as a string; null or a length of 0 or less: empty. A
// terminating NUL the caller counted is dropped.
std::string counted_text(const char* text, std::int32_t length);
// Keeps a raised message for tests to see.
void record_message(host& h, raised_message m);
// Raises catalogue message (set, number) with its values: the text goes to
// the log and the message is recorded. Answers ST_OK.
status_t raise_message(host& h, std::int32_t set, std::int32_t number, std::vector<std::string> values);

}  // namespace platform
