// What the files of QIS.SERVER share: its constants, the helpers both
// parts of the server call and the method handlers the class table binds.
// Only the server's own files include it.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/items.h"
#include "host/object_records.h"
#include "host/types.h"
#include "output/server.h"
#include "runtime/instance_lock.h"
#include "runtime/trace.h"

namespace qis {

namespace server_internal {

constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t RUN_MODE_NAME = 653;  // names the registry value of the run mode
constexpr std::int32_t NO_SUCH_DESTINATION = 16;
constexpr std::int32_t NO_DESTINATION_NAMED = 18;
constexpr std::int32_t DATA_SET_REPLACED = 21;
constexpr std::int32_t QIA_ID_TOO_LONG = 541;
constexpr std::int32_t ENCODING_UNKNOWN = 681;
constexpr std::int32_t TRANTAB_UNKNOWN = 682;
constexpr std::int32_t TRANTAB_SUBSTITUTED = 239;
// The longest KEY_2020 derived from an encoding.
constexpr std::int32_t DERIVED_2020_BYTES = 50;
constexpr char OVERFLOW_TEXT[] = "QIS Server PBLOCK overflow on OM_PRESENTATION.";
constexpr char INTERNAL_DOCUMENT_NAME[] = "INTERNAL_DOCUMENT";
constexpr std::int32_t BLOCK_LIMIT = 35;  // items a presentation block may hold

// ---- helpers both parts of the server use (server.cpp) ----

server_block* block_of(void* object, const method_context* context);
// A flag item: booleans carry their value in the boolean word.
bool flag_of(const argument_item& item);
argument_item long_item(std::uint16_t key, std::int32_t value);
bool starts_blind(std::string_view text, std::string_view prefix);
status_t logged(status_t st);
std::string_view step_name(const server_block* b);
destination_record* find_id(destination_record* head, std::int32_t id);
destination_record* find_object(destination_record* head, const void* object);
destination_record* find_shared(server_block* b, std::string_view name);
void release_record(server_block* b, destination_record* r, bool destination);
task_control_record* area_of(void* agent);

// Holds the server's instance lock for the life of a method and traces it.
class method_scope {
 public:
  method_scope(void* object, server_block* b, std::int32_t id) : object_(object), b_(b), id_(id) {
    status_ = lock_acquire_reentrant(&b->lock, &taken_);
    trace("Entered.");
  }
  ~method_scope() {
    trace("Exited.");
    if (!st_failed(status_)) lock_release_reentrant(&b_->lock, taken_);
  }
  method_scope(const method_scope&) = delete;
  method_scope& operator=(const method_scope&) = delete;
  status_t status() const { return status_; }

 private:
  void trace(const char* text) {
    if (tracing(&b_->base)) qistrce(static_cast<object_header*>(object_)->cls, nullptr, id_, "%s", text);
  }
  void* object_;
  server_block* b_;
  std::int32_t id_;
  bool taken_ = false;
  status_t status_;
};

// ---- destination statements (server_presentation.cpp) ----

// A message of the server's set in the log, with one substitution.
void note(std::int32_t number, std::string_view text);
status_t server_presentation(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items);

}  // namespace server_internal

}  // namespace qis
