// The stand-in's number reader of the tokenizer and its display manager's
// colours: see host/style_host.h. The display manager's colours are a fixed
// palette; the resource counts its opens so that a colour query that does
// not close it shows as a leak.
#include "host/style_host.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/status.h"
#include "platform/host.h"

namespace platform {

namespace {

struct display_state {
  std::mutex lock;
  std::uint16_t palette[DM_COLOURS][3];
  std::int32_t open = 0;
  display_state();
};

struct display_resource_record {
  int spare = 0;
};

status_t xtoknum(number_token* token, double* value_out) {
  if (token == nullptr || value_out == nullptr || token->text == nullptr || token->length <= 0 ||
      token->length > 64)
    return ST_BAD_ITEM;
  char text[65];
  std::memcpy(text, token->text, static_cast<std::size_t>(token->length));
  text[token->length] = 0;
  // Plain decimal numbers only: no exponents, hexadecimal, infinities or
  // blanks.
  for (int i = 0; i < token->length; ++i)
    if ((text[i] < '0' || text[i] > '9') && text[i] != '.' && text[i] != '-') return ST_BAD_ITEM;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (end != text + token->length || errno == ERANGE || !std::isfinite(v)) return ST_BAD_ITEM;
  *value_out = v;
  return ST_OK;
}

status_t wuggdmc(display_resource* resource, std::int32_t colour, std::uint16_t* rgb_out) {
  auto& s = host::current().area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (rgb_out == nullptr || colour < 1 || colour > DM_COLOURS) return ST_NOT_FOUND;
  if (resource == nullptr) return ST_NOT_FOUND;
  for (int i = 0; i < 3; ++i) rgb_out[i] = s.palette[colour - 1][i];
  return ST_OK;
}

status_t xuropen(display_resource** resource_out) {
  if (resource_out == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
  static display_resource_record record;
  *resource_out = reinterpret_cast<display_resource*>(&record);
  ++s.open;
  return ST_OK;
}

status_t xurclos(display_resource* resource) {
  auto& s = host::current().area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (resource == nullptr || s.open == 0) return ST_BAD_ITEM;
  --s.open;
  return ST_OK;
}

installer install_style_host([](host& h) {
  h.set<::host::xtoknum_slot>(&xtoknum);
  h.set<::host::wuggdmc_slot>(&wuggdmc);
  h.set<::host::xuropen_slot>(&xuropen);
  h.set<::host::xurclos_slot>(&xurclos);
});

leak_check check_display_resource([](host& h, std::vector<std::string>& out) {
  auto& s = h.area<display_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.open != 0)
    out.push_back("display-manager resource opened " + std::to_string(s.open) + " times more than closed");
});

display_state::display_state() {
  // Colour numbers 1 to 15: blue, red, pink, green, cyan, yellow, white,
  // orange, black, magenta, gray, brown, and the system background,
  // secondary background and foreground.
  static const std::uint8_t bytes[DM_COLOURS][3] = {
      {0, 0, 255},     {255, 0, 0},     {255, 0, 128},   {0, 255, 0},     {0, 255, 255},
      {255, 255, 0},   {255, 255, 255}, {255, 128, 0},   {0, 0, 0},       {255, 0, 255},
      {128, 128, 128}, {160, 80, 0},    {255, 255, 255}, {192, 192, 192}, {0, 0, 0}};
  for (int i = 0; i < DM_COLOURS; ++i)
    for (int j = 0; j < 3; ++j) palette[i][j] = static_cast<std::uint16_t>(bytes[i][j] * 257);
}

}  // namespace

}  // namespace platform
