// Files a user names, read without hanging: only a regular file is read (a
// FIFO, a device such as /dev/zero or a directory is refused before any
// read, and the open does not wait for a FIFO's writer), and never more
// than a bound.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

enum class file_refusal { none, absent, not_regular, unreadable, too_large };

// Opens path for reading: a blocking descriptor, or -1 with why.
int open_regular_file(const std::string& path, file_refusal& why);

// Reads the whole of a regular file of at most max_bytes into out.
file_refusal read_regular_file(const std::string& path, std::size_t max_bytes, std::string& out);

// Why, as the end of a sentence on the file: "does not exist", "is not a
// regular file", ...
const char* refusal_text(file_refusal why);

}  // namespace platform
