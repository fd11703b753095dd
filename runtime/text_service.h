// The text service: plain routines over the string manager's methods,
// exported in zqistbl. A null manager means the current task's where the
// routine allows it. Routines that take directive arguments take them as a
// typed list with a count.
#pragma once

#include <cstdint>

#include "host/qis_table.h"
#include "runtime/string_manager.h"

namespace qis {

extern "C" {
text_handle qistxt(const char* text, std::int32_t length);
text_handle qisstxt(void* manager, const char* text, std::int32_t length);
text_handle qistxts(const char* text, std::int32_t length, const text_argument* args, std::int32_t count);
text_handle qisstxs(void* manager, const char* text, std::int32_t length, const text_argument* args,
                    std::int32_t count);
text_handle qismsg(std::int32_t set, std::int32_t number);
text_handle qissmsg(void* manager, std::int32_t set, std::int32_t number);
text_handle qismsgs(std::int32_t set, std::int32_t number, const text_argument* args, std::int32_t count);
text_handle qissmgs(void* manager, std::int32_t set, std::int32_t number, const text_argument* args,
                    std::int32_t count);
text_handle qisznam(const char* text, std::int32_t length);
text_handle qisznms(const char* text, std::int32_t length, const text_argument* args, std::int32_t count);
// The text lies in a buffer of the manager kept for the calling task: valid
// until this task's next call on the manager.
status_t qisgstr(void* manager, text_handle handle, const char** text_out, std::int32_t* length_out);
std::int32_t qisslen(text_handle handle);
status_t qissraw(void* manager, text_handle handle, const char** text_out, std::int32_t* length_out);
status_t qissfmt(void* manager, const char* text, std::int32_t length, const char** text_out,
                 std::int32_t* length_out, const text_argument* args, std::int32_t count);
status_t qissmem(void* manager, void* string_set, void** address_out, std::int32_t* length, std::int32_t mode);
}

}  // namespace qis
