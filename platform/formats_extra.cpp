// Format-specification texts of the stand-in: zspltfm splits a text into
// name, width and decimals; xfrshow names a format handle or reference.
#include <cstring>
#include <string>

#include "host/format_texts.h"
#include "host/formats.h"
#include "host/status.h"
#include "platform/formats.h"
#include "platform/host.h"

namespace platform {

namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// [$]name[width].[decimals], the name made of letters and "_" (digits only
// inside it, followed by more letters).
status_t zspltfm(const format_split_request* request, char* name, std::int32_t* width,
                 std::int32_t* decimals) {
  // The caller's name buffer must hold 32 bytes, while width and decimals may be null when not
  // wanted. A length of 0 passes here and fails later for want of a period.
  if (request == nullptr || request->text == nullptr || request->length < 0 || name == nullptr)
    return ST_BAD_ITEM;
  const char* t = request->text;
  const std::int32_t n = request->length;
  // The name is padded with blanks to 32 bytes and has no terminator. A text refused further down
  // can leave part of a name behind.
  std::memset(name, ' ', 32);
  std::int32_t i = 0, k = 0;
  if (i < n && t[i] == '$') name[k++] = t[i++];
  while (i < n) {
    if (letter(t[i])) {
      if (k == 32) return FMT_BAD_REQUEST;
      name[k++] = t[i++];
      continue;
    }
    std::int32_t j = i;
    while (j < n && digit(t[j])) ++j;
    // Digits join the name only when something precedes them and a letter follows. In
    // "E8601DA10.2" the run 8601 is followed by "D" and stays in the name, while 10 is followed by
    // "." and becomes the width.
    if (j > i && k > 0 && j < n && letter(t[j])) {
      if (k + (j - i) > 32) return FMT_BAD_REQUEST;
      while (i < j) name[k++] = t[i++];
      continue;
    }
    break;
  }
  // Reads digits at i and gives -1 when there are none, so an absent width differs from a written
  // 0. The limit is tested after each digit, which keeps v far from overflowing.
  auto number = [&](std::int32_t* out) {
    std::int32_t v = -1;
    while (i < n && digit(t[i])) {
      v = (v < 0 ? 0 : v) * 10 + (t[i++] - '0');
      if (v > 32767) return false;
    }
    if (out != nullptr) *out = v;
    return true;
  };
  // The period is required even without a width: "DATE." passes with width -1, but "F8" is
  // refused.
  if (!number(width) || i >= n || t[i] != '.') return FMT_BAD_REQUEST;
  ++i;
  if (!number(decimals)) return FMT_BAD_REQUEST;
  if (i < n && t[i] == '.' && i + 1 == n) ++i;  // ".5" gains a second "."
  if (i != n) return FMT_BAD_REQUEST;
  return ST_OK;
}

// The host's own lookup, through its table (the stand-in has no module
// anchor of its own).
status_t xfrname(task_control_record* owner, const char* name, std::int32_t length, std::int32_t kind,
                 name_descriptor* descriptor, const void** handle) {
  using slot = ::host::xfrname_slot;
  routine r = host::current().gcb().vector_tables[slot::table][slot::index];
  if (r == nullptr) return ST_NO_ROUTINE;
  return reinterpret_cast<slot::type*>(r)(owner, name, length, kind, descriptor, handle);
}

status_t xfrshow(void* library, const void* format, char* name) {
  static const char* names[] = {"F", "BEST", "$", "DATE", "TIME", "DATETIME", "E", "HEX"};
  if (name == nullptr || format == nullptr) return ST_BAD_ITEM;
  const auto reference = reinterpret_cast<std::uintptr_t>(format);
  // The argument may be either a reference number or a handle, so each candidate is tried both
  // ways. A candidate whose lookup fails is passed over.
  for (const char* candidate : names) {
    if (static_cast<std::uintptr_t>(format_reference(candidate)) == reference) {
      std::memset(name, ' ', 32);
      std::memcpy(name, candidate, std::strlen(candidate));
      return ST_OK;
    }
    name_descriptor d{};
    const void* h = nullptr;
    if (xfrname(static_cast<task_control_record*>(library), candidate,
                static_cast<std::int32_t>(std::strlen(candidate)), NAME_FORMAT, &d, &h) == ST_OK &&
        h == format) {
      std::memset(name, ' ', 32);
      std::memcpy(name, candidate, std::strlen(candidate));
      return ST_OK;
    }
  }
  return FMT_NOT_FOUND;
}

status_t format_into(const void* handle, const void* value, std::int32_t value_length, char* output,
                     std::int32_t width) {
  if (output == nullptr || width <= 0) return FMT_BAD_REQUEST;
  // The output is blanked before the routine is looked up, so it holds blanks even when
  // ST_NO_ROUTINE comes back.
  std::memset(output, ' ', static_cast<std::size_t>(width));
  format_request_block q{};
  q.width = width;
  q.value = value;
  q.value_length = value_length;
  q.output = output;
  q.output_capacity = width;
  using slot = ::host::xffmt_slot;
  routine r = host::current().gcb().vector_tables[slot::table][slot::index];
  if (r == nullptr) return ST_NO_ROUTINE;
  return reinterpret_cast<slot::type*>(r)(&q, handle);
}

// A null text or negative length is passed on as length 0.
status_t xfxpc(const void* handle, const char* text, std::int32_t length, char* output, std::int32_t width) {
  return format_into(handle, text, text == nullptr || length < 0 ? 0 : length, output, width);
}

status_t xpfs(const void* handle, double value, char* output, std::int32_t width) {
  // The block points at the parameter itself, so the pointer is good only during this call.
  return format_into(handle, &value, 8, output, width);
}

installer install_format_texts([](host& h) {
  h.set<::host::xfxpc_slot>(&xfxpc);
  h.set<::host::xpfs_slot>(&xpfs);
  h.set<::host::zspltfm_slot>(&zspltfm);
  h.set<::host::xfrshow_slot>(&xfrshow);
});

}  // namespace

}  // namespace platform
