// What the files of QIS.MANAGER share: its constants, the helpers every
// part of the manager calls and the method handlers the class table binds.
// Only the manager's own files include it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "host/items.h"
#include "host/object_records.h"
#include "host/types.h"
#include "output/manager.h"

namespace qis {

namespace manager_internal {

constexpr std::int32_t ALL_EVENTS = -666;
constexpr std::uint32_t SESSION_TITLES_AGAIN = 0x2000000;
constexpr std::int32_t SIGNAL_FAILED = 1012;
constexpr std::int32_t NAME_LIMIT = 31;
constexpr std::int32_t PROXY_ATTACH = 3;  // OM_PROXY item 0
constexpr std::int32_t PROXY_DETACH = 4;
constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t FORMCHAR_NOTE = 569;        // the session's FORMCHAR is not the default
constexpr std::int32_t DUPLICATE_BY_COLUMN = 667;  // a BY variable's column repeats another's name
constexpr std::uint32_t SESSION_YIELD = 0x100;     // let other host tasks run during long BY-group steps
constexpr std::uint32_t SESSION_FORMCHAR_TOLD = 0x20000000;
constexpr std::uint32_t SESSION_LISTING_KINDS = 0xEFA05A;

// ---- helpers every part of the manager uses (manager.cpp) ----

manager_block* block_of(void* object, const method_context* context);
class_record* class_of(void* object);
status_t get_attributes(void* object, std::int32_t count, argument_item* items);
status_t set_attributes(void* object, std::int32_t count, argument_item* items);
status_t delete_object(void* object, std::int32_t count = 0, argument_item* items = nullptr);
// An object of a class handle, made through the class's constructor cell;
// more items follow the result item.
status_t construct(class_record* cls, std::vector<argument_item> more, void** made);
task_control_record* task_of(const manager_block* b);
bool out_of_memory(status_t st);
// Producer-facing methods log their failure, signal the task and answer 0,
// so that the step goes on; running out of memory is answered as it is.
status_t producer_exit(const manager_block* b, status_t st);
std::string_view handle_text(void* manager, text_handle h);
// A name item's text handle: a handle as it is, a text interned.
text_handle handle_of(void* manager, const argument_item& it);
argument_item object_item(std::uint16_t key, void* object);
argument_item long_item(std::uint16_t key, std::int32_t value);
status_t notify(void* manager, std::int32_t method, std::int32_t event, std::int32_t datum, void* argument,
                std::uint16_t argument_key);
status_t reset_filter(manager_block* b);
status_t restrict_to_document(void* manager);
std::string_view application(const manager_block* b);
// The manager's list is read anew where a run or a proxied step starts.
status_t refresh_destinations(manager_block* b);
void count_occurrence(manager_block* b, path_node* node, const void* step_name);
status_t do_titles(manager_block* b, void** objects, std::int32_t count, bool note_mode, std::int32_t title_flag,
                   path_node* node, std::int32_t title_index);
status_t release_pt(manager_block* b, bool with_page);

// ---- BY groups and captures (manager_bygroups.cpp) ----

status_t close_bygroup(void* manager, manager_block* b);
status_t end_capture(void* manager, manager_block* b);
// An add or a note ends the open capture unless the add keeps it
// (KEY_ADDRESS 0).
status_t end_capture_before(void* manager, manager_block* b, std::int32_t count, const argument_item* items);

// ---- queries (manager_queries.cpp) ----

status_t query_list(manager_block* b, std::int32_t count, argument_item* items);

// ---- the method handlers the class binds, by file ----

// manager_bygroups.cpp
status_t manager_batch(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items);
status_t manager_bygroup(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);
status_t manager_bycast(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items);
status_t manager_group(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items);
status_t manager_end_run(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);
// manager_titles.cpp
status_t manager_add_output(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
status_t manager_end_output(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
status_t manager_title(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items);
status_t manager_note(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);
status_t manager_page(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);
// manager_queries.cpp
status_t manager_pass(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);
status_t manager_query_list(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
status_t manager_get_qia(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);
status_t manager_query(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items);
status_t manager_dataset(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);

}  // namespace manager_internal

}  // namespace qis
