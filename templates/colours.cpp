// Colour names and colour spaces: see colours.h.
#include "templates/colours.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/display_colours.h"
#include "host/kernel_tables.h"
#include "host/kernel_tasks.h"
#include "host/registry.h"
#include "host/sessions.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/supervisor_tasks.h"
#include "host/types.h"
#include "runtime/session.h"
#include "runtime/support/sorted_table.h"
#include "runtime/support/text.h"
#include "templates/colour_tables.h"

namespace tmpl {

namespace {

constexpr std::int32_t COLOUR_MESSAGES = 249;
constexpr std::int32_t GRAY_LEVEL_NOTE = 121;

// gdcvhex takes a character's place in this string as its value and cache_append indexes it by a
// half byte, so the digits must stay in ascending order. Lower-case letters are absent and
// therefore do not count as digits.
constexpr char HEX[] = "0123456789ABCDEF";
constexpr char CACHE_NAME[] = "__CCH_GRAPH";
// The length excludes the terminating NUL and is passed beside the name in every call, so it has
// to change together with the text.
constexpr std::int32_t CACHE_NAME_LENGTH = 11;

// Two doubles are taken as equal when they differ by at most this much
// relative to the larger magnitude.
constexpr double RELATIVE_EPSILON = 1.110223024625157e-13;

// The tolerance scales with the operands, so 1 and 1 + 1e-14 are the same, while a comparison with
// 0 succeeds only for an exact 0.
bool same(double a, double b) {
  return std::fabs(a - b) <= std::fmax(std::fabs(a), std::fabs(b)) * RELATIVE_EPSILON;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool all_hex(const char* text, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i)
    if (!is_hex(text[i])) return false;
  return true;
}

// Two hexadecimal digits become a fraction of 255: "FF" gives 1.0 and "80" gives 128 / 255, about
// 0.502.
double pair(const char* text) { return gdcvhex(text, 2) / 255.0; }

// Clearing the fourth component keeps a black value from an earlier CMYK content out of the RGB
// record.
void set_rgb(colour_record& r, double red, double green, double blue) {
  r.kind = COLOUR_RGB;
  r.c[0] = red;
  r.c[1] = green;
  r.c[2] = blue;
  r.c[3] = 0;
}

void set_rgb_bytes(colour_record& r, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  set_rgb(r, red / 255.0, green / 255.0, blue / 255.0);
}

// A node of the colour cache (in memory only). The node, its record and the
// copy of the name are one pool block of node_size bytes; next is published
// once the node is complete.
struct cache_node {
  std::uint16_t name_length;
  std::uint16_t name_length_again;
  // Points just behind the node in the same block. The copy has no terminating NUL, so it must be
  // read with name_length.
  const char* name;
  colour_record* record;
  // CLASS_REGISTRY or CLASS_NONE as stored by ggcolor. CLASS_NONE means that the registry did not
  // know the name; the notation is then worked out again on each lookup and its class is not
  // written back.
  std::int32_t colour_class;
  std::atomic<cache_node*> next;
  // A second key of exactly eight characters without a terminator; ggcolor compares it with the
  // blank-padded start of the upper-cased name.
  char generated[8];
  // Names differ in length, so ggcchln needs the size kept here to give the block back.
  std::uint32_t node_size;
  colour_record record_copy;
  // the name follows
};

// The session's area, or the current task's control record without a
// session; null without a host task.
task_control_record* cache_owner() {
  if (qis::session_control_block* s = qis::qisggcb(nullptr); s != nullptr && s->area != nullptr)
    return s->area;
  host_control_block* g = v_global_gcb_anchor;
  if (g == nullptr || g->current_task == nullptr) return nullptr;
  task_record* t = g->current_task();
  return t == nullptr ? nullptr : t->control;
}

// The head of the cache list, made on first use; null on failure.
cache_node* cache_head(task_control_record* owner) {
  if (owner == nullptr || owner->pool == nullptr) return nullptr;
  std::uint32_t id = 0;
  status_t st = host::xytngl(owner, CACHE_NAME, CACHE_NAME_LENGTH, &id);
  if (!st_failed(st)) {
    // A name whose resource yields no block falls through, and a new head is built as if the name
    // had not been found.
    if (auto* head = static_cast<cache_node*>(resource_block(owner, id))) return head;
  } else if (st != ST_NOT_FOUND) {
    // Any other failure leaves open whether a list exists, so no second head is made.
    return nullptr;
  }
  const std::uint32_t size = sizeof(cache_node);
  void* block = kiv::vmalcp_handler(owner->pool, size, POOL_ZERO_FILL);
  if (block == nullptr) {
    host::xmemmsg(size);
    return nullptr;
  }
  // The head is a sentinel: it holds no colour, and lookups start at its next pointer.
  // Constructing it in place starts the lifetime of the atomic member in the raw block.
  auto* head = new (block) cache_node{};
  head->node_size = size;
  const host_descriptor* cleanup = host::vir2g(as_routine(&ggcchln), nullptr);
  // Registering the head as a resource makes ggcchln responsible for the whole list. Until that
  // succeeds the block still belongs to this function and has to be freed by hand.
  if (cleanup == nullptr || st_failed(host::wtrscrt(owner, &id, head, cleanup))) {
    kiv::vmfree_handler(owner->pool, head, size, 0);
    return nullptr;
  }
  if (st_failed(host::xytnsl(owner, 1, CACHE_NAME, CACHE_NAME_LENGTH, id))) {
    host::wtrsdel(owner, id);  // its cleanup frees the head
    return nullptr;
  }
  return head;
}

// Appends a node for a name; null when memory runs out (after the note).
cache_node* cache_append(task_control_record* owner, cache_node* head, const char* name, std::int32_t length,
                         std::int32_t colour_class, const colour_record& record) {
  // The name is stored without a terminator, so its length is added as it is: a name of 5
  // characters takes sizeof(cache_node) + 5 bytes.
  const std::uint32_t size =
      static_cast<std::uint32_t>(sizeof(cache_node)) + static_cast<std::uint32_t>(length);
  void* block = kiv::vmalcp_handler(owner->pool, size, POOL_ZERO_FILL);
  if (block == nullptr) {
    host::xmemmsg(size);
    return nullptr;
  }
  auto* node = new (block) cache_node{};
  char* copy = reinterpret_cast<char*>(node + 1);
  std::memcpy(copy, name, static_cast<std::size_t>(length));
  node->name_length = node->name_length_again = static_cast<std::uint16_t>(length);
  node->name = copy;
  node->record_copy = record;
  // The pointer refers to the node's own copy, so the caller's record may go away after the call.
  node->record = &node->record_copy;
  node->colour_class = colour_class;
  node->node_size = size;
  // Append at the tail; the count of nodes numbers the generated name.
  std::int32_t count = 1;
  cache_node* tail = head;
  // Each round walks on from the last known tail and rebuilds the generated name, because another
  // thread may have appended meanwhile and raised the count. Nodes are not checked for duplicates:
  // two threads adding the same name both succeed, and later lookups stop at the earlier node.
  for (;;) {
    cache_node* next = tail->next.load(std::memory_order_acquire);
    while (next != nullptr) {
      tail = next;
      ++count;
      next = tail->next.load(std::memory_order_acquire);
    }
    if (colour_class == CLASS_REGISTRY) {
      if (length < 9) {
        std::memset(node->generated, ' ', 8);
        std::memcpy(node->generated, name, static_cast<std::size_t>(length));
      } else {
        // Reading bytes here relies on regcolor having left the record in COLOUR_RGB_BYTES form,
        // which holds for CLASS_REGISTRY. A long name with the bytes 255, 128, 0 gets CXFF8000.
        const std::uint8_t* b = rgb_bytes(node->record_copy);
        char g[9] = {'C',
                     'X',
                     HEX[b[0] >> 4],
                     HEX[b[0] & 15],
                     HEX[b[1] >> 4],
                     HEX[b[1] & 15],
                     HEX[b[2] >> 4],
                     HEX[b[2] & 15],
                     0};
        std::memcpy(node->generated, g, 8);
      }
    } else {
      // The head counts as 1, so the first node appended gets CXINVD01 if it is not a registry
      // colour. Two digits are kept, so node 101 gets CXINVD01 again and a search by that name
      // stops at the earlier node.
      const std::int32_t number = count % 100;
      const char g[8] = {'C',
                         'X',
                         'I',
                         'N',
                         'V',
                         'D',
                         static_cast<char>('0' + number / 10),
                         static_cast<char>('0' + number % 10)};
      std::memcpy(node->generated, g, 8);
    }
    cache_node* expected = nullptr;
    // The release half of the exchange makes the finished node visible to readers that load next
    // with acquire. The weak form may fail without cause; the loop then finds next still null and
    // tries again.
    if (tail->next.compare_exchange_weak(expected, node, std::memory_order_acq_rel)) return node;
  }
}

// Hue of three hexadecimal digits, modulo 360.
double hue_digits(const char* text) { return static_cast<double>(gdcvhex(text, 3) % 360); }

// Looks up the first entry of a table of NUL-terminated words that begins
// text[*at, length) after leading blanks; answers its number from 1 (and
// moves *at past it) or count + 1.
std::int32_t ggclkup(const char (*table)[5], std::int32_t count, const char* text, std::int32_t length,
                     std::int32_t* at) {
  std::int32_t p = *at;
  while (p < length && text[p] == ' ') ++p;
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t n = static_cast<std::int32_t>(std::strlen(table[i]));
    // The length is tested before the bytes are compared, so nothing past the end of the text is
    // read. The first match in table order wins, so a word that begins a longer one must stand
    // after it in the table.
    if (n <= length - p && std::memcmp(text + p, table[i], static_cast<std::size_t>(n)) == 0) {
      *at = p + n;
      return i + 1;
    }
  }
  *at = p;
  // The position still moves past the blanks when nothing matches, which is_ZELMOAT_clr relies on
  // when it tests what is left.
  return count + 1;
}

// The first word of a table that text[*at, length) begins with, after
// leading blanks; its number from 1 (and *at moves past it) or 0.
std::int32_t first_word(const colour_word* table, std::int32_t count, const char* text, std::int32_t length,
                        std::int32_t* at) {
  std::int32_t p = *at;
  while (p < length && text[p] == ' ') ++p;
  *at = p;
  for (std::int32_t i = 0; i < count; ++i) {
    if (table[i].length <= length - p &&
        std::memcmp(text + p, table[i].text, static_cast<std::size_t>(table[i].length)) == 0) {
      *at = p + table[i].length;
      return i + 1;
    }
  }
  return 0;
}

// Numbers from 1 in table order, valid for both hue_names and huish_names. They mark the pair of
// hues whose mean must be taken across the 360 degree seam.
constexpr std::int32_t HUE_BLUE = 1, HUE_GREEN = 7;

// The HLS record of a packed descriptive name.
void CNS_id2clr(std::uint32_t packed, colour_record& r) {
  // Undoes the packing of is_CNS_clr, four bits to a word with 0 for an absent one. 0x71003 is
  // lightness word 3, first hue 1 and second hue 7.
  std::int32_t lite = packed & 15, sat = (packed >> 4) & 15, tint = (packed >> 8) & 15,
               h1 = (packed >> 12) & 15, h2 = (packed >> 16) & 15;
  // Defaults for absent words: a hue word alone gives a lightness of 0.5 at full saturation.
  double lightness = lite != 0 ? lite_names[lite - 1].value : 0.5;
  double saturation = sat != 0 ? sat_names[sat - 1].value : 1.0;
  double angle = 0;
  if (h1 != 0 && h2 != 0) {
    double a = hue_names[h1 - 1].value, b = hue_names[h2 - 1].value;
    // Blue lies at 0 and also at 360. With green at 240, where hls2rgb places it, the mean must be
    // (360 + 240) / 2 = 300; counting blue as 0 would give 120, which is red.
    if (h1 == HUE_BLUE && h2 == HUE_GREEN) a = 360;
    if (h2 == HUE_BLUE && h1 == HUE_GREEN) b = 360;
    angle = (a + b) / 2;
  } else if (tint != 0) {
    // A tint moves the hue a quarter of the way towards it; without a hue
    // word the hue is 0 (REDDISH alone is 30, not the full red of 120).
    double h = h1 != 0 ? hue_names[h1 - 1].value : 0, t = huish_names[tint - 1].value;
    if (h1 == HUE_BLUE && tint == HUE_GREEN) h = 360;  // greenish blue
    if (tint == HUE_BLUE && h1 == HUE_GREEN) t = 360;  // bluish green
    angle = h + 0.25 * (t - h);
    if (angle < 0) angle += 360;
  } else if (h1 != 0) {
    angle = hue_names[h1 - 1].value;
  }
  r.kind = COLOUR_HLS;
  r.c[0] = static_cast<double>(static_cast<std::int32_t>(angle) % 360);
  r.c[1] = lightness;
  r.c[2] = saturation;
  r.c[3] = 0;
  // The record leaves here as RGB, so ggcolor converts it again if the caller wants HLS.
  hls2rgb(r);
}

// The RGB record of a display-manager row: the host's colour when the
// display manager can be asked (it runs, or the run mode lets its resource
// be opened), else the row's basic colour.
void DM_id2clr(std::int32_t row, colour_record& r, task_control_record* owner) {
  const display_colour& d = DMclrs[row];
  std::uint16_t rgb[3] = {0, 0, 0};
  std::uint32_t mode = 0;
  bool found = false;
  // No session or task area is needed on this path, so it also works with a null owner.
  if (v_global_gcb_anchor != nullptr && v_global_gcb_anchor->display_manager_active != 0) {
    // The running display manager answers without a resource.
    found = !st_failed(host::wuggdmc(nullptr, d.colour_number, rgb));
  } else if (owner != nullptr && !st_failed(host::xytngl(owner, "__EXECUTIVE_RUNMODE", 19, &mode)) &&
             (mode & 2) != 0) {
    display_resource* resource = nullptr;
    if (!st_failed(host::xuropen(&resource))) {
      found = !st_failed(host::wuggdmc(resource, d.colour_number, rgb));
      // Closed whether or not the query succeeded, since the open did.
      host::xurclos(resource);
    }
  }
  if (found) {
    // The host reports 16-bit components, hence 65535 where the tables use 255.
    set_rgb(r, rgb[0] / 65535.0, rgb[1] / 65535.0, rgb[2] / 65535.0);
  } else {
    const basic_colour& b = spcols[d.fallback];
    set_rgb_bytes(r, b.red, b.green, b.blue);
  }
}

// Recognises the notation of an upper-cased name and builds its record.
std::int32_t by_notation(const char* u, std::int32_t n, colour_record& r, task_control_record* owner) {
  // The order of the tests decides which notation wins. Patterns with a fixed layout come first,
  // then the tables from display-manager names to abbreviated codes. A pattern whose lead matches
  // but whose digits do not ends the search with CLASS_NONE instead of trying the tables.
  std::int32_t row = 0;
  std::uint32_t packed = 0;
  // Eight plain digits are cyan, magenta, yellow and black, two digits each. The CX, H and V forms
  // cannot be caught here, as X, H and V are not hexadecimal digits.
  if (n == 8 && all_hex(u, 8)) {
    r.kind = COLOUR_CMYK;
    for (int i = 0; i < 4; ++i) r.c[i] = pair(u + 2 * i);
    return CLASS_CMYK;
  }
  if (n == 8 && u[0] == 'C' && u[1] == 'X') {
    if (!all_hex(u + 2, 6)) return CLASS_NONE;
    set_rgb(r, pair(u + 2), pair(u + 4), pair(u + 6));
    return CLASS_CX;
  }
  if (n == 7 && u[0] == '#') {
    if (!all_hex(u + 1, 6)) return CLASS_NONE;
    set_rgb(r, pair(u + 1), pair(u + 3), pair(u + 5));
    return CLASS_HASH;
  }
  if (n == 8 && u[0] == 'H') {
    if (!all_hex(u + 1, 7)) return CLASS_NONE;
    r.kind = COLOUR_HLS;
    // Three digits of hue in degrees, then two each for lightness and saturation: H0788000 is hue
    // 120, lightness 128 / 255 and saturation 0.
    r.c[0] = hue_digits(u + 1);
    r.c[1] = pair(u + 4);
    r.c[2] = pair(u + 6);
    r.c[3] = 0;
    return CLASS_HLS;
  }
  // A blank in fifth place and the words GRAYISH and GREYISH are left to the tables below; without
  // that exception the digit test would reject them.
  if (n >= 6 && u[4] != ' ' && (std::memcmp(u, "GRAY", 4) == 0 || std::memcmp(u, "GREY", 4) == 0) &&
      !(n >= 7 && (std::memcmp(u, "GRAYISH", 7) == 0 || std::memcmp(u, "GREYISH", 7) == 0))) {
    if (!all_hex(u + 4, 2)) return CLASS_NONE;
    r.kind = COLOUR_GRAY;
    r.c[0] = r.c[1] = r.c[2] = pair(u + 4);
    r.c[3] = 0;
    return CLASS_GRAY;
  }
  if (is_DM_clr(u, n, &row)) {
    DM_id2clr(row, r, owner);
    return CLASS_DISPLAY_MANAGER;
  }
  if (is_BASIC_clr(u, n, &row)) {
    set_rgb_bytes(r, spcols[row].red, spcols[row].green, spcols[row].blue);
    return CLASS_BASIC;
  }
  if (is_CNS_clr(u, n, &packed)) {
    CNS_id2clr(packed, r);
    return CLASS_DESCRIPTIVE;
  }
  if (is_ZELMOAT_clr(u, n, &row)) {
    set_rgb_bytes(r, colcode[row].red, colcode[row].green, colcode[row].blue);
    return CLASS_ABBREVIATED;
  }
  // Tested last, so a name found in one of the tables wins over the HSV reading.
  if (n == 8 && u[0] == 'V' && all_hex(u + 1, 7)) {
    r.kind = COLOUR_HSV;
    r.c[0] = hue_digits(u + 1);
    r.c[1] = pair(u + 4);
    r.c[2] = pair(u + 6);
    r.c[3] = 0;
    return CLASS_HSV;
  }
  return CLASS_NONE;
}

// Brings a built record into RGB.
void to_rgb(colour_record& r) {
  // RGB is the hub: ggcolor comes here first and then calls from_rgb, so a new colour space needs
  // one case in each of the two. An RGB record passes unchanged.
  switch (r.kind) {
    case COLOUR_CMY:
      // rgb2cmy is its own inverse and turns a CMY record back into RGB.
      rgb2cmy(r);
      break;
    case COLOUR_CMYK:
      cmyk2rgb(r);
      break;
    case COLOUR_HLS:
      hls2rgb(r);
      break;
    case COLOUR_HSV:
    case COLOUR_HSV_ALT:
      hsv2rgb(r);
      break;
    case COLOUR_GRAY:
      gray2rgb(r);
      break;
    case COLOUR_RGB_BYTES: {
      const std::uint8_t* b = rgb_bytes(r);
      // The three bytes are passed by value, so they are read before set_rgb overwrites the record
      // they come from.
      set_rgb_bytes(r, b[0], b[1], b[2]);
      break;
    }
    default:
      break;
  }
}

// Turns an RGB record into the space asked for.
void from_rgb(colour_record& r, std::int32_t kind, double factor, const char* name, std::int32_t length) {
  switch (kind) {
    case COLOUR_CMY:
      rgb2cmy(r);
      break;
    case COLOUR_CMYK:
      rgb2cmyk(r, factor);
      break;
    case COLOUR_HLS:
      rgb2hls(r);
      break;
    case COLOUR_HSV:
    case COLOUR_HSV_ALT:
      rgb2hsv(r);
      break;
    case COLOUR_GRAY:
      // The name is handed on because rgb2gray writes a note when a named colour loses its hue.
      rgb2gray(r, name, length);
      break;
    case COLOUR_RGB_BYTES:
      rgb2bytes(r);
      break;
    default:
      break;
  }
}

// v of the HLS conversion: the component at an angle.
double hls_value(double m1, double m2, double angle) {
  // hls2rgb passes angles from -120 to 479, so one turn up or down is enough to bring them into
  // range.
  if (angle > 360) angle -= 360;
  if (angle < 0) angle += 360;
  // Rises from m1 to m2 over the first 60 degrees, stays at m2 up to 180 and falls back by 240.
  // With m1 = 0 and m2 = 1 an angle of 30 gives 0.5.
  if (angle < 60) return m1 + (m2 - m1) * angle / 60;
  if (angle < 180) return m2;
  if (angle < 240) return m1 + (m2 - m1) * (240 - angle) / 60;
  return m1;
}

}  // namespace

// Conversions.

void rgb2cmy(colour_record& r) {
  // Each component is replaced by its complement, and kind flips between the two spaces. A record
  // of any kind other than CMY is treated as RGB, so callers must set kind first.
  for (int i = 0; i < 3; ++i) r.c[i] = 1 - r.c[i];
  r.kind = r.kind == COLOUR_CMY ? COLOUR_RGB : COLOUR_CMY;
}

void rgb2cmyk(colour_record& r, double factor) {
  // Forces the direction of the flip in rgb2cmy, whatever kind the record carried.
  r.kind = COLOUR_RGB;
  rgb2cmy(r);
  // The part common to the three inks moves into black, scaled by factor; 0 leaves black empty.
  // With factor 1, RGB (0.5, 0.25, 0) becomes CMY (0.5, 0.75, 1), k is 0.5 and the result is (0,
  // 0.25, 0.5, 0.5).
  double k = factor * std::fmin(r.c[0], std::fmin(r.c[1], r.c[2]));
  for (int i = 0; i < 3; ++i) r.c[i] -= k;
  r.c[3] = k;
  r.kind = COLOUR_CMYK;
}

void cmyk2rgb(colour_record& r) {
  // to CMY, each limited to 1, then to RGB
  for (int i = 0; i < 3; ++i) r.c[i] = std::fmin(r.c[i] + r.c[3], 1.0);
  r.c[3] = 0;
  // Makes rgb2cmy flip the record to RGB and not the other way.
  r.kind = COLOUR_CMY;
  rgb2cmy(r);
}

void gray2rgb(colour_record& r) { set_rgb(r, r.c[0], r.c[0], r.c[0]); }

void rgb2gray(colour_record& r, const char* name, std::int32_t length) {
  // A weighted sum in which green counts most. The small addition would take white to 1.0005,
  // hence the limit of 1.
  double level = std::fmin(0.3 * r.c[0] + 0.59 * r.c[1] + 0.11 * r.c[2] + 0.0005, 1.0);
  // Must be settled before the level replaces the first component below.
  bool gray = same(r.c[0], r.c[1]) && same(r.c[1], r.c[2]);
  if (name != nullptr && length > 0 && !gray) {
    char number[16];
    // The note shows the level on a scale of 255, cut to a whole number: pure red gives 0.3005 *
    // 255 = 76.6 and prints 76.
    int n = std::snprintf(number, sizeof number, "%d", static_cast<int>(level * 255));
    const message_value values[2] = {{name, length}, {number, n}};
    host::xpmlogv(COLOUR_MESSAGES, GRAY_LEVEL_NOTE, values, 2);
  }
  r.kind = COLOUR_GRAY;
  r.c[0] = level;
}

void rgb2bytes(colour_record& r) {
  // The bytes are gathered in a local array so that the three doubles have been read before the
  // record is overwritten.
  std::uint8_t b[3];
  for (int i = 0; i < 3; ++i) {
    // Limiting first keeps the cast within a byte, and a NaN becomes 0 because fmax answers the
    // other operand. Adding 0.5 rounds to nearest: 0.5 becomes 128.
    double v = std::fmin(std::fmax(r.c[i], 0.0), 1.0);
    b[i] = static_cast<std::uint8_t>(v * 255 + 0.5);
  }
  std::memcpy(rgb_bytes(r), b, 3);
  r.kind = COLOUR_RGB_BYTES;
}

void hls2rgb(colour_record& r) {
  double l = r.c[1], s = r.c[2];
  if (s == 0) {
    set_rgb(r, l, l, l);
    return;
  }
  // Hues outside 0 to 360 are brought in by the modulo; a value out of the
  // integer range counts as 0.
  double t = std::trunc(r.c[0]);
  // The bound of 2e9 also leaves room to add 240 without overflowing 32 bits.
  std::int32_t whole = std::isfinite(t) && std::fabs(t) < 2e9 ? static_cast<std::int32_t>(t) : 0;
  // Adding 240 turns the scale from blue at 0 to red at 0: hue 120 becomes 0. The second modulo is
  // needed because % keeps the sign of its left operand: -300 gives -60 and then 300.
  double h = static_cast<double>(((whole + 240) % 360 + 360) % 360);
  double m2 = l <= 0.5 ? l * (1 + s) : l + s - l * s;
  double m1 = 2 * l - m2;
  // Red, green and blue read the same curve 120 degrees apart. Hue 150, lightness 0.5 and
  // saturation 1 give h = 30, m1 = 0 and m2 = 1, hence RGB (1, 0.5, 0).
  set_rgb(r, hls_value(m1, m2, h + 120), hls_value(m1, m2, h), hls_value(m1, m2, h - 120));
}

namespace {

// The hue (red at 0, degrees) of an RGB colour whose extremes differ.
double hue_of(const colour_record& r, double mx, double d) {
  double red = r.c[0], green = r.c[1], blue = r.c[2], h;
  if (same(red, mx)) {
    h = (mx - blue) / d - (mx - green) / d;
  } else if (same(green, mx)) {
    h = 2 + (mx - red) / d - (mx - blue) / d;
  } else {
    h = 4 + (mx - green) / d - (mx - red) / d;
  }
  h *= 60;
  if (h < 0) h += 360;
  return h;
}

}  // namespace

void rgb2hls(colour_record& r) {
  double mx = std::fmax(r.c[0], std::fmax(r.c[1], r.c[2]));
  double mn = std::fmin(r.c[0], std::fmin(r.c[1], r.c[2]));
  double l = (mx + mn) / 2, h = 0, s = 0;
  if (!same(mx, mn)) {
    double d = mx - mn;
    s = l <= 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
    // Adding 120 moves red from 0 to 120, the scale hls2rgb expects, and the hue is cut to whole
    // degrees. RGB (1, 0.5, 0) has hue 30 and is stored as 150.
    h = static_cast<double>((static_cast<std::int32_t>(hue_of(r, mx, d)) + 120) % 360);
  }
  r.kind = COLOUR_HLS;
  r.c[0] = h;
  r.c[1] = l;
  r.c[2] = s;
  r.c[3] = 0;
}

void hsv2rgb(colour_record& r) {
  double v = r.c[2], s = r.c[1];
  if (s == 0) {
    set_rgb(r, v, v, v);
    return;
  }
  double h = r.c[0] / 60;
  double i = std::floor(h), f = h - i;
  double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  // Only sectors 0 to 5 exist. A hue of 360 or more or a negative one gets -1 and ends as mid
  // grey, because the hue is not wrapped here as it is in hls2rgb.
  int k = i >= 0 && i <= 5 ? static_cast<int>(i) : -1;
  switch (k) {
    case 0:
      set_rgb(r, v, t, p);
      break;
    case 1:
      set_rgb(r, q, v, p);
      break;
    case 2:
      set_rgb(r, p, v, t);
      break;
    case 3:
      set_rgb(r, p, q, v);
      break;
    case 4:
      set_rgb(r, t, p, v);
      break;
    case 5:
      set_rgb(r, v, p, q);
      break;
    default:
      set_rgb(r, 0.5, 0.5, 0.5);
      break;
  }
}

void rgb2hsv(colour_record& r) {
  double red = r.c[0], green = r.c[1], blue = r.c[2];
  double mx = std::fmax(red, std::fmax(green, blue));
  double mn = std::fmin(red, std::fmin(green, blue));
  // Black has no largest component to divide by, so its saturation is set to 0; the hue then stays
  // 0 as well.
  double s = same(mx, 0) ? 0 : (mx - mn) / mx, h = 0;
  if (!same(s, 0)) {
    double d = mx - mn;
    if (same(red, mx)) {
      h = (green - blue) / d;
    } else if (same(green, mx)) {
      h = 2 + (blue - red) / d;
    } else {
      h = 4 + (red - green) / d;
    }
    h *= 60;
    // Reds leaning to blue come out negative: RGB (1, 0, 0.5) gives -30, which becomes 330. Red
    // lies at 0 here, not at 120 as in rgb2hls.
    if (h < 0) h += 360;
    h = static_cast<double>(static_cast<std::int32_t>(h) % 360);
  }
  r.kind = COLOUR_HSV;
  r.c[0] = h;
  r.c[1] = s;
  r.c[2] = mx;
  r.c[3] = 0;
}

// Recognisers.

bool is_DM_clr(const char* name, std::int32_t length, std::int32_t* row_out) {
  std::int32_t i = kiv::zlkupc2(name, length, DMclrs[0].name, DISPLAY_COLOURS, 8, sizeof(display_colour));
  if (i < 0) return false;
  *row_out = i;
  return true;
}

bool is_BASIC_clr(const char* name, std::int32_t length, std::int32_t* row_out) {
  // Characters after the seventh take no part, so longer names that agree in the first seven find
  // the same row.
  std::int32_t n = length < BASIC_NAME_COMPARED ? length : BASIC_NAME_COMPARED;
  std::int32_t i =
      kiv::zlkupc2(name, n, spcols[0].name, BASIC_COLOURS, BASIC_NAME_COMPARED, sizeof(basic_colour));
  if (i < 0) return false;
  *row_out = i;
  return true;
}

bool is_CNS_clr(const char* name, std::int32_t length, std::uint32_t* packed_out) {
  char text[COLOUR_NAME_MAX];
  if (length <= 0 || length > COLOUR_NAME_MAX) return false;
  // Hyphens and underscores count as blanks, so the words may be joined by any of the three.
  for (std::int32_t i = 0; i < length; ++i) text[i] = name[i] == '-' || name[i] == '_' ? ' ' : name[i];
  std::int32_t at = 0;
  // The words are taken in a fixed order: lightness, saturation, tint, hue. A word that is absent
  // gives 0 and leaves the position at the next word. The tint goes before the hue because a word
  // such as REDDISH begins with RED.
  std::uint32_t lite = static_cast<std::uint32_t>(first_word(lite_names, LITE_WORDS, text, length, &at));
  std::uint32_t sat = static_cast<std::uint32_t>(first_word(sat_names, SAT_WORDS, text, length, &at));
  std::uint32_t tint = static_cast<std::uint32_t>(first_word(huish_names, HUE_WORDS, text, length, &at));
  std::uint32_t h1 = static_cast<std::uint32_t>(first_word(hue_names, HUE_WORDS, text, length, &at));
  // A second hue is looked for only without a tint, as CNS_id2clr either averages two hues or
  // applies one tint.
  std::uint32_t h2 =
      tint == 0 ? static_cast<std::uint32_t>(first_word(hue_names, HUE_WORDS, text, length, &at)) : 0;
  constexpr std::uint32_t LITE_BLACK = 1, LITE_WHITE = 7, SAT_GRAY = 2;
  // Without a hue or tint, the name stands only if its lightness word is the one for black or
  // white or its saturation word is the one for grey; other lightness and saturation words do not
  // make a colour on their own.
  if (tint == 0 && h1 == 0 && lite != LITE_BLACK && lite != LITE_WHITE && sat != SAT_GRAY) return false;
  *packed_out = h2 << 16 | h1 << 12 | tint << 8 | sat << 4 | lite;
  return true;
}

bool is_ZELMOAT_clr(const char* name, std::int32_t length, std::int32_t* row_out) {
  std::int32_t at = 0;
  std::int32_t p = ggclkup(prefix, CODE_PREFIXES, name, length, &at);
  // The prefix is optional and 0 stands for none. Numbers up to 13 and 15 fit in four bits, which
  // the key below depends on.
  if (p > CODE_PREFIXES) p = 0;
  std::int32_t hues[3] = {0, 0, 0};
  for (int k = 0; k < 3 && at < length; ++k) {
    std::int32_t h = ggclkup(hue, CODE_HUES, name, length, &at);
    if (h > CODE_HUES) break;
    hues[k] = h;
  }
  // Letters left over after the last hue mean that this is not a code.
  if (at < length && name[at] != ' ') return false;
  // Prefix 2 with the single hue 5 gives the bytes 37 and 0. memcmp compares them as unsigned
  // bytes, the order in which the rows are sorted.
  const std::uint8_t key[2] = {static_cast<std::uint8_t>(p * 16 + hues[0]),
                               static_cast<std::uint8_t>(hues[1] * 16 + hues[2])};
  std::int32_t lo = 0, hi = COLOUR_CODES - 1;
  while (lo <= hi) {
    std::int32_t mid = (lo + hi) / 2;
    int c = std::memcmp(colcode[mid].code, key, 2);
    if (c == 0) {
      *row_out = mid;
      return true;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return false;
}

extern "C" {

std::int32_t gdcvhex(const char* text, std::int32_t count) {
  std::int32_t value = 0;
  if (text == nullptr) return 0;
  // Eight digits fill the 32 bits of the result; from "80000000" upwards the value is negative.
  if (count > 8) count = 8;
  for (std::int32_t i = 0; i < count; ++i) {
    const char* at = std::strchr(HEX, text[i]);
    // strchr also finds the terminating NUL, which would count as digit 16 without the second
    // test. Other characters outside the table, lower-case letters among them, count as 0, so
    // callers check the text first if that matters.
    std::int32_t digit = at != nullptr && text[i] != 0 ? static_cast<std::int32_t>(at - HEX) : 0;
    // Shifting as unsigned avoids overflow of a signed value at the eighth digit.
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 4) | digit;
  }
  return value;
}

std::int32_t regcolor(const char* name, std::int32_t length, colour_record* record) {
  task_control_record* owner = cache_owner();
  if (name == nullptr || length <= 0 || record == nullptr) return 0;
  registry_key* key = nullptr;
  if (st_failed(host::xaaopen(owner, nullptr, "COLORNAMES", 10, &key)) || key == nullptr) return 0;
  char active[256];
  std::int32_t type = 0, n = 255;
  bool found = false;
  // The text under ACTIVE is the name of the subkey that holds the colours in use, so the search
  // takes two steps: read that name, then open the subkey and query the colour there.
  if (!st_failed(host::xaaqval(owner, key, "ACTIVE", 6, &type, active, &n, 0x20, nullptr)) &&
      type == REG_TEXT && n > 0 && n <= 255) {
    registry_key* set = nullptr;
    if (!st_failed(host::xaaopen(owner, key, active, n, &set)) && set != nullptr) {
      std::uint8_t rgb[4];
      std::int32_t m = 3;
      type = 0;
      // A value of another type or of a size other than three bytes counts as not found.
      if (!st_failed(host::xaaqval(owner, set, name, length, &type, rgb, &m, 0, nullptr)) && type == 1 &&
          m == 3) {
        record->kind = COLOUR_RGB_BYTES;
        std::memcpy(rgb_bytes(*record), rgb, 3);
        found = true;
      }
      host::xaaclos(owner, set);
    }
  }
  host::xaaclos(owner, key);
  return found ? 1 : 0;
}

std::int32_t ggcolor(const char* name, std::int32_t length, colour_record* record) {
  // Mid grey is the answer for a name that cannot be resolved; the class returned tells it apart
  // from a real grey.
  colour_record built{};
  set_rgb(built, 0.5, 0.5, 0.5);
  std::int32_t cls = CLASS_NONE;
  if (name != nullptr && length > 0 && length <= COLOUR_NAME_MAX) {
    char upper[COLOUR_NAME_MAX];
    const std::uint8_t* table = kiv::upper_case_table();
    for (std::int32_t i = 0; i < length; ++i)
      upper[i] = static_cast<char>(table[static_cast<std::uint8_t>(name[i])]);
    char first8[8];
    // Padding to eight blanks lets a short name be compared with the generated names by a plain
    // memcmp.
    std::memset(first8, ' ', 8);
    std::memcpy(first8, upper, static_cast<std::size_t>(length < 8 ? length : 8));

    task_control_record* owner = cache_owner();
    cache_node* head = cache_head(owner);
    cache_node* hit = nullptr;
    for (cache_node* n = head != nullptr ? head->next.load(std::memory_order_acquire) : nullptr; n != nullptr;
         n = n->next.load(std::memory_order_acquire)) {
      if (kiv::wzstcom(n->name, n->name_length, name, length) == 0 ||
          std::memcmp(n->generated, first8, 8) == 0) {
        hit = n;
        break;
      }
    }
    if (head != nullptr && hit == nullptr) {
      colour_record found{};
      // The registry is asked once for a name and a miss is cached too, so a later registry change
      // is not seen while the node exists.
      std::int32_t c = regcolor(name, length, &found) != 0 ? CLASS_REGISTRY : CLASS_NONE;
      if (c == CLASS_NONE) set_rgb(found, 0.5, 0.5, 0.5);
      hit = cache_append(owner, head, name, length, c, found);
    }
    // Without the cache (no task, or no memory) the name is not resolved.
    if (hit != nullptr) {
      cls = hit->colour_class;
      built = *hit->record;
    }
    // Runs for a cached miss as well as for a new one, so a display-manager colour is asked for
    // afresh on each call.
    if (hit != nullptr && cls == CLASS_NONE) {
      set_rgb(built, 0.5, 0.5, 0.5);
      cls = by_notation(upper, length, built, owner);
      if (cls == CLASS_NONE) set_rgb(built, 0.5, 0.5, 0.5);
    }
  }
  if (record != nullptr) {
    // The caller chooses the space through record->kind, which is not changed here. Equal kinds
    // skip the way through RGB, so a CMYK name asked for in CMYK keeps its own black.
    if (built.kind != record->kind) {
      to_rgb(built);
      from_rgb(built, record->kind, record->black_generation, name, length);
    }
    if (record->kind == COLOUR_RGB_BYTES) {
      std::memcpy(rgb_bytes(*record), rgb_bytes(built), 3);
    } else {
      for (int i = 0; i < 4; ++i) record->c[i] = built.c[i];
    }
  }
  return cls;
}

std::int32_t getcolor(const char* name, std::int32_t length, std::uint8_t* result) {
  colour_record r{};
  r.kind = COLOUR_RGB_BYTES;
  std::int32_t cls = ggcolor(name, length, &r);
  // The bytes go to offsets 8 to 10 of result, which must be large enough. An unresolved name
  // leaves result untouched.
  if (cls != CLASS_NONE && result != nullptr) std::memcpy(result + 8, rgb_bytes(r), 3);
  return cls;
}

void ggcchln(void* owner_word, std::uint32_t resource_id) {
  auto* owner = static_cast<task_control_record*>(owner_word);
  auto* head = static_cast<cache_node*>(resource_block(owner, resource_id));
  if (head == nullptr || owner->pool == nullptr) return;
  // The name is removed only if it still leads to this resource, and before any node is freed, so
  // that a lookup by name does not reach freed memory.
  std::uint32_t named = 0;
  if (!st_failed(host::xytngl(owner, CACHE_NAME, CACHE_NAME_LENGTH, &named)) && named == resource_id)
    host::xytnr(owner, CACHE_NAME, CACHE_NAME_LENGTH);
  for (cache_node* n = head; n != nullptr;) {
    // The link and the size are read before the node is destroyed and its block given back. The
    // walk starts at the head, so the head is freed as well.
    cache_node* next = n->next.load(std::memory_order_acquire);
    std::uint32_t size = n->node_size;
    n->~cache_node();
    kiv::vmfree_handler(owner->pool, n, size, 0);
    n = next;
  }
}

}  // extern "C"

}  // namespace tmpl
