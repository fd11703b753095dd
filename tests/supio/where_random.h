// Random WHERE clauses over the fields X and Y (doubles at 0 and 8) and C
// (8 characters at 16) of 24-byte records, with the records to match, for
// tests that compare evaluators and readers.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "host/missing.h"
#include "host/where_node.h"
#include "tests/supio/records_fixture.h"
#include "where/evaluate.h"
#include "where/parse.h"
#include "where/session.h"

class where_random_test : public records_test {
 protected:
  void TearDown() override {
    filtr::yowrterm(nullptr);
    records_test::TearDown();
  }
  // Matches the field name without regard to case and fills in where the field lies in the record.
  // The sign of length_attribute tells numbers from characters: -8 for X and Y, 8 for C. Another
  // name is refused with a status, by which time indirection and variable_number are already set.
  static status_t bind(where_node* leaf, void*) {
    std::string n(leaf->name.name, static_cast<std::size_t>(leaf->name.name_length));
    // toupper is defined only for unsigned char values and EOF, so a negative char must be cast
    // first.
    for (char& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    leaf->name.indirection = 0;
    leaf->name.variable_number = 1;
    if (n == "X" || n == "Y") {
      leaf->length_attribute = -8;
      leaf->name.offset = n == "X" ? 0 : 8;
    } else if (n == "C") {
      leaf->length_attribute = 8;
      leaf->name.offset = 16;
    } else {
      return filtr::ST_WHERE_UNKNOWN_VARIABLE;
    }
    leaf->name.value_length = static_cast<std::int16_t>(std::abs(leaf->length_attribute));
    return 0;
  }

  // The fixed seed makes the run of draws repeatable, so one extra or dropped pick can change the
  // clauses and records drawn after it.
  std::mt19937 rng_{20261217};
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string number() {
    static const char* const values[] = {"-2", "-1", "0", "1", "2", "2.5", ".", ".A", "._", ".Z"};
    return values[pick(10)];
  }
  std::string text() {
    // 'ABCDEFGHI' has nine characters, one more than C can hold; the shorter texts meet a field
    // padded with blanks.
    static const char* const values[] = {"'A'", "'AB'", "'ABC'", "'B'", "' '", "'  Z'", "'ABCDEFGHI'"};
    return values[pick(7)];
  }
  std::string atom() {
    static const char* const ops[] = {"=", "ne", "<", "<=", ">", ">="};
    std::string op = ops[pick(6)];
    switch (pick(6)) {
      case 0:
        return std::string(pick(2) ? "x" : "y") + " " + op + " " + number();
      case 1:
        return number() + " " + op + " " + (pick(2) ? "x" : "y");
      case 2:
        return "c " + op + " " + text();
      case 3: {
        std::string s = std::string(pick(2) ? "x" : "y") + (pick(2) ? " in (" : " not in (");
        int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + number();
        return s + ")";
      }
      case 4: {
        std::string s = std::string("c") + (pick(2) ? " in (" : " not in (");
        int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + text();
        return s + ")";
      }
      default:
        return text() + " " + op + " c";
    }
  }
  std::string clause(int depth) {
    // depth falls by one at each level and 0 forces an atom, so the recursion ends: clause(2)
    // holds at most four atoms.
    if (depth == 0 || pick(3) == 0) return atom();
    switch (pick(3)) {
      case 0:
        return "(" + clause(depth - 1) + ") and (" + clause(depth - 1) + ")";
      case 1:
        return "(" + clause(depth - 1) + ") or (" + clause(depth - 1) + ")";
      default:
        return "not (" + clause(depth - 1) + ")";
    }
  }
  void record(std::uint8_t out[24]) {
    static const double values[] = {-2,
                                    -1,
                                    0,
                                    1,
                                    2,
                                    2.5,
                                    3,
                                    missing::standard,
                                    missing::of_letter('A'),
                                    missing::of_letter('_'),
                                    missing::of_letter('Z')};
    // 3 appears in no literal of number(), so some records lie above the ordinary numbers a clause
    // can name.
    double x = values[pick(11)], y = values[pick(11)];
    static const char* const texts[] = {"A", "AB", "ABC", "B", "", "  Z", "ABCDEFGH", "ZZ"};
    std::string c = texts[pick(8)];
    // Blanks fill the field to its full width: the empty text becomes eight blanks, and ABCDEFGH
    // stays as it is.
    c.resize(8, ' ');
    std::memcpy(out, &x, 8);
    std::memcpy(out + 8, &y, 8);
    std::memcpy(out + 16, c.data(), 8);
  }
};
