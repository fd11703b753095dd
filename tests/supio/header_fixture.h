// A member of records_test with header-record processing started: requests
// to the header-record service (yzrhset) built from a code, a type, a text
// and a sub-code, and the record the last request handed out.
#pragma once

#include <string>
#include <vector>

#include "supio/header_records.h"
#include "tests/supio/records_fixture.h"

class header_test : public records_test {
 protected:
  void SetUp() override {
    records_test::SetUp();
    ASSERT_EQ(call(host::HDR_LOAD_DIRECTORY), ST_OK);
    ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  }
  void TearDown() override {
    if (m_ != nullptr && (handle()->request_state & host::RQ_HEADERS_ON) != 0) call(host::HDR_TERM);
    records_test::TearDown();
  }

  status_t call(std::uint16_t code, std::int32_t type = 0, const std::string& text = "",
                std::uint16_t sub = 0, std::uint8_t* id = nullptr) {
    last_ = host::header_record_request{};
    last_.open = &m_->open;
    last_.code = code;
    last_.type = type;
    last_.sub_code = sub;
    last_.id = id;
    if (code == host::HDR_ADD) {
      text_ = text;
      last_.record = reinterpret_cast<std::uint8_t*>(text_.data());
      last_.length = static_cast<std::int32_t>(text_.size());
    }
    return recs::yzrhset(&last_);
  }
  std::string returned() const {
    return std::string(reinterpret_cast<const char*>(last_.record), static_cast<std::size_t>(last_.length));
  }
  // The records of one type (every type: 0) a walk hands out, as
  // "type:text", in order.
  std::vector<std::string> walk(std::int32_t type) {
    std::vector<std::string> out;
    EXPECT_EQ(call(host::HDR_POINT, type, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
    status_t st;
    while ((st = call(host::HDR_NEXT)) == ST_OK) out.push_back(std::to_string(last_.type) + ":" + returned());
    EXPECT_EQ(st, host::RS_END);
    return out;
  }

  host::header_record_request last_{};
  std::string text_;
};
