#include "platform/where_host.h"

#include <map>
#include <memory>

#include "host/kernel.h"
#include "host/where_services.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/tasks.h"

namespace platform {

namespace {

// Unwinds from a step end to run_step.
struct step_unwind {
  status_t status;
};

struct owner_state {
  std::mutex lock;
  // (owner, kind) -> record; the records are host memory.
  std::map<std::pair<task_control_record*, std::int32_t>, std::unique_ptr<owner_resource>> records;
};

task_control_record* owner_or_current(task_control_record* owner) {
  return owner != nullptr ? owner : current_task_record()->control;
}

// At an owner's end, what the WHERE session left in the owner's pool goes
// with the owner, as the host's own owner records do.
void end_owner(void* owner_address, std::uint32_t) {
  auto* owner = static_cast<task_control_record*>(owner_address);
  auto& s = host::current().area<owner_state>();
  std::unique_ptr<owner_resource> r;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.records.find({owner, OWNER_WHERE_SESSION});
    if (it == s.records.end()) return;
    r = std::move(it->second);
    s.records.erase(it);
  }
  if (r->session != nullptr && owner->pool != nullptr) owner->pool->release(owner->pool, r->session, 0, 4);
}

owner_resource* yhrget(task_control_record* owner, std::int32_t kind) {
  owner = owner_or_current(owner);
  if (owner == nullptr) return nullptr;
  host& h = host::current();
  auto& s = h.area<owner_state>();
  bool fresh = false;
  owner_resource* answer;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto& slot = s.records[{owner, kind}];
    if (!slot) {
      slot = std::make_unique<owner_resource>();
      fresh = true;
    }
    answer = slot.get();
  }
  if (fresh && kind == OWNER_WHERE_SESSION) {
    auto create = reinterpret_cast<::host::wtrscrt_slot::type*>(
        h.gcb().vector_tables[tables::KERNEL][::host::wtrscrt_slot::index]);
    auto describe = reinterpret_cast<::host::vir2g_slot::type*>(
        h.gcb().vector_tables[tables::KERNEL][::host::vir2g_slot::index]);
    std::uint32_t id = 0;
    if (create != nullptr && describe != nullptr)
      create(owner, &id, answer, describe(as_routine(&end_owner), nullptr));
  }
  return answer;
}

std::uint32_t wztxdotr() { return 0; }

[[noreturn]] void end_the_step(std::int32_t kind, status_t status, bool exit) {
  auto& s = host::current().area<step_state>();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.ends.push_back(step_end{kind, status, exit});
  }
  throw step_unwind{status};
}

void yytabrt(std::int32_t kind, status_t status) { end_the_step(kind, status, false); }
void yexit(std::int32_t code, status_t status) { end_the_step(code, status, true); }

status_t ypsnlog(task_control_record*, const char* text, std::int32_t length) {
  write_line(host::current(), 0, text == nullptr || length <= 0 ? std::string() : std::string(text, length));
  return ST_OK;
}

status_t ypmrelg(std::int32_t set, std::int32_t number, std::int32_t position) {
  host& h = host::current();
  raised_message m;
  m.set = set;
  m.number = number;
  m.values.push_back(std::to_string(position));
  m.text = message_text(h, set, number, m.values);
  write_line(h, 0, m.text);
  auto& s = h.area<message_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.raised.push_back(std::move(m));
  return ST_OK;
}

// The stand-in's session character set is the native one: nothing to do.
status_t xsfixsym(std::int32_t, std::int32_t, std::int32_t, void*) { return ST_OK; }

status_t xncgtok(command_token* out) {
  auto& s = host::current().area<command_stream_state>();
  if (out == nullptr) return ST_BAD_ITEM;
  if (s.position >= s.tokens.size()) {
    *out = command_token{COMMAND_END, 0, "", 0, 0};
    return ST_OK;
  }
  auto& t = s.tokens[s.position];
  *out = command_token{t.kind, t.subkind, t.text.data(), static_cast<std::int32_t>(t.text.size()),
                       static_cast<std::uint8_t>(t.preceded_by_blank)};
  return ST_OK;
}

status_t xncnxcm() {
  auto& s = host::current().area<command_stream_state>();
  if (s.position < s.tokens.size()) ++s.position;
  return ST_OK;
}

installer install_where_host([](host& h) {
  h.set<::host::yhrget_slot>(&yhrget);
  h.set<::host::wztxdotr_slot>(&wztxdotr);
  h.set<::host::yytabrt_slot>(&yytabrt);
  h.set<::host::yexit_slot>(&yexit);
  h.set<::host::ypsnlog_slot>(&ypsnlog);
  h.set<::host::ypmrelg_slot>(&ypmrelg);
  h.set<::host::xsfixsym_slot>(&xsfixsym);
  h.set<::host::xncgtok_slot>(&xncgtok);
  h.set<::host::xncnxcm_slot>(&xncnxcm);
  auto& m = h.area<message_state>();
  m.catalogue[{58, 65}] = "A name at position %1 is longer than 32 characters and was cut.";
  m.catalogue[{58, 70}] = "Too many items in a WHERE list at position %1.";
  m.status_texts[0x8001D006] = "WHERE clause processing could not obtain memory for the clause text.";
  m.status_texts[0x8001D007] = "WHERE clause processing could not make a routine callable.";
  m.status_texts[0x8001D008] = "Syntax error in WHERE clause.";
  m.status_texts[0x8001D014] = "A special string is not allowed in a WHERE clause.";
  m.status_texts[st_code(0x0401D015)] = "The operator <> is read as not equal.";
});

}  // namespace

status_t run_step(const std::function<void()>& work) {
  try {
    work();
  } catch (const step_unwind& e) {
    return e.status == 0 ? 0x80000000u : e.status;
  }
  return ST_OK;
}

}  // namespace platform
