// The stand-in's kernel I/O extension "rziop": reader handles that read the
// pages of one member open through the block service, and a driver that
// runs a threaded sequential read the way the host does, one real thread
// per reader, calling the record module's block callback for every page.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/kernel_io_extension.h"
#include "host/rz_kernel.h"

namespace platform {

class host;
struct member_open;

// The extension object the kernel's loader hands out for "rziop".
rz_object* load_io_extension();

// What one thread read: the records of each run in order, and whether the
// run's page was filtered by the engine program.
struct thread_rows {
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<bool> filtered;
};

// Runs a threaded read over the opens of one member (one per thread, each
// with its WHERE tree and program when wanted): the member's data pages are
// split into as many runs of consecutive pages as there are opens, thread i
// reads the i-th run from its first record number. The record module's
// table 329 must be registered. Answers the status of the set-up or the
// end, and the rows of each thread; the rows of thread i precede those of
// thread i + 1 in the member.
status_t run_threaded_read(host& h, const std::vector<member_open*>& opens, std::vector<thread_rows>& rows);

// The same, handing each run to visit on its worker thread (thread index,
// first record, records in the run, whether the program filtered them)
// instead of copying the records.
using run_visitor =
    std::function<void(std::size_t thread, const std::uint8_t* first, std::int32_t count, bool filtered)>;
status_t run_threaded_read(host& h, const std::vector<member_open*>& opens, const run_visitor& visit);

}  // namespace platform
