// Colour names in every notation, conversions between colour spaces, the
// registry's user colours and the per-session colour cache.
#include "templates/colours.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/display_colours.h"
#include "host/kernel_tasks.h"
#include "host/registry.h"
#include "host/sessions.h"
#include "host/status.h"
#include "host/supervisor_options.h"
#include "host/supervisor_tasks.h"
#include "host/types.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/tasks.h"
#include "runtime/session.h"
#include "runtime/support/sorted_table.h"
#include "templates/colour_tables.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using namespace tmpl;

constexpr double TOLERANCE = 1e-9;

// Resolves a name through ggcolor. kind is set before the call because it selects the colour space
// of the answer; the class is handed back only when cls is given.
colour_record ask(const std::string& name, std::int32_t kind, std::int32_t* cls = nullptr,
                  double factor = 1) {
  colour_record r{};
  r.kind = kind;
  r.black_generation = factor;
  std::int32_t c = ggcolor(name.data(), static_cast<std::int32_t>(name.size()), &r);
  if (cls != nullptr) *cls = c;
  return r;
}

// The control record of the running task, under which the tests set options and look up or delete
// resources.
task_control_record* task_owner() { return v_global_gcb_anchor->current_task()->control; }

class colours_test : public qis_test {};

// Channels are fractions of 1. A name that is not recognised is expected as CLASS_NONE with the
// mid-gray 0.5, 0.5, 0.5.
struct notation_case {
  const char* name;
  std::int32_t cls;
  double red, green, blue;
};

TEST_F(colours_test, notations_resolve_to_their_class_and_colour) {
  // Hex 80 is 128 of 255, about 0.50196, far enough from 0.5 for TOLERANCE to tell a decoded 80
  // from the gray of an unknown name.
  const double h = 128 / 255.0;
  // 00FF00FF is full magenta under full black, hence 0, 0, 0; FF000000 is full cyan, hence 0, 1,
  // 1. In H0B48080 the hue is 0B4 = 180, and lightness and saturation are both h. As h is above
  // 0.5, the top channel is h + h - h * h and the bottom one is 2 * h less that, which leaves h *
  // h. V0B48080 has value h, so its lowest channel is h * (1 - h).
  const notation_case cases[] = {
      {"#FF8000", CLASS_HASH, 1, h, 0},
      {"CXFF8000", CLASS_CX, 1, h, 0},
      {"cxff8000", CLASS_CX, 1, h, 0},
      {"#FF80", CLASS_NONE, 0.5, 0.5, 0.5},
      {"#FF80ZZ", CLASS_NONE, 0.5, 0.5, 0.5},
      {"CXFF80ZZ", CLASS_NONE, 0.5, 0.5, 0.5},
      {"00FF00FF", CLASS_CMYK, 0, 0, 0},
      {"FF000000", CLASS_CMYK, 0, 1, 1},
      // HLS puts blue at 0: hue 180 is a yellow; HSV puts red at 0: a cyan.
      {"H0B48080", CLASS_HLS, 2 * h - h * h, 2 * h - h * h, h * h},
      {"V0B48080", CLASS_HSV, h * (1 - h), h, h},
      {"GRAY80", CLASS_GRAY, h, h, h},
      {"GREY80", CLASS_GRAY, h, h, h},
      {"GRAY80XYZ", CLASS_GRAY, h, h, h},
      {"GRAYBLUE", CLASS_NONE, 0.5, 0.5, 0.5},
      {"GRAY", CLASS_BASIC, h, h, h},
      {"CHARCOAL", CLASS_BASIC, 79 / 255.0, 79 / 255.0, 79 / 255.0},
      {"charcoal", CLASS_BASIC, 79 / 255.0, 79 / 255.0, 79 / 255.0},
      {"red", CLASS_BASIC, 1, 0, 0},
      {"DMRED", CLASS_DISPLAY_MANAGER, 1, 0, 0},
      {"sysback", CLASS_DISPLAY_MANAGER, 1, 1, 1},
      {"DMMAGENTA", CLASS_NONE, 0.5, 0.5, 0.5},
      {"LIGRYBR", CLASS_ABBREVIATED, 166 / 255.0, 161 / 255.0, 138 / 255.0},
      {"VIV", CLASS_ABBREVIATED, 83 / 255.0, 9 / 255.0, 140 / 255.0},
      {"PAY", CLASS_ABBREVIATED, 217 / 255.0, 229 / 255.0, 176 / 255.0},
      {"MOR", CLASS_ABBREVIATED, 115 / 255.0, 46 / 255.0, 58 / 255.0},
      {"BLR", CLASS_ABBREVIATED, 25 / 255.0, 23 / 255.0, 23 / 255.0},
      {"NOSUCHCOLOUR", CLASS_NONE, 0.5, 0.5, 0.5},
  };
  for (const notation_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t cls = -1;
    colour_record r = ask(c.name, COLOUR_RGB, &cls);
    EXPECT_EQ(cls, c.cls);
    EXPECT_EQ(r.kind, COLOUR_RGB);
    EXPECT_NEAR(r.c[0], c.red, TOLERANCE);
    EXPECT_NEAR(r.c[1], c.green, TOLERANCE);
    EXPECT_NEAR(r.c[2], c.blue, TOLERANCE);
  }
}

// Asking for the space a code is written in gives its own numbers: FF becomes 1, and a hue stays
// in degrees. H1E08080 starts with 1E0 = 480, and 480 - 360 gives the 120 expected at the end.
TEST_F(colours_test, codes_come_back_in_their_own_space_unchanged) {
  const double h = 128 / 255.0;
  colour_record cmyk = ask("00FF00FF", COLOUR_CMYK);
  EXPECT_EQ(cmyk.c[0], 0);
  EXPECT_EQ(cmyk.c[1], 1);
  EXPECT_EQ(cmyk.c[2], 0);
  EXPECT_EQ(cmyk.c[3], 1);
  colour_record hls = ask("H0B48080", COLOUR_HLS);
  EXPECT_EQ(hls.c[0], 180);
  EXPECT_DOUBLE_EQ(hls.c[1], h);
  EXPECT_DOUBLE_EQ(hls.c[2], h);
  colour_record hsv = ask("V0B48080", COLOUR_HSV);
  EXPECT_EQ(hsv.c[0], 180);
  colour_record gray = ask("GRAY80", COLOUR_GRAY);
  EXPECT_DOUBLE_EQ(gray.c[0], h);
  EXPECT_DOUBLE_EQ(gray.c[2], h);
  // Hue digits are taken modulo 360.
  EXPECT_EQ(ask("H1E08080", COLOUR_HLS).c[0], 120);
}

TEST_F(colours_test, descriptive_names) {
  std::int32_t cls = 0;
  colour_record a = ask("VERY LIGHT BLUE", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_DESCRIPTIVE);
  // Case, hyphens, underscores and a missing gap between the first two words must not matter; the
  // channels are compared with the first spelling's.
  for (const char* other : {"very-light-blue", "VERYLIGHT BLUE", "very_light_blue"}) {
    SCOPED_TRACE(other);
    colour_record b = ask(other, COLOUR_RGB, &cls);
    EXPECT_EQ(cls, CLASS_DESCRIPTIVE);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(a.c[i], b.c[i]);
  }
  // Lightness 0.83, full saturation, pure blue.
  EXPECT_NEAR(a.c[0], 0.66, 1e-9);
  // At full saturation and lightness 0.83 the top channel is 1 and the bottom one 2 * 0.83 - 1 =
  // 0.66, which is the red checked above.
  EXPECT_NEAR(a.c[2], 1.0, 1e-9);

  struct hue_case {
    const char* name;
    double hue;
  };
  // Blue is 0 (or 360), red 120 and green 240. Two plain hues meet halfway: BLUE GREEN is between
  // 360 and 240, so 300. An -ISH word moves the hue a quarter of the way: REDDISH PURPLE goes from
  // 60 towards 120 and stops at 75, GREENISH BLUE from 360 towards 240 and stops at 330. Without a
  // hue the quarter is taken of the plain angle, so LIGHT GREENISH is 240 / 4 = 60 and not 330.
  const hue_case hues[] = {{"BLUE GREEN", 300},   {"GREEN BLUE", 300},    {"BLUE RED", 60},
                           {"DARK RED", 120},     {"REDDISH PURPLE", 75}, {"GREENISH BLUE", 330},
                           {"BLUISH GREEN", 270}, {"GRAYISH BLUE", 0},
                           // A tint without a hue moves a quarter of the way from 0.
                           {"REDDISH", 30},       {"PURPLISH", 15},       {"LIGHT GREENISH", 60},
                           {"BLUISH", 0}};
  for (const hue_case& c : hues) {
    SCOPED_TRACE(c.name);
    colour_record r = ask(c.name, COLOUR_HLS, &cls);
    EXPECT_EQ(cls, CLASS_DESCRIPTIVE);
    EXPECT_EQ(r.c[0], c.hue);
  }
  // Lightness words act on channel 1 and saturation words on channel 2, so these two checks read
  // different channels.
  EXPECT_NEAR(ask("DARK RED", COLOUR_HLS).c[1], 0.37, 1e-9);
  EXPECT_NEAR(ask("GRAYISH BLUE", COLOUR_HLS).c[2], 0.25, 1e-9);
  // Words alone that name no hue: black, white and gray are colours, other
  // lightness or saturation words are not.
  EXPECT_EQ(ask("WHITE SMOKE", COLOUR_RGB, &cls).c[0], 1);
  EXPECT_EQ(cls, CLASS_DESCRIPTIVE);
  ask("VIVID", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_NONE);
}

TEST_F(colours_test, abbreviated_codes_decode_only_when_every_part_is_known) {
  std::int32_t cls = 0;
  ask("LIGRBR", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_ABBREVIATED);
  // A stray last letter, a run of repeated hue parts and an unknown ending each reject the whole
  // name; the part that was understood is not used.
  for (const char* bad : {"LIGRBRX", "LIGRBRBRBR", "VIQ"}) {
    SCOPED_TRACE(bad);
    ask(bad, COLOUR_RGB, &cls);
    EXPECT_EQ(cls, CLASS_NONE);
  }
  // The packed form: prefix LI (7) with hues GR (4) and BR (7).
  std::int32_t row = -1;
  // row indexes colcode in the next checks, so a failed lookup has to stop the test here.
  ASSERT_TRUE(is_ZELMOAT_clr("LIGRBR", 6, &row));
  // Each byte holds two codes of four bits: 7 * 16 + 4 is prefix 7 with first hue 4, and 7 * 16 is
  // second hue 7 with nothing after it.
  EXPECT_EQ(colcode[row].code[0], 7 * 16 + 4);
  EXPECT_EQ(colcode[row].code[1], 7 * 16);
}

TEST_F(colours_test, tables_are_sorted_for_bisection) {
  // Each row is looked up by its own name and must come back at its own index. A row out of order
  // could be missed by the bisection, and of two equal names one would answer with the other's
  // row.
  for (std::int32_t i = 0; i < BASIC_COLOURS; ++i) {
    std::int32_t row = -1;
    ASSERT_TRUE(is_BASIC_clr(spcols[i].name, 8, &row)) << i;
    EXPECT_EQ(row, i);
  }
  for (std::int32_t i = 0; i < DISPLAY_COLOURS; ++i) {
    std::int32_t row = -1;
    ASSERT_TRUE(is_DM_clr(DMclrs[i].name, 8, &row)) << i;
    EXPECT_EQ(row, i);
  }
  // Strictly less also rules out two rows with the same code. memcmp compares the bytes as
  // unsigned, so a first byte of 128 or more still sorts last.
  for (std::int32_t i = 1; i < COLOUR_CODES; ++i)
    EXPECT_LT(std::memcmp(colcode[i - 1].code, colcode[i].code, 2), 0) << i;
  // Fallback rows of the display-manager names are their basic colours.
  EXPECT_EQ(std::string(spcols[DMclrs[6].fallback].name, 7), "MAGENTA");
  EXPECT_EQ(std::string(spcols[DMclrs[14].fallback].name, 4), "GRAY");
}

TEST_F(colours_test, conversions_round_trip) {
  // Besides the plain hues, the list has black, white and gray. Their channels are equal, so there
  // is no spread to divide by when hue and saturation are worked out, and they must still come
  // back unchanged.
  const double colours[][3] = {{1, 0, 0},         {0, 1, 0}, {0, 0, 1}, {1, 1, 0},      {1, 0.5, 0},
                               {0.25, 0.5, 0.75}, {0, 0, 0}, {1, 1, 1}, {0.5, 0.5, 0.5}};
  for (const auto& c : colours) {
    SCOPED_TRACE(::testing::Message() << c[0] << " " << c[1] << " " << c[2]);
    // The conversions rewrite the record in place, so each round trip starts from a fresh copy of
    // the colour.
    auto rgb = [&] {
      colour_record r{};
      r.kind = COLOUR_RGB;
      for (int i = 0; i < 3; ++i) r.c[i] = c[i];
      return r;
    };
    auto same = [&](const colour_record& r) {
      EXPECT_EQ(r.kind, COLOUR_RGB);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.c[i], c[i], 1e-12);
    };
    colour_record r = rgb();
    rgb2hls(r);
    EXPECT_EQ(r.kind, COLOUR_HLS);
    hls2rgb(r);
    same(r);
    r = rgb();
    rgb2hsv(r);
    EXPECT_EQ(r.kind, COLOUR_HSV);
    hsv2rgb(r);
    same(r);
    r = rgb();
    rgb2cmy(r);
    EXPECT_EQ(r.kind, COLOUR_CMY);
    // rgb2cmy is its own inverse, since each channel becomes 1 less itself: 0.25 turns into 0.75
    // and back. The second call also has to restore the kind.
    rgb2cmy(r);
    same(r);
    // The factor may change how the colour is split between the inks and black, but not the colour
    // that cmyk2rgb gives back.
    for (double factor : {1.0, 0.5, 0.0}) {
      r = rgb();
      rgb2cmyk(r, factor);
      EXPECT_EQ(r.kind, COLOUR_CMYK);
      cmyk2rgb(r);
      same(r);
    }
  }
  // The known hues of each convention.
  colour_record r{};
  r.kind = COLOUR_RGB;
  r.c[0] = 1;
  rgb2hls(r);
  EXPECT_EQ(r.c[0], 120);
  r = colour_record{COLOUR_RGB, 0, {0, 0, 1, 0}};
  rgb2hsv(r);
  EXPECT_EQ(r.c[0], 240);
  // An HSV hue of 360 or more falls outside the six sectors.
  r = colour_record{COLOUR_HSV, 0, {360, 1, 1, 0}};
  // 360 / 60 is sector 6, and the sectors run from 0 to 5. The hue is not wrapped here, unlike the
  // hue digits of a code, and the result is the gray of an unknown name.
  hsv2rgb(r);
  EXPECT_EQ(r.c[0], 0.5);
  EXPECT_EQ(r.c[2], 0.5);
  // RGB bytes round to nearest.
  r = colour_record{COLOUR_RGB, 0, {1, 128 / 255.0, 0.3, 0}};
  rgb2bytes(r);
  EXPECT_EQ(r.kind, COLOUR_RGB_BYTES);
  EXPECT_EQ(rgb_bytes(r)[0], 255);
  EXPECT_EQ(rgb_bytes(r)[1], 128);
  // 0.3 * 255 is 76.5, which goes up to 77; cutting off the fraction would give 76.
  EXPECT_EQ(rgb_bytes(r)[2], 77);
}

TEST_F(colours_test, gray_of_a_colour_that_is_not_gray_is_noted) {
  auto& messages = host().area<platform::message_state>();
  colour_record r = ask("RED", COLOUR_GRAY);
  // Full red weighs 0.3, and 0.0005 is added to the level, as the GRAY answer below also shows.
  EXPECT_DOUBLE_EQ(r.c[0], 0.3005);
  ASSERT_EQ(messages.raised.size(), 1u);
  EXPECT_EQ(messages.raised[0].set, 249);
  EXPECT_EQ(messages.raised[0].number, 121);
  EXPECT_EQ(messages.raised[0].values, (std::vector<std::string>{"RED", "76"}));
  r = ask("GRAY", COLOUR_GRAY);
  EXPECT_NEAR(r.c[0], 128 / 255.0 + 0.0005, 1e-12);
  // The count stays at 1: GRAY loses nothing when turned into a gray, so no second message is
  // raised.
  EXPECT_EQ(messages.raised.size(), 1u);
}

TEST_F(colours_test, getcolor_writes_bytes_only_for_a_known_name) {
  std::uint8_t area[12];
  // The filler shows stray writes. getcolor puts its three bytes at offsets 8 to 10, so 7 and 11
  // must keep 0xEE.
  std::memset(area, 0xEE, sizeof area);
  EXPECT_EQ(getcolor("#FF8000", 7, area), CLASS_HASH);
  EXPECT_EQ(area[8], 255);
  EXPECT_EQ(area[9], 128);
  EXPECT_EQ(area[10], 0);
  EXPECT_EQ(area[7], 0xEE);
  EXPECT_EQ(area[11], 0xEE);
  std::memset(area, 0xEE, sizeof area);
  EXPECT_EQ(getcolor("NOSUCH", 6, area), CLASS_NONE);
  // An unknown name leaves the area untouched, so a caller has to look at the class before using
  // the bytes.
  for (std::uint8_t b : area) EXPECT_EQ(b, 0xEE);
}

TEST_F(colours_test, hostile_names_are_not_recognised) {
  const std::string longest(COLOUR_NAME_MAX, 'A');
  std::int32_t cls = -1;
  // One character more than COLOUR_NAME_MAX must be refused.
  ask(longest + "A", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_NONE);
  colour_record r{};
  EXPECT_EQ(ggcolor(nullptr, 5, &r), CLASS_NONE);
  EXPECT_EQ(r.c[0], 0.5);
  EXPECT_EQ(ggcolor("RED", -1, &r), CLASS_NONE);
  // The record is optional: with none to fill, the class is still worked out and returned.
  EXPECT_EQ(ggcolor("RED", 3, nullptr), CLASS_BASIC);
  EXPECT_EQ(ggcolor(std::string(8, '\0').data(), 8, &r), CLASS_NONE);
  EXPECT_EQ(gdcvhex("FF", 2), 255);
  EXPECT_EQ(gdcvhex("1A3", 3), 0x1A3);
  // Digits that are not hex give 0, the same as 00 does, so the result alone cannot tell a bad
  // code from a zero.
  EXPECT_EQ(gdcvhex("ZZ", 2), 0);
}

TEST_F(colours_test, no_memory_for_the_cache_gives_an_unknown_colour_and_the_note) {
  {
    auto& pools = host().area<platform::pool_state>();
    // The inner block lets go of the lock before ask runs, so it is not held while the colour code
    // allocates.
    std::lock_guard<std::mutex> g(pools.lock);
    // From here the next allocation fails; the -1 set further down ends this.
    pools.fail_after = 0;
  }
  std::int32_t cls = -1;
  colour_record r = ask("RED", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_NONE);
  EXPECT_EQ(r.c[0], 0.5);
  {
    auto& pools = host().area<platform::pool_state>();
    std::lock_guard<std::mutex> g(pools.lock);
    pools.fail_after = -1;
  }
  auto& messages = host().area<platform::message_state>();
  ASSERT_FALSE(messages.raised.empty());
  EXPECT_EQ(messages.raised.back().status, ST_NO_MEMORY);
  // The failure is not remembered: the same name now resolves, and green is the 0 of RED rather
  // than the 0.5 of an unknown colour.
  EXPECT_EQ(ask("RED", COLOUR_RGB, &cls).c[1], 0);
  EXPECT_EQ(cls, CLASS_BASIC);
}

// The display manager is asked through its resource in a run mode that has
// it; otherwise the fallback colour is used.
std::int32_t dm_queries = 0;
// Refuses a null resource, so an answer proves that the caller opened one first. Blue is 32768
// because the fallback red has 0 there, which shows where a colour came from.
status_t fake_wuggdmc(display_resource* resource, std::int32_t colour, std::uint16_t* rgb) {
  ++dm_queries;
  if (resource == nullptr) return ST_NOT_FOUND;
  rgb[0] = static_cast<std::uint16_t>(colour == 2 ? 65535 : 0);
  rgb[1] = 0;
  rgb[2] = 32768;
  return ST_OK;
}

TEST_F(colours_test, display_manager_colours_come_from_the_host_in_its_run_mode) {
  dm_queries = 0;
  host().set<::host::wuggdmc_slot>(&fake_wuggdmc);
  // This has to come before the run mode is set: blue is 0 from the fallback, and the host was not
  // asked.
  EXPECT_NEAR(ask("DMRED", COLOUR_RGB).c[2], 0, TOLERANCE);
  EXPECT_EQ(dm_queries, 0);
  // The same name is asked before and after this change, so the test also shows that the fallback
  // answer is not kept.
  ASSERT_EQ(host::xytnsl(task_owner(), 1, "__EXECUTIVE_RUNMODE", 19, 2), ST_OK);
  colour_record r = ask("DMRED", COLOUR_RGB);
  EXPECT_EQ(dm_queries, 1);
  EXPECT_EQ(r.c[0], 1);
  // Channels are 16 bits wide and scaled by 65535, so 32768 gives slightly more than 0.5, a
  // difference TOLERANCE can see.
  EXPECT_NEAR(r.c[2], 32768 / 65535.0, TOLERANCE);
}

// While the display manager runs it is asked directly, without opening its
// resource and whatever the run mode.
display_resource* dm_resource_seen = reinterpret_cast<display_resource*>(1);
std::int32_t dm_opens = 0;
// dm_resource_seen starts as a non-null marker, so finding nullptr there later proves that this
// ran and was given no resource. 13107 / 65535 is the 0.2 the test expects for blue.
status_t record_wuggdmc(display_resource* resource, std::int32_t colour, std::uint16_t* rgb) {
  dm_resource_seen = resource;
  rgb[0] = 0;
  rgb[1] = static_cast<std::uint16_t>(colour == 4 ? 65535 : 0);
  rgb[2] = 13107;
  return ST_OK;
}
// Reports success so that an unwanted open would go through and be counted, rather than fail and
// be hidden by the fallback.
status_t counting_xuropen(display_resource** out) {
  ++dm_opens;
  *out = nullptr;
  return ST_OK;
}

TEST_F(colours_test, a_running_display_manager_is_asked_without_its_resource) {
  dm_opens = 0;
  host().set<::host::wuggdmc_slot>(&record_wuggdmc);
  host().set<::host::xuropen_slot>(&counting_xuropen);
  host().gcb().display_manager_active = 1;
  std::int32_t cls = 0;
  colour_record r = ask("DMGREEN", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_DISPLAY_MANAGER);
  EXPECT_EQ(dm_resource_seen, nullptr);
  EXPECT_EQ(dm_opens, 0);
  EXPECT_EQ(r.c[0], 0);
  EXPECT_EQ(r.c[1], 1);
  EXPECT_NEAR(r.c[2], 0.2, TOLERANCE);
}

TEST_F(colours_test, the_stand_in_display_manager_answers_without_a_resource_only_while_it_runs) {
  std::int32_t cls = 0;
  // Not running, no run mode: the row's fallback basic colour, GRAY.
  EXPECT_NEAR(ask("SYSSECB", COLOUR_RGB, &cls).c[0], 128 / 255.0, TOLERANCE);
  std::uint16_t rgb[3] = {};
  EXPECT_EQ(host::wuggdmc(nullptr, 14, rgb), ST_NOT_FOUND);
  host().gcb().display_manager_active = 1;
  ASSERT_EQ(host::wuggdmc(nullptr, 14, rgb), ST_OK);
  // Multiplying by 257 widens a byte to 16 bits: 255 * 257 = 65535, so 192 * 257 scales back to
  // exactly 192 / 255.
  EXPECT_EQ(rgb[0], 192 * 257);
  // SYSSECB is the secondary background of the running display manager.
  colour_record r = ask("SYSSECB", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_DISPLAY_MANAGER);
  EXPECT_NEAR(r.c[0], 192 / 255.0, TOLERANCE);
}

// A registry whose active set "Mine" holds RED and LONGCOLOURNAME as
// 3-byte values (the stand-in's registry keeps only texts and numbers).
std::int32_t registry_reads = 0;
// Successful opens less closes; it must be back at 0 when a test ends.
int open_keys = 0;
// The keys are only compared, never followed, so two distinct non-null values are enough.
registry_key* const COLORNAMES_KEY = reinterpret_cast<registry_key*>(0x10);
registry_key* const MINE_KEY = reinterpret_cast<registry_key*>(0x20);

// Answers just two steps: COLORNAMES from the root, then Mine below it. A failed open is not
// counted, as it hands out no key to close.
status_t fake_open(void*, registry_key* parent, const char* path, std::int32_t length, registry_key** out) {
  std::string p(path, static_cast<std::size_t>(length));
  if (parent == nullptr && p == "COLORNAMES") {
    *out = COLORNAMES_KEY;
  } else if (parent == COLORNAMES_KEY && p == "Mine") {
    *out = MINE_KEY;
  } else {
    return ST_REG_NO_KEY;
  }
  ++open_keys;
  return ST_OK;
}

status_t fake_close(void*, registry_key*) {
  --open_keys;
  return ST_OK;
}

// ACTIVE names the set to open and is answered before registry_reads goes up, so the counter
// covers colour lookups only, whether they succeed or not. Names are compared with their case.
status_t fake_query(void*, registry_key* key, const char* name, std::int32_t length, std::int32_t* type,
                    void* data, std::int32_t* data_length, std::int32_t, void*) {
  std::string n(name, static_cast<std::size_t>(length));
  if (key == COLORNAMES_KEY && n == "ACTIVE") {
    *type = REG_TEXT;
    std::memcpy(data, "Mine", 4);
    *data_length = 4;
    return ST_OK;
  }
  ++registry_reads;
  if (key == MINE_KEY && (n == "RED" || n == "LONGCOLOURNAME" || n == "Short")) {
    *type = 1;
    // 1, 2, 3 is unlike the built-in RED, so a test can see which source won.
    const std::uint8_t rgb[3] = {1, 2, 3};
    std::memcpy(data, rgb, 3);
    *data_length = 3;
    return ST_OK;
  }
  // Succeeds but reports 2 bytes where a colour has 3, so the caller must check the length and not
  // only the status.
  if (key == MINE_KEY && n == "BADSIZE") {
    *type = 1;
    *data_length = 2;
    return ST_OK;
  }
  return ST_REG_NO_VALUE;
}

class registry_colours_test : public colours_test {
 protected:
  void SetUp() override {
    // The base set-up boots the host, so it must run before the slots can be replaced.
    colours_test::SetUp();
    registry_reads = open_keys = 0;
    host().set<::host::xaaopen_slot>(&fake_open);
    host().set<::host::xaaclos_slot>(&fake_close);
    host().set<::host::xaaqval_slot>(&fake_query);
  }
  void TearDown() override {
    // Checked before the base tear-down ends the tasks, so keys must already be closed by then and
    // not by a task's cleanup.
    EXPECT_EQ(open_keys, 0);
    colours_test::TearDown();
  }
};

TEST_F(registry_colours_test, registry_names_win_and_are_read_once) {
  std::int32_t cls = 0;
  colour_record r = ask("RED", COLOUR_RGB_BYTES, &cls);
  EXPECT_EQ(cls, CLASS_REGISTRY);
  EXPECT_EQ(rgb_bytes(r)[0], 1);
  EXPECT_EQ(rgb_bytes(r)[2], 3);
  EXPECT_EQ(registry_reads, 1);
  // Asked in another space than before: the cached colour is converted and the registry is not
  // read again.
  ask("RED", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_REGISTRY);
  EXPECT_EQ(registry_reads, 1);
  // The generated name of a short registry name is the name itself, so an
  // upper-cased spelling finds the node without asking the registry.
  ask("red", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_REGISTRY);
  EXPECT_EQ(registry_reads, 1);
  // The fake knows this name only in mixed case, so it is found only if the spelling reaches the
  // registry unchanged.
  ask("Short", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_REGISTRY);
  // Names the registry does not know are asked once and then resolved by
  // notation each time.
  const std::int32_t before = registry_reads;
  ask("BLUE", COLOUR_RGB, &cls);
  ask("BLUE", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_BASIC);
  EXPECT_EQ(registry_reads, before + 1);
  ask("BADSIZE", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_NONE);
  ask("LONGCOLOURNAME", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_REGISTRY);
  // A long registry name is also found by the code of its colour, which
  // then names the registry's colour, not a CX code.
  const std::int32_t reads = registry_reads;
  // CX010203 spells the bytes 1, 2, 3 stored for LONGCOLOURNAME. That name has to be asked first,
  // as its cached node is what answers here.
  ask("CX010203", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_REGISTRY);
  EXPECT_EQ(registry_reads, reads);
}

TEST_F(colours_test, cache_resource_frees_its_nodes_when_deleted) {
  std::int32_t cls = 0;
  ask("RED", COLOUR_RGB, &cls);
  ask("#123456", COLOUR_RGB, &cls);
  std::uint32_t id = 0;
  ASSERT_EQ(host::xytngl(task_owner(), "__CCH_GRAPH", 11, &id), ST_OK);
  // Deleting the resource must free the nodes and remove the name as well; the next ask then
  // starts with a new cache.
  ASSERT_EQ(host::wtrsdel(task_owner(), id), ST_OK);
  EXPECT_EQ(host::xytngl(task_owner(), "__CCH_GRAPH", 11, &id), ST_NOT_FOUND);
  ask("RED", COLOUR_RGB, &cls);
  EXPECT_EQ(cls, CLASS_BASIC);
  // The fixture fails the test if any node is left in the task's pool.
}

// Tasks of one session share its cache and append to it at the same time.
TEST_F(colours_test, tasks_of_a_session_share_the_cache) {
  // The session has to exist before the threads start, so that they find one shared cache.
  ASSERT_NE(qis::qistini(nullptr), nullptr);
  constexpr int TASKS = 4, NAMES = 40;
  std::vector<std::thread> threads;
  // Each task counts in its own slot, so no lock is needed, and the counts are checked after the
  // join.
  std::vector<int> wrong(TASKS, 0);
  for (int t = 0; t < TASKS; ++t) {
    threads.emplace_back([&, t] {
      platform::run_task("colours" + std::to_string(t), [&, t] {
        // The first round adds the names and the second finds them again while other tasks may
        // still be appending.
        for (int round = 0; round < 2; ++round) {
          for (int i = 0; i < NAMES; ++i) {
            char name[8];
            // For the same i the four tasks get four different second bytes, so 4 * 40 = 160
            // distinct names are added side by side. Seven characters and the terminator fill the
            // buffer exactly.
            std::snprintf(name, sizeof name, "#%02X%02X00", i, (t + i) % 4);
            colour_record r{};
            r.kind = COLOUR_RGB_BYTES;
            if (ggcolor(name, 7, &r) != CLASS_HASH || rgb_bytes(r)[0] != i || rgb_bytes(r)[1] != (t + i) % 4)
              ++wrong[t];
          }
        }
      });
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < TASKS; ++t) EXPECT_EQ(wrong[t], 0) << t;
  std::uint32_t id = 0;
  // The cache hangs on the session's area, so it is still there after the tasks that filled it
  // have ended.
  EXPECT_EQ(host::xytngl(qis::qisggcb(nullptr)->area, "__CCH_GRAPH", 11, &id), ST_OK);
}

}  // namespace
