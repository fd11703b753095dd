// Block I/O of the stand-in host (table 39): page files on real files with one
// shared page buffer per page across every opening of a file, written back
// when forced or closed. A library reference's word 0 names a library that
// the host maps to a directory; member M of it is the file M.kivstore there.
//
// The first four bytes of each page belong to the block service: it writes the
// file's page size there when it writes a page, which is how an existing file's
// page size is found again.
#pragma once

#include <cstdint>
#include <string>

namespace host {
struct page_record;
}

namespace platform {

class host;

// Maps library id (word 0 of a library reference) to an alias and a directory.
void assign_library(host& h, std::uint32_t id, const std::string& alias, const std::string& directory);
// The library id assigned under an alias.
bool library_of_alias(host& h, const std::string& alias, std::uint32_t& id);
// The file that member name of library id lives in.
std::string member_path(host& h, std::uint32_t id, const std::string& member);
// Marks a library read-only: no new files, no update opens, and its library
// information says so.
void set_library_read_only(host& h, std::uint32_t id, bool read_only);
// The device name the last block-I/O open was given ("" for none).
std::string last_open_device(host& h);
// Page size given to a new file that asks for 0.
void set_default_page_size(host& h, std::uint32_t page_size);
// Bytes of dirty pages nobody pins that may wait for a force or close before
// they are written back (16 MiB unless set).
void set_dirty_waiting_bytes(host& h, std::size_t bytes);
// What the files of a host have cost since it started: calls writing pages
// (one per run of adjacent pages), the pages they wrote, and the syncs of
// files and of their rollback journals.
struct block_io_counts {
  std::uint64_t write_calls = 0;
  std::uint64_t pages_written = 0;
  std::uint64_t file_syncs = 0;
  std::uint64_t journal_syncs = 0;
};
block_io_counts io_counts(host& h);
// Pages held in the shared buffers of a file (pinned, dirty, or cached), for
// tests.
std::size_t cached_pages(host& h, const std::string& path);
// The storage engine's view of a page, made each time the page is pinned:
// it sets the record's transformed copy (or clears it) for the file's page.
using page_view_maker = void(void* file, ::host::page_record& record, std::uint32_t page_size);
void set_page_view_maker(host& h, page_view_maker* maker);

}  // namespace platform
