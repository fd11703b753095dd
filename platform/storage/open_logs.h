// Log channels of opens. Every open of a member that the storage engine
// makes gets a channel of its own, set in the open's blocks as their log
// (host_open_record +0x94, engine_open_block +0xc8) and freed when the open
// is closed. The host's log routines take either such a channel or a task's
// owner (or null) as the log to write to: a live channel keeps the line and
// passes it on to the task's log, so that tests can see which open a line
// belongs to while a kivhost user still sees every line; anything else
// writes to the task's log only. Channels are told apart from owners by a
// registry of live channels, never by looking at the address.
#pragma once

#include <string>
#include <vector>

namespace platform {

class host;
struct open_log;

open_log* create_open_log(host& h);
// Frees a channel made by create_open_log; null does nothing.
void free_open_log(host& h, open_log* channel);
// Writes line to the log named by log: a live open log keeps it and passes
// it on to the task's log; null, a task's owner or any other address that
// is not a live channel writes to the task's log only.
void write_log(host& h, const void* log, const std::string& line);
// Whether log is a live open log.
bool open_log_live(host& h, const void* log);
// The lines a live open log kept, oldest first; empty for any other address.
std::vector<std::string> open_log_lines(host& h, const void* log);

}  // namespace platform
