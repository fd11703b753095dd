// The stand-in's kernel I/O extension "rziop" and the host's driver of a
// threaded sequential read. A reader reads the pages of the member open
// that wctkopn bound it to, through the block service, and refuses pages
// past the last page of its thread's share with IO_NO_MORE; each thread of
// the driver is a real thread that calls the record module's block
// callback until its share ends.
#include "platform/kernel/kernel_io_extension.h"

#include <cstring>
#include <thread>

#include "host/libraries.h"
#include "host/record_blocks.h"
#include "host/status.h"
#include "platform/host.h"
#include "platform/rz_kernel/rz_kernel.h"
#include "platform/storage/storage_engine.h"

namespace platform {

namespace {

struct reader : ::host::io_reader {
  ::host::page_record* held = nullptr;
};

void destroy_reader(::host::io_reader* r, void*) { delete static_cast<reader*>(r); }
const ::host::io_reader_table reader_table = {&destroy_reader};

void release_page(::host::io_reader* r, std::uint8_t*, void*) {
  auto* rd = static_cast<reader*>(r);
  if (rd->held == nullptr) return;
  host_call<::host::yzbrlsp_slot>(rd->file, rd->held);
  rd->held = nullptr;
}

status_t close_reader(::host::io_reader* r, std::int32_t, void*) {
  release_page(r, nullptr, nullptr);
  return ST_OK;
}

status_t start_reader(::host::io_reader*, void*) { return ST_OK; }

// Open request word 1 (reader word 6) is the last page of the thread's
// share.
status_t read_page(::host::io_reader* r, ::host::block_request* q, void*) {
  auto* rd = static_cast<reader*>(r);
  const std::uint64_t page = (static_cast<std::uint64_t>(q->page_high) << 32) | q->page_low;
  if (page == 0 || page > rd->words[1]) return ::host::IO_NO_MORE;
  release_page(r, nullptr, nullptr);
  ::host::page_record* pcb = nullptr;
  status_t st = host_call<::host::yzbread_slot>(rd->file, static_cast<std::int32_t>(page), 0, &pcb);
  if (st_failed(st)) return st;
  rd->held = pcb;
  q->buffer = pcb->buffer;
  return ST_OK;
}

const ::host::io_worker_table workers = {&release_page, &close_reader, &start_reader, &read_page};

::host::io_reader* make_reader(::host::io_extension*, void*) {
  auto* r = new reader;
  r->table = &reader_table;
  return r;
}

void release_extension(rz_object* self) { delete reinterpret_cast<::host::io_extension*>(self); }

status_t wctkopn(void* file, ::host::io_reader* r) {
  if (file == nullptr || r == nullptr) return ::host::ST_BAD_FILE_HANDLE;
  r->file = file;
  return ST_OK;
}

installer install_io_extension([](host& h) { h.set<::host::wctkopn_slot>(&wctkopn); });

using entry = status_t (*)(...);
template <typename F>
F entry_of(host& h, unsigned e) {
  const registered_table* t = h.table(tables::RECORDS);
  return t == nullptr ? nullptr : reinterpret_cast<F>(t->table[e]);
}

}  // namespace

rz_object* load_io_extension() {
  auto* e = new ::host::io_extension;
  e->object.release = &release_extension;
  e->workers = &workers;
  e->make_reader = &make_reader;
  return &e->object;
}

status_t run_threaded_read(host& h, const std::vector<member_open*>& opens, std::vector<thread_rows>& rows) {
  rows.assign(opens.size(), thread_rows{});
  return run_threaded_read(h, opens,
                           [&](std::size_t i, const std::uint8_t* first, std::int32_t count, bool filtered) {
                             const std::uint32_t length = opens[i]->handle.shared->record_length;
                             for (std::int32_t j = 0; j < count; ++j) {
                               const std::uint8_t* rec = first + static_cast<std::size_t>(j) * length;
                               rows[i].records.emplace_back(rec, rec + length);
                               rows[i].filtered.push_back(filtered);
                             }
                           });
}

status_t run_threaded_read(host& h, const std::vector<member_open*>& opens, const run_visitor& visit) {
  using ini_t = status_t (*)(::host::threaded_read_request*);
  using opn_t = status_t (*)(::host::io_thread_descriptor*, ::host::threaded_open_request*);
  using cls_t = status_t (*)(::host::io_thread_descriptor*, std::int32_t);
  using hdr_t = status_t (*)(::host::header_record_request*);
  auto ini = entry_of<ini_t>(h, 40);
  auto opn = entry_of<opn_t>(h, 41);
  auto cls = entry_of<cls_t>(h, 42);
  auto trm = entry_of<ini_t>(h, 43);
  auto hdr = entry_of<hdr_t>(h, 31);
  const std::size_t n = opens.size();
  std::vector<status_t> ends(n, ::host::IO_NO_MORE);
  if (ini == nullptr || opn == nullptr || cls == nullptr || trm == nullptr || hdr == nullptr || n == 0)
    return ::host::RS_NOT_SUPPORTED;
  // The member's header pages are known before the start pages are worked
  // out from record numbers.
  ::host::header_record_request load{};
  load.open = &opens[0]->open;
  load.code = ::host::HDR_LOAD_DIRECTORY;
  status_t st = hdr(&load);
  if (st_failed(st)) return st;
  // The data pages of the member, in order: the pages from the first
  // record's to the last record's, less the header pages the load listed.
  const ::host::member_shared_block& s = *opens[0]->handle.shared;
  std::vector<std::uint32_t> data;
  for (std::uint32_t p = s.first_page, k = 0; p != 0 && p <= s.last_page; ++p) {
    while (k < static_cast<std::uint32_t>(s.header_page_count) && s.header_pages[k] < p) ++k;
    if (k < static_cast<std::uint32_t>(s.header_page_count) && s.header_pages[k] == p) continue;
    data.push_back(p);
  }
  // Thread i reads data pages [k_i, k_(i+1)); its first record number
  // counts the positions of the pages before its first one.
  std::vector<::host::io_thread_descriptor> descriptors(n);
  std::vector<std::uint32_t> last(n, 0);
  const std::uint64_t a = s.first_page_records, m = s.records_per_page;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = data.size() * i / n, k_next = data.size() * (i + 1) / n;
    std::int64_t first = k == 0 ? 1 : static_cast<std::int64_t>(a + (k - 1) * m + 1);
    if (k == k_next) first = data.empty() ? 1 : static_cast<std::int64_t>(a + data.size() * m + 1);
    opens[i]->open.first_number = first;
    last[i] = k_next == 0 ? 0 : k == k_next ? 0 : data[k_next - 1];
    descriptors[i].open = &opens[i]->open;
  }
  // A kernel for the extension when the host has none.
  void* saved = h.gcb().kernel_handle;
  kernel own;
  if (saved == nullptr) h.gcb().kernel_handle = static_cast<rz_kernel*>(&own);
  ::host::io_thread_descriptor* array = descriptors.data();
  ::host::threaded_read_request request{};
  request.threads = static_cast<std::int32_t>(n);
  request.descriptors = &array;
  st = ini(&request);
  if (st_failed(st)) {
    h.gcb().kernel_handle = saved;
    return st;
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n && !st_failed(st); ++i) {
    ::host::threaded_open_request o{};
    o.words[0] = last[i];
    st = opn(&descriptors[i], &o);
  }
  if (!st_failed(st)) {
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        ::host::io_thread_descriptor* d = &descriptors[i];
        ::host::block_request q{};
        q.code = ::host::BLOCK_START;
        if (last[i] == 0) return;
        for (;;) {
          status_t r = d->callback(d, &q);
          ends[i] = r;
          if (r != ST_OK) break;
          visit(i, q.buffer, q.count, (q.flags & ::host::BLOCK_FILTERED) != 0);
          q.code = ::host::BLOCK_NEXT;
        }
        q.code = ::host::BLOCK_RELEASE;
        d->callback(d, &q);
      });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < n; ++i) {
      status_t closed = cls(&descriptors[i], 0);
      if (!st_failed(st) && st_failed(closed)) st = closed;
    }
  }
  status_t ended = trm(&request);
  h.gcb().kernel_handle = saved;
  if (st_failed(st)) return st;
  for (status_t r : ends)
    if (r != ::host::IO_NO_MORE) return r;
  return ended;
}

}  // namespace platform
