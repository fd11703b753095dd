// Format-specification texts and attribute hand-over: splitting a text such
// as "DATE9." into name, width and decimals and looking the format up
// (qissplf), building the text back (qiscrtf), handing the attribute items
// after a marker item to an object (qissetp), and the name of a model item
// (qisiqnm).
#pragma once

#include <cstdint>

#include "host/formats.h"
#include "host/items.h"
#include "host/types.h"
#include "runtime/string_manager.h"

namespace qis {

// Room of a built format text.
constexpr std::int32_t FORMAT_TEXT_BYTES = 45;
// The longest specification text qissplf takes.
constexpr std::int32_t FORMAT_SPEC_BYTES = 46;

extern "C" {
// Every out argument may be null; length -1: NUL-terminated. name_out
// receives 32 bytes; width_out -1 when the text has none.
status_t qissplf(void* library, const char* text, std::int32_t length, char* name_out,
                 name_descriptor* block_out, const void** format_out, std::int32_t* width_out,
                 std::int32_t* decimals_out);
// format null: buffer already holds a name of *length bytes. The buffer
// holds FORMAT_TEXT_BYTES.
status_t qiscrtf(void* library, const void* format, std::int32_t width, std::int32_t decimals, char* buffer,
                 std::int32_t* length);
status_t qissetp(void* object, argument_item* items, std::int32_t count);
text_handle qisiqnm(void* manager, std::int32_t n1, std::int32_t n2, std::int32_t n3, std::int32_t n4);
}

}  // namespace qis
