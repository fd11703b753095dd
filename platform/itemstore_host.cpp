// Stand-in services of the item-store area: wzdttme, wkread, yhanchr, ypmrlog.
#include "platform/itemstore_host.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "host/itemstore_host.h"
#include "platform/compression.h"
#include "platform/host.h"
#include "platform/messages.h"

namespace platform {

namespace {

// Seconds from the start of 1960 to the start of 1970.
constexpr double EPOCH_SHIFT = 315619200.0;

// The lock guards the other fields. The anchor sits in the area itself, so the address yhanchr
// hands out holds until the host's areas are cleared.
struct itemstore_host_state {
  std::mutex lock;
  std::function<double()> clock;
  ::host::itemstore_anchor anchor{};
  bool anchor_ready = false;
};

itemstore_host_state& state() { return host::current().area<itemstore_host_state>(); }

status_t wzdttme(double* now) {
  if (now == nullptr) return ST_BAD_ITEM;
  auto& s = state();
  std::function<double()> clock;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Works on a copy, so the clock runs without the lock and may itself call set_clock.
    clock = s.clock;
  }
  if (clock) {
    *now = clock();
  } else {
    // The system clock counts from 1970, so the shift is added: one minute into 1970 gives 60 +
    // 315619200 = 315619260.
    auto t = std::chrono::system_clock::now().time_since_epoch();
    *now = std::chrono::duration<double>(t).count() + EPOCH_SHIFT;
  }
  return ST_OK;
}

// The length reported is that of the whole text, while the copy stops at capacity and adds no
// closing zero. "Message 63/7" has 12 characters: with a capacity of 8 the buffer gets "Message "
// and the length is still 12, which shows the caller that text was cut.
status_t wkread(std::int32_t set, std::int32_t number, char* buffer, std::int32_t capacity,
                std::int32_t* length_out) {
  host& h = host::current();
  std::string text;
  {
    auto& m = h.area<message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    auto it = m.catalogue.find({set, number});
    // An entry the catalogue lacks reads back as a text naming it, as a
    // host with an incomplete catalogue shows it.
    text = it != m.catalogue.end() ? it->second
                                   : "Message " + std::to_string(set) + "/" + std::to_string(number);
  }
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(text.size());
  if (buffer != nullptr && capacity > 0)
    std::memcpy(buffer, text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity)));
  return ST_OK;
}

status_t ypmrlog(std::int32_t set, std::int32_t number, const char* text, std::int32_t length, std::int32_t value) {
  host& h = host::current();
  raised_message m;
  m.set = set;
  m.number = number;
  // A missing text still takes the first place as an empty value, so the number stays second.
  m.values.push_back(text != nullptr && length > 0 ? std::string(text, static_cast<std::size_t>(length)) : "");
  m.values.push_back(std::to_string(value));
  m.text = message_text(h, set, number, m.values);
  write_line(h, 0, m.text);
  auto& s = h.area<message_state>();
  // Held only for the append, not while the text is built and written.
  std::lock_guard<std::mutex> g(s.lock);
  s.raised.push_back(std::move(m));
  return ST_OK;
}

::host::itemstore_anchor* yhanchr() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Filled on the first call only; later calls must not reset a lock that may be in use by then.
  if (!s.anchor_ready) {
    auto& a = s.anchor;
    a.list_lock = host_lock{LOCK_KIND, 0, nullptr};
    a.list_recursion = 0;
    a.pool = host::current().gcb().default_pool;
    for (compression_request* t : {&a.data_template, &a.directory_template}) {
      *t = compression_request{};
      t->routine = &compression_service;
    }
    a.directory_template.host_context = directory_compressor;
    static const char* const words[5] = {"Item store", "Directory", "Item", "Link", "Entry"};
    for (unsigned i = 0; i < 5; ++i)
      a.kind_words[i] = ::host::kind_word{static_cast<std::int32_t>(std::strlen(words[i])), words[i]};
    s.anchor_ready = true;
  }
  return &s.anchor;
}

installer install_itemstore_host([](host& h) {
  h.set<::host::wzdttme_slot>(&wzdttme);
  h.set<::host::wkread_slot>(&wkread);
  h.set<::host::yhanchr_slot>(&yhanchr);
  h.set<::host::ypmrlog_slot>(&ypmrlog);
  auto& m = h.area<message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  // Without this entry wkread would answer "Message 63/260".
  m.catalogue[{63, 260}] = "The free space chain of page %2 of %1 is damaged.";
});

}  // namespace

void set_clock(host& h, std::function<double()> clock) {
  auto& s = h.area<itemstore_host_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // A wzdttme call that has already copied the old clock still finishes with it.
  s.clock = std::move(clock);
}

}  // namespace platform
