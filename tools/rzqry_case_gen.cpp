// rzqry_case_gen UnicodeData.txt DerivedAge.txt OUTPUT.cpp [--check]
//
// Generator of rzqry's case tables (where/rzqry/case_tables_data.cpp) from
// Unicode's character data: the simple upper- and lower-case mappings of
// the characters of the 19 mapped blocks, limited to characters (and
// mapping targets) assigned in Unicode 3.0 or before, with the few
// mappings of those early versions that later data changed (listed below).
// The tables are committed; with --check the generator compares its output
// with OUTPUT.cpp instead of writing it, and fails when they differ.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns two Unicode data files into the C++ source of compact case tables. Ages are read first,
// because they decide which mappings are kept; the early differences are then patched in, and the
// result is packed into per-block delta arrays with overflow lists for distant targets. The source
// is built wholly in memory, so the same text can be either written or compared with the committed
// file. The order of the blocks here fixes the order of the 128-entry sections in the shift
// arrays.
constexpr std::uint32_t MAPPED_BLOCKS[19] = {0x0000, 0x0080, 0x0100, 0x0180, 0x0200, 0x0280, 0x0380,
                                             0x0400, 0x0480, 0x0500, 0x0580, 0x1080, 0x1E00, 0x1E80,
                                             0x1F00, 0x1F80, 0x2100, 0x2480, 0xFF00};

// Ages as major * 10 + minor; the last one kept.
constexpr int LAST_AGE = 30;

// "3.0" becomes 30 and "2.1" becomes 21, so ages compare as plain integers. Text without a dot
// answers false, and the caller skips that line.
bool parse_age(const std::string& text, int& age) {
  std::size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  age = std::stoi(text.substr(0, dot)) * 10 + std::stoi(text.substr(dot + 1));
  return true;
}

std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Code point to age, from DerivedAge.txt.
bool read_ages(const char* path, std::map<std::uint32_t, int>& ages) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find answers npos and substr keeps the whole line. Comment and blank lines
    // then have no semicolon and are skipped.
    line = line.substr(0, line.find('#'));
    std::size_t semi = line.find(';');
    if (semi == std::string::npos) continue;
    std::string range = trim(line.substr(0, semi));
    int age = 0;
    if (!parse_age(trim(line.substr(semi + 1)), age)) continue;
    std::size_t dots = range.find("..");
    std::uint32_t first = std::stoul(range.substr(0, dots), nullptr, 16);
    // A line names either one code point or a range "first..last", both ends included; a single
    // one is treated as a range of length one.
    std::uint32_t last = dots == std::string::npos ? first : std::stoul(range.substr(dots + 2), nullptr, 16);
    if (first >= 0x10000) continue;
    // The second bound cuts off a range that starts below 0x10000 and runs past it, since the
    // tables cover 16-bit characters only.
    for (std::uint32_t c = first; c <= last && c < 0x10000; ++c) ages[c] = age;
  }
  return true;
}

struct mappings {
  std::map<std::uint32_t, std::uint32_t> up, down;
};

// Needs the ages already filled: a character absent from them counts as not early, so an empty map
// would yield no mappings at all.
bool read_mappings(const char* path, const std::map<std::uint32_t, int>& ages, mappings& m) {
  std::ifstream in(path);
  if (!in) return false;
  auto early = [&](std::uint32_t c) {
    auto it = ages.find(c);
    return it != ages.end() && it->second <= LAST_AGE;
  };
  std::string line;
  while (std::getline(in, line)) {
    // getline yields no field after a final ';', so the list is padded to 15 to make f[12] (upper
    // case) and f[13] (lower case) valid indexes on short lines.
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ';')) f.push_back(field);
    while (f.size() < 15) f.emplace_back();
    const std::uint32_t c = std::stoul(f[0], nullptr, 16);
    if (c >= 0x10000 || !early(c)) continue;
    if (!f[12].empty()) {
      std::uint32_t u = std::stoul(f[12], nullptr, 16);
      // The target is tested as well as the source, since an old character may have gained a
      // partner in a later version.
      if (early(u)) m.up[c] = u;
    }
    if (!f[13].empty()) {
      std::uint32_t l = std::stoul(f[13], nullptr, 16);
      if (early(l)) m.down[c] = l;
    }
  }
  return true;
}

// The early versions' mappings where later data differ: the micro sign and
// the dotless i kept their case, the reversed E lower-cased to U+0258, and
// the Georgian capitals U+10A0-10C5 paired with U+10D0-10F5.
void early_differences(mappings& m) {
  m.up.erase(0x00B5);
  m.up.erase(0x0131);
  m.down[0x018E] = 0x0258;
  for (std::uint32_t c = 0x10A0; c <= 0x10C5; ++c) {
    m.down[c] = c + 0x30;
    m.up[c + 0x30] = c;
  }
}

// Two-level lookup: metatable takes the character / 128 and gives the offset of its block's
// section, or -1 for an unmapped block; the shift arrays hold the signed distance to the other
// case. For U+10A0, 0x10A0 / 128 = 33 gives offset 11 * 128 = 1408, and entry 1408 + 32 = 1440 of
// downshift holds 48.
struct tables {
  std::vector<int> metatable = std::vector<int>(512, -1);
  std::vector<int> upshift = std::vector<int>(19 * 128, 0), downshift = std::vector<int>(19 * 128, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> upaux, downaux;

  explicit tables(const mappings& m) {
    // Must come before the fill calls, which find their sections through metatable.
    for (int b = 0; b < 19; ++b) metatable[MAPPED_BLOCKS[b] / 128] = b * 128;
    fill(m.up, upshift, upaux);
    fill(m.down, downshift, downaux);
  }
  void fill(const std::map<std::uint32_t, std::uint32_t>& map, std::vector<int>& shift,
            std::vector<std::pair<std::uint32_t, std::uint32_t>>& aux) {
    for (const auto& [from, to] : map) {
      int k = metatable[from / 128];
      // Mappings from characters outside the 19 blocks are dropped. A character mapping to itself
      // needs no entry, as 0 already means unchanged.
      if (k < 0 || from == to) continue;
      const int delta = static_cast<int>(to) - static_cast<int>(from);
      const auto at = static_cast<std::size_t>(k + static_cast<int>(from % 128));
      // -128 is excluded although it fits an int8_t, because it marks a character whose target is
      // in the aux list. U+018E to U+0258 is +202, so it takes that route.
      if (delta > -128 && delta <= 127) {
        shift[at] = delta;
      } else {
        shift[at] = -128;
        // The map iterates in key order, so the pairs come out sorted by source character.
        aux.emplace_back(from, to);
      }
    }
  }
};

void write_ints(std::ostringstream& out, const std::vector<int>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    out << (i % 16 == 0 ? "    " : " ") << v[i] << ",";
    if (i % 16 == 15 || i + 1 == v.size()) out << "\n";
  }
}

void write_pairs(std::ostringstream& out, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& v) {
  char buf[64];
  for (const auto& [from, to] : v) {
    std::snprintf(buf, sizeof buf, "    {0x%04X, 0x%04X},\n", static_cast<unsigned>(from), static_cast<unsigned>(to));
    out << buf;
  }
  // The {0, 0} pair ends the list, whose length is not written elsewhere, and keeps the array from
  // being empty.
  out << "    {0, 0},\n";
}

std::string source(const tables& t) {
  std::ostringstream out;
  out << "// Generated by tools/rzqry_case_gen from Unicode's character data; do not\n"
         "// edit. The layout is described in where/rzqry/case_tables.h.\n"
         "#include \"where/rzqry/case_tables.h\"\n\n"
         "namespace rzq::case_data {\n\n";
  out << "const std::int16_t metatable[512] = {\n";
  write_ints(out, t.metatable);
  out << "};\n\nconst std::int8_t upshift[19 * 128] = {\n";
  write_ints(out, t.upshift);
  out << "};\n\nconst std::int8_t downshift[19 * 128] = {\n";
  write_ints(out, t.downshift);
  out << "};\n\nconst char32_t upaux[][2] = {\n";
  write_pairs(out, t.upaux);
  out << "};\n\nconst char32_t downaux[][2] = {\n";
  write_pairs(out, t.downaux);
  out << "};\n\n}  // namespace rzq::case_data\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: rzqry_case_gen UnicodeData.txt DerivedAge.txt OUTPUT.cpp [--check]\n");
    return 2;
  }
  std::map<std::uint32_t, int> ages;
  mappings m;
  // The ages come from the second argument but are read first, as read_mappings filters by them;
  // || guarantees that order.
  if (!read_ages(argv[2], ages) || !read_mappings(argv[1], ages, m)) {
    std::fprintf(stderr, "rzqry_case_gen: cannot read %s or %s\n", argv[1], argv[2]);
    return 2;
  }
  // Has to run between reading and building: it overrides what the data gave, and the tables
  // constructor copies the maps' content into its arrays.
  early_differences(m);
  const std::string text = source(tables(m));
  if (argc > 4 && std::string(argv[4]) == "--check") {
    std::ifstream in(argv[3]);
    std::stringstream committed;
    committed << in.rdbuf();
    // The comparison is of the full text, so a hand edit or changed spacing counts as a
    // difference. An OUTPUT that can't be opened reads as empty and also ends with 1, while 2
    // stands for usage and input errors.
    if (committed.str() == text) return 0;
    std::fprintf(stderr, "rzqry_case_gen: %s differs from the tables the data give; regenerate it\n", argv[3]);
    return 1;
  }
  std::ofstream out(argv[3]);
  out << text;
  return out ? 0 : 2;
}
