// The kernel I/O extension "rziop" as the record module meets it during a
// threaded sequential read: the host's request and per-thread descriptors,
// the extension object with its worker routines, the reader handle the
// extension makes for each thread, and the block request a worker hands to
// the record module's block callback for every page. Word numbers of the
// host's layout are given beside the fields.
#pragma once

#include <cstdint>

#include "host/record_blocks.h"
#include "host/rz_kernel.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

struct io_thread_descriptor;
struct io_reader;
struct io_extension;

// A page request of a worker (words).
struct block_request {
  std::uint32_t page_low;   // 0: page to read (written by the callback)
  std::uint32_t page_high;  // 1
  std::uint8_t* buffer;     // 2: in, the page read; out, the first record of the run (0: none)
  std::int32_t code;        // 3: 1 start, 9 next, 15 release
  std::int32_t count;       // 8: out, records in the run
  std::uint32_t flags;      // 15: 0x01 the page's records were filtered by the program
};
constexpr std::int32_t BLOCK_START = 1;
constexpr std::int32_t BLOCK_NEXT = 9;
constexpr std::int32_t BLOCK_RELEASE = 15;
constexpr std::uint32_t BLOCK_FILTERED = 0x01;
constexpr status_t IO_NO_MORE = 0x803fc064;
constexpr status_t IO_REFUSED = 0x803fc003;

using block_callback = status_t(io_thread_descriptor* descriptor, block_request* request);

// The extension's worker routines (slots 3, 4, 8, 10).
struct io_worker_table {
  void (*release_page)(io_reader* reader, std::uint8_t* buffer, void* context);     // 3
  status_t (*close)(io_reader* reader, std::int32_t argument, void* context);       // 4
  status_t (*start)(io_reader* reader, void* context);                              // 8
  status_t (*read_page)(io_reader* reader, block_request* request, void* context);  // 10 (may be 0)
};

// The reader handle's own routines (word 38; slot 18 destroys the handle).
struct io_reader_table {
  void (*destroy)(io_reader* reader, void* context);  // 18
};

struct io_reader {
  const io_reader_table* table;  // 38
  std::uint32_t words[5];        // 5, 6, 7, 31 from open request words 4, 1, 2, 3; 32 |= word 5
  std::int64_t start_page;       // 24, 25
  void* file;                    // what wctkopn allowed it to read
};

// A kernel object: its release (+8) frees it.
struct io_extension {
  rz_object object;                                              // +8 release
  const io_worker_table* workers;                                // +0x34
  io_reader* (*make_reader)(io_extension* self, void* context);  // +0x4c
};

// Per thread: the callback, the worker table, the thread's open and the
// record module's state of it.
struct io_thread_descriptor {
  block_callback* callback;        // 25
  const io_worker_table* workers;  // 30
  host_open_record* open;          // 31 (set by the host)
  void* state;                     // 32
};

struct threaded_read_request {
  std::int32_t threads;                // +4
  io_thread_descriptor** descriptors;  // +0xc: the word holding the array's address
  std::uint32_t flags;                 // +0x40
  void* loader_word;                   // +0x4c
};

struct threaded_open_request {
  std::uint32_t words[6];  // 1 to 5 for the reader handle; 6 (words[5]) the extension context
  void* context;
};

// Whether reader may read the pages of the member open on file (0: it may).
KIV_STUB(tables::KERNEL, 393, status_t, wctkopn, (void* file, io_reader* reader), (file, reader))

}  // namespace host
