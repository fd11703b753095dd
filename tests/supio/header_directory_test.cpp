#include <algorithm>
#include <string>
#include <vector>

#include "platform/storage/record_transforms.h"
#include "runtime/support/bytes.h"
#include "supio/header_records.h"
#include "tests/supio/records_fixture.h"

namespace {

constexpr std::uint32_t AREA = 1024 - 304;  // the directory on page 1 of a 1024-byte page

class header_directory_test : public records_test {
 protected:
  status_t call(std::uint16_t code, std::int32_t type = 0, const std::string& text = "") {
    host::header_record_request q{};
    q.open = &m_->open;
    q.code = code;
    q.type = type;
    text_ = text;
    q.record = reinterpret_cast<std::uint8_t*>(text_.data());
    q.length = static_cast<std::int32_t>(text_.size());
    return recs::yzrhset(&q);
  }
  // Header records of 300 bytes: two to a 1024-byte extension page.
  void add_header_pages(int pages) {
    ASSERT_EQ(call(host::HDR_INIT), ST_OK);
    while (shared()->header_page_count < pages) ASSERT_EQ(call(host::HDR_ADD, 5, std::string(300, 'h')), ST_OK);
    ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  }
  std::vector<std::uint32_t> pages() const {
    const auto* s = m_->handle.shared;
    return std::vector<std::uint32_t>(s->header_pages, s->header_pages + s->header_page_count);
  }
  // Page 1 of the member, to look at or change.
  template <typename F>
  void with_page(std::uint32_t page, F f) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(page), 0, &r), ST_OK);
    f(r->buffer);
    r->dirty = 1;
    ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
  }
  // Closes and opens again without tables: the next load reads the stored
  // directory.
  status_t reload() {
    reopen(true);
    if (HasFatalFailure()) return ST_OK;
    return call(host::HDR_LOAD_DIRECTORY);
  }
  int records_walked() {
    EXPECT_EQ(call(host::HDR_INIT), ST_OK);
    host::header_record_request q{};
    q.open = &m_->open;
    q.code = host::HDR_POINT;
    q.type = host::HDR_ALL_TYPES;
    q.sub_code = host::HDR_SUB_BEFORE_FIRST;
    EXPECT_EQ(recs::yzrhset(&q), ST_OK);
    int n = 0;
    for (q.code = host::HDR_NEXT, q.sub_code = 0; recs::yzrhset(&q) == ST_OK;) ++n;
    EXPECT_EQ(call(host::HDR_TERM), ST_OK);
    return n;
  }
  std::string text_;
};

// A new member's directory holds no pages and no records, and the seven
// default types with unknown ids, in their order; a load finds them.
TEST_F(header_directory_test, a_new_member_stores_the_default_descriptors) {
  const std::vector<std::int32_t> defaults{-4, -3, -1, -2, -5, -6, -7};
  with_page(1, [&](std::uint8_t* p) {
    EXPECT_EQ(static_cast<std::int32_t>(kiv::load_u32(p + AREA)), host::HDR_DIRECTORY_TYPE);
    EXPECT_EQ(kiv::load_u32(p + AREA + 8), 0u) << "records";
    EXPECT_EQ(kiv::load_u16(p + AREA + 12), 7) << "type count";
    EXPECT_EQ(kiv::load_u16(p + AREA + 14), 0) << "pages";
    EXPECT_EQ(p[AREA + 56], 12) << "descriptor capacity";
    EXPECT_EQ(p[AREA + 57], 7) << "descriptors";
    for (std::size_t i = 0; i < defaults.size(); ++i) {
      const std::uint8_t* d = p + AREA + 64 + 20 * i;
      EXPECT_EQ(static_cast<std::int32_t>(kiv::load_u32(d)), defaults[i]) << i;
      EXPECT_TRUE(std::all_of(d + 4, d + 20, [](std::uint8_t b) { return b == 0; })) << i;
    }
  });
  add_records(10);
  EXPECT_EQ(reload(), ST_OK);
  EXPECT_TRUE(pages().empty());
  ASSERT_EQ(shared()->type_count, 7);
  for (std::size_t i = 0; i < defaults.size(); ++i) EXPECT_EQ(shared()->types[i].type, defaults[i]);
  EXPECT_EQ(shared()->types_in_use, 7);
  EXPECT_EQ(records_walked(), 0);
  // A record of a default type is found through its descriptor.
  ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  ASSERT_EQ(call(host::HDR_ADD, -3, "minus three"), ST_OK);
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  EXPECT_EQ(reload(), ST_OK);
  EXPECT_EQ(shared()->type_count, 7);
  EXPECT_NE(shared()->types[1].first.page, 0u) << "type -3 keeps its descriptor, now placed";
  ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  host::header_record_request q{};
  q.open = &m_->open;
  q.code = host::HDR_POINT;
  q.type = -3;
  q.sub_code = host::HDR_SUB_BEFORE_FIRST;
  ASSERT_EQ(recs::yzrhset(&q), ST_OK);
  q.code = host::HDR_NEXT;
  q.sub_code = 0;
  ASSERT_EQ(recs::yzrhset(&q), ST_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.record), static_cast<std::size_t>(q.length)), "minus three");
  EXPECT_EQ(call(host::HDR_TERM), ST_OK);
}

// A member of the old format keeps no header records: its load answers
// "not supported" and leaves no tables.
TEST_F(header_directory_test, an_old_format_member_loads_no_tables) {
  reopen(true);
  // The open loaded the tables of the member as it was made; make it old
  // and load again.
  recs::free_header_tables(shared());
  shared()->format_version = (shared()->format_version & ~0x3ffu) | 200;
  EXPECT_EQ(call(host::HDR_LOAD_DIRECTORY), host::RS_NOT_SUPPORTED);
  EXPECT_EQ(shared()->header_pages, nullptr);
  EXPECT_EQ(shared()->types, nullptr);
  EXPECT_FALSE(shared()->header_tables_loaded);
}

TEST_F(header_directory_test, pages_and_continuations_survive_a_reopen) {
  // Four pages fit the directory itself; the fifth takes one continuation,
  // whose first entry is page 5; nine take two.
  for (int want : {4, 5, 9}) {
    add_header_pages(want);
    add_records(31);  // data pages among the header pages
    const std::vector<std::uint32_t> before = pages();
    ASSERT_GE(static_cast<int>(before.size()), want);
    const int records = shared()->header_records;
    ASSERT_EQ(reload(), ST_OK) << want;
    EXPECT_EQ(pages(), before) << want;
    EXPECT_EQ(shared()->header_records, records);
    std::uint8_t link[8] = {};
    with_page(1, [&](std::uint8_t* p) { std::memcpy(link, p + AREA + 16, 8); });
    const host::record_id first = recs::from_caller(link);
    if (before.size() <= 4) {
      EXPECT_EQ(first.page, 0u);
    } else {
      ASSERT_NE(first.page, 0u);
      with_page(first.page, [&](std::uint8_t* p) {
        const std::uint8_t* e = p + 24 + 12 * (first.slot - 1);
        const std::uint8_t* c = p + kiv::load_u32(e);
        EXPECT_EQ(static_cast<std::int32_t>(kiv::load_u32(c)), host::HDR_CONTINUATION_TYPE);
        EXPECT_EQ(kiv::load_u32(c + 12), before[4]) << "continuation 1 starts at page 5";
      });
    }
    EXPECT_EQ(records_walked(), records) << want;
  }
}

TEST_F(header_directory_test, damaged_directories_answer_a_format_error_and_leave_no_tables) {
  add_records(1);  // page 2 is a data page, below the header pages
  add_header_pages(6);
  const std::uint32_t data_page = 2;
  ASSERT_EQ(reload(), ST_OK);
  const std::vector<std::uint32_t> good = pages();
  std::vector<std::uint8_t> saved;
  with_page(1, [&](std::uint8_t* p) { saved.assign(p + AREA, p + AREA + 304); });
  const struct {
    const char* what;
    std::uint32_t offset;
    std::uint32_t width;
    std::uint32_t value;
  } cases[] = {
      {"type", 0, 4, 7},
      {"negative record count", 8, 4, 0x80000000u},
      {"negative page count", 14, 2, 0x8000},
      {"page count past the continuation", 14, 2, 13},
      {"page count without continuation", 14, 2, 3},
      {"descriptor capacity", 56, 1, 13},
      {"descriptors past the capacity", 57, 1, 12 + 1},
      {"page not ascending", 28, 4, 0},
      {"a data page listed", 24, 4, data_page},
      {"page past the file", 36, 4, 100000},
      {"descriptor type", 64, 4, static_cast<std::uint32_t>(-2000)},
      {"descriptor on an unlisted page", 68, 4, 77},
  };
  for (const auto& c : cases) {
    with_page(1, [&](std::uint8_t* p) {
      std::copy(saved.begin(), saved.end(), p + AREA);
      if (c.width == 4) kiv::store_u32(p + AREA + c.offset, c.value);
      if (c.width == 2) kiv::store_u16(p + AREA + c.offset, static_cast<std::uint16_t>(c.value));
      if (c.width == 1) p[AREA + c.offset] = static_cast<std::uint8_t>(c.value);
    });
    reopen(true);
    EXPECT_EQ(call(host::HDR_LOAD_DIRECTORY), host::RS_FORMAT) << c.what;
    EXPECT_EQ(shared()->header_pages, nullptr) << c.what;
    EXPECT_EQ(shared()->types, nullptr) << c.what;
    EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u) << c.what;
  }
  // Continuation links: to a data page, to a slot the page lacks, to a
  // record of another type.
  std::uint8_t link[8];
  std::memcpy(link, saved.data() + 16, 8);
  const host::record_id first = recs::from_caller(link);
  const host::record_id bad_links[] = {{data_page, 1, 0, 0}, {first.page, 40, 0, 0}, {good[0], 1, 0, 0}};
  for (const auto& bad : bad_links) {
    with_page(1, [&](std::uint8_t* p) {
      std::copy(saved.begin(), saved.end(), p + AREA);
      recs::to_caller(bad, p + AREA + 16);
    });
    reopen(true);
    EXPECT_EQ(call(host::HDR_LOAD_DIRECTORY), host::RS_FORMAT) << bad.page << ":" << bad.slot;
    EXPECT_EQ(shared()->header_pages, nullptr);
  }
  // A link past the end of the file: a format error, except in repair
  // mode, which keeps the pages read so far.
  with_page(1, [&](std::uint8_t* p) {
    std::copy(saved.begin(), saved.end(), p + AREA);
    recs::to_caller(host::record_id{100000, 1, 0, 0}, p + AREA + 16);
  });
  reopen(true);
  EXPECT_EQ(call(host::HDR_LOAD_DIRECTORY), host::RS_FORMAT);
  handle()->state |= host::HS_REPAIR;
  ASSERT_EQ(call(host::HDR_LOAD_DIRECTORY), ST_OK);
  EXPECT_EQ(pages(), std::vector<std::uint32_t>(good.begin(), good.begin() + 4));
  handle()->state &= static_cast<std::uint16_t>(~host::HS_REPAIR);
  with_page(1, [&](std::uint8_t* p) { std::copy(saved.begin(), saved.end(), p + AREA); });
  shared()->transform_flags &= static_cast<std::uint8_t>(~host::TF_DIRECTORY_CHANGED);
}

// A repair-mode load keeps the pages read up to a link past the file; the
// next save stores the cut list with a chain that ends where the list does,
// so later normal loads read it (the stale link used to stay: with four
// pages or fewer every later load was refused, with more the save failed
// and marked the member damaged).
TEST_F(header_directory_test, a_repaired_page_list_saves_and_loads_again) {
  const struct {
    int pages;   // header pages before the cut
    int broken;  // the continuation whose link is cut (0: the directory's)
    std::size_t kept;
  } cases[] = {{6, 0, 4}, {10, 1, 8}};
  int member = 0;
  for (const auto& c : cases) {
    fresh_member(++member);
    add_header_pages(c.pages);
    ASSERT_EQ(reload(), ST_OK);
    const std::vector<std::uint32_t> good = pages();
    // The link to cut: in the directory, or in continuation `broken`.
    std::uint8_t link[8];
    with_page(1, [&](std::uint8_t* p) { std::memcpy(link, p + AREA + 16, 8); });
    host::record_id at = recs::from_caller(link);
    std::uint32_t link_page = 1, link_offset = AREA + 16;
    for (int k = 0; k < c.broken; ++k) {
      with_page(at.page, [&](std::uint8_t* p) {
        link_page = at.page;
        link_offset = kiv::load_u32(p + 24 + 12 * (at.slot - 1)) + 4;
        at = recs::from_caller(p + link_offset);
      });
    }
    with_page(link_page, [&](std::uint8_t* p) { recs::to_caller(host::record_id{100000, 1, 0, 0}, p + link_offset); });
    reopen(true);
    handle()->state |= host::HS_REPAIR;
    ASSERT_EQ(call(host::HDR_LOAD_DIRECTORY), ST_OK) << c.pages;
    handle()->state &= static_cast<std::uint16_t>(~host::HS_REPAIR);
    ASSERT_EQ(pages(), std::vector<std::uint32_t>(good.begin(), good.begin() + static_cast<long>(c.kept)));
    // A change, then the close saves the directory.
    ASSERT_EQ(call(host::HDR_INIT), ST_OK);
    ASSERT_EQ(call(host::HDR_ADD, 6, "after the repair"), ST_OK);
    ASSERT_EQ(call(host::HDR_TERM), ST_OK) << c.pages;
    EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u) << c.pages;
    const std::vector<std::uint32_t> saved = pages();
    EXPECT_EQ(reload(), ST_OK) << c.pages;
    EXPECT_EQ(pages(), saved) << c.pages;
    EXPECT_EQ(reload(), ST_OK) << c.pages;  // and again, after a close that saved nothing new
    EXPECT_EQ(pages(), saved) << c.pages;
  }
}

TEST_F(header_directory_test, descriptors_left_out_are_rebuilt_by_a_walk) {
  ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  for (int t = 1; t <= 14; ++t) ASSERT_EQ(call(host::HDR_ADD, t, "r" + std::to_string(t)), ST_OK);
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  with_page(1, [](std::uint8_t* p) { EXPECT_EQ(p[AREA + 56], 0) << "14 types do not fit 12 descriptors"; });
  ASSERT_EQ(reload(), ST_OK);
  EXPECT_EQ(shared()->type_count, 14);
  EXPECT_EQ(records_walked(), 14);
}

TEST_F(header_directory_test, a_member_without_a_stored_directory_is_scanned_and_then_stored) {
  add_header_pages(2);
  const std::vector<std::uint32_t> before = pages();
  with_page(1, [](std::uint8_t* p) { std::memset(p + AREA, 0, 304); });
  ASSERT_EQ(reload(), ST_OK);
  EXPECT_EQ(pages(), before);
  reopen(true);  // the close of the update open stored it
  with_page(1, [&](std::uint8_t* p) {
    EXPECT_EQ(static_cast<std::int32_t>(kiv::load_u32(p + AREA)), host::HDR_DIRECTORY_TYPE);
    EXPECT_EQ(kiv::load_u16(p + AREA + 14), before.size());
  });
}

TEST_F(header_directory_test, a_rewrite_registers_records_and_patches_moved_continuations) {
  add_header_pages(6);
  ASSERT_EQ(reload(), ST_OK);
  std::uint8_t link[8];
  with_page(1, [&](std::uint8_t* p) { std::memcpy(link, p + AREA + 16, 8); });
  const host::record_id old_link = recs::from_caller(link);
  const std::vector<std::uint32_t> before = pages();

  auto reg = [&](const host::record_id& id, std::vector<std::uint8_t> record) {
    host::header_record_request q{};
    q.open = &m_->open;
    q.code = host::HDR_REGISTER;
    std::uint8_t machine[8];
    std::memcpy(machine, &id.page, 4);
    std::memcpy(machine + 4, &id.slot, 2);
    machine[6] = machine[7] = 0;
    q.id = machine;
    q.record = record.data();
    q.length = static_cast<std::int32_t>(record.size());
    return recs::yzrhset(&q);
  };
  auto start = [&](std::int32_t length) {
    host::header_record_request q{};
    q.open = &m_->open;
    q.code = host::HDR_REGISTER;
    q.length = length;
    return recs::yzrhset(&q);
  };
  ASSERT_EQ(start(0), ST_OK);
  EXPECT_EQ(shared()->header_page_count, 0);
  EXPECT_EQ(shared()->header_records, 0);
  // Records beginning "YZRH" and the directory itself change nothing.
  EXPECT_EQ(reg({1, 3, 0, 0}, {0x00, 0xFC, 0xFF, 0xFF}), ST_OK);
  EXPECT_EQ(reg({before[0], 1, 0, 0}, {'Y', 'Z', 'R', 'H', 0, 0, 0, 0}), ST_OK);
  EXPECT_EQ(shared()->header_page_count, 0);
  // Every header record, handed over as the engine copies it; the
  // continuation moves to a free slot of another page.
  std::vector<std::uint8_t> continuation;
  int n = 0;
  for (std::uint32_t page : before) {
    with_page(page, [&](std::uint8_t* p) {
      const std::uint32_t slots = kiv::load_u16(p + 20);
      for (std::uint32_t s = 1; s < slots; ++s) {
        const std::uint8_t* e = p + 24 + 12 * (s - 1);
        if ((e[8] & 3) != 0) continue;
        const std::uint8_t* r = p + kiv::load_u32(e);
        std::vector<std::uint8_t> record(r, r + kiv::load_u32(e + 4));
        if (page == old_link.page && s == old_link.slot) {
          continuation = record;
          continue;
        }
        EXPECT_EQ(reg({page, static_cast<std::uint16_t>(s), 0, 0}, record), ST_OK);
        ++n;
      }
    });
  }
  // The engine copied the continuation to the slot of the last record of
  // the last page (the test writes it there, as a copy would).
  const host::record_id moved{before.back(), 2, 0, 0};
  with_page(moved.page, [&](std::uint8_t* p) {
    const std::uint8_t* e = p + 24 + 12 * (moved.slot - 1);
    ASSERT_GE(kiv::load_u32(e + 4), continuation.size());
    std::memcpy(p + kiv::load_u32(e), continuation.data(), continuation.size());
  });
  EXPECT_EQ(reg(moved, continuation), ST_OK);
  with_page(1, [&](std::uint8_t* p) {
    const host::record_id now = recs::from_caller(p + AREA + 16);
    EXPECT_EQ(now.page, moved.page);
    EXPECT_EQ(now.slot, moved.slot);
  });
  EXPECT_EQ(start(-1), ST_OK);
  EXPECT_EQ(pages(), before);
  EXPECT_EQ(shared()->header_records, n);
  ASSERT_EQ(reload(), ST_OK);
  EXPECT_EQ(pages(), before);
}

// A transformed member's directory is stored encoded, its continuations
// are found through it, and a directory stored plain (before the member was
// transformed) still loads and is encoded by the next save.
class transformed_directory_test : public header_directory_test {
 protected:
  void SetUp() override {
    header_directory_test::SetUp();
    ASSERT_EQ(platform::attach_record_transform(m_, 0x2345), ST_OK);
  }
  std::vector<std::uint8_t> stored() {
    std::vector<std::uint8_t> out;
    with_page(1, [&](std::uint8_t* p) { out.assign(p + AREA, p + AREA + 304); });
    return out;
  }
  // The stored directory decoded by the member's transform.
  std::vector<std::uint8_t> decoded(const std::vector<std::uint8_t>& bytes) {
    host::transform_request tr{};
    tr.handle_or_output = handle();
    tr.input = const_cast<std::uint8_t*>(bytes.data());
    tr.length = 304;
    tr.kind = host::TRANSFORM_DECODE;
    tr.flags_or_length = host::TRANSFORM_DIRECTORY;
    EXPECT_EQ(host::yzrtran(&tr), ST_OK);
    if (tr.output == nullptr) return {};
    const auto* out = static_cast<const std::uint8_t*>(tr.output);
    return std::vector<std::uint8_t>(out, out + 304);
  }
};

TEST_F(transformed_directory_test, the_directory_is_stored_encoded_and_a_plain_one_still_loads) {
  add_header_pages(6);  // the directory and one continuation
  const std::vector<std::uint32_t> before = pages();
  const int records = shared()->header_records;

  const std::vector<std::uint8_t> encoded = stored();
  EXPECT_NE(static_cast<std::int32_t>(kiv::load_u32(encoded.data())), host::HDR_DIRECTORY_TYPE) << "not plain";
  const std::vector<std::uint8_t> plain = decoded(encoded);
  ASSERT_EQ(plain.size(), 304u);
  EXPECT_EQ(static_cast<std::int32_t>(kiv::load_u32(plain.data())), host::HDR_DIRECTORY_TYPE);
  EXPECT_EQ(kiv::load_u16(plain.data() + 14), 6) << "pages";
  EXPECT_EQ(kiv::load_u32(plain.data() + 24), before[0]);
  EXPECT_NE(recs::from_caller(plain.data() + 16).page, 0u) << "a continuation";

  ASSERT_EQ(reload(), ST_OK);
  EXPECT_EQ(pages(), before);
  EXPECT_EQ(shared()->header_records, records);
  EXPECT_EQ(records_walked(), records);

  // The same directory stored plain, as a member saved before it was
  // transformed keeps it, loads the same; the next save encodes it.
  with_page(1, [&](std::uint8_t* p) { std::copy(plain.begin(), plain.end(), p + AREA); });
  ASSERT_EQ(reload(), ST_OK);
  EXPECT_EQ(pages(), before);
  EXPECT_EQ(records_walked(), records);
  ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  ASSERT_EQ(call(host::HDR_ADD, 6, "after"), ST_OK);
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  EXPECT_NE(stored(), plain);
  EXPECT_EQ(kiv::load_u32(decoded(stored()).data() + 8), static_cast<std::uint32_t>(records + 1)) << "record count";
  ASSERT_EQ(reload(), ST_OK);
  EXPECT_EQ(records_walked(), records + 1);
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
}

}  // namespace
