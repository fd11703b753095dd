// kivhost rzqry eval over data sets of UTF-8 texts and of texts too long
// for a leaf of the extension.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct outcome {
  int status;
  std::string out;  // standard output, and errors when asked for
};

outcome run(const std::string& command) {
  outcome r{-1, {}};
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int rc = pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

std::string write_data(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string eval(const char* evaluator, const std::string& clause, const std::string& data,
                 const std::string& more = "") {
  return std::string(KIVHOST) + " " + evaluator + " eval \"" + clause + "\" " + data + more;
}

// Texts are decoded from UTF-8 as the clause is: a character of two, three
// or four bytes in a record matches the same character in a literal, and
// orders by its code, on one thread and on several, as where eval selects.
TEST(kivhost_rzqry_eval, decodes_utf8_texts_of_the_records_as_the_clause) {
  const std::string data = write_data("rzqry_utf8.csv",
                                      "NAME:$12,X\n"
                                      "Jos\xC3\xA9,1\n"
                                      "Jose,2\n"
                                      "\xC3\x89mile,3\n"
                                      "Zo\xC3\xAB,4\n"
                                      "\xE6\x97\xA5\xE6\x9C\xAC,5\n"
                                      "a\xF0\x9F\x99\x82z,6\n");
  const struct {
    const char* clause;
    const char* rows;
  } cases[] = {
      {"name = 'Jos\xC3\xA9'", "Jos\xC3\xA9,1\n"},
      {"name contains '\xC3\xA9' or name contains '\xC3\xAB'", "Jos\xC3\xA9,1\nZo\xC3\xAB,4\n"},
      {"name in ('\xC3\x89mile', '\xE6\x97\xA5\xE6\x9C\xAC')", "\xC3\x89mile,3\n\xE6\x97\xA5\xE6\x9C\xAC,5\n"},
      {"name = 'a\xF0\x9F\x99\x82z'", "a\xF0\x9F\x99\x82z,6\n"},
      {"name =: 'Jos\xC3\xA9'", "Jos\xC3\xA9,1\n"},
      {"name > 'Zz'", "\xC3\x89mile,3\n\xE6\x97\xA5\xE6\x9C\xAC,5\na\xF0\x9F\x99\x82z,6\n"},
      {"name ^= 'Jos\xC3\xA9' and x < 3", "Jose,2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clause);
    const std::string expected = std::string("NAME,X\n") + c.rows;
    EXPECT_EQ(run(eval("where", c.clause, data)).out, expected);
    for (const char* threads : {"1", "4"}) {
      const outcome got = run(eval("rzqry", c.clause, data, std::string(" --threads ") + threads));
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(got.out, expected);
    }
  }
}

// A text of up to 8,191 characters is bound as a text; a longer one a leaf
// cannot hold, so a clause naming it is refused with a message and a
// non-zero exit (never read as a number), while a clause over the data
// set's other variables still runs.
TEST(kivhost_rzqry_eval, binds_texts_up_to_8191_characters_and_refuses_longer) {
  const std::string fits = write_data("rzqry_text_8191.csv", "NAME:$8191,X\n" + std::string(8191, 'a') + ",1\nabc,2\n");
  const outcome bound = run(eval("rzqry", "name = 'abc' or name > 'a'", fits));
  EXPECT_EQ(bound.status, 0);
  EXPECT_EQ(bound.out, run(eval("where", "name = 'abc' or name > 'a'", fits)).out);
  EXPECT_EQ(bound.out.substr(bound.out.size() - 6), "abc,2\n");

  const std::string data = write_data("rzqry_text_8192.csv", "NAME:$8192,X\n" + std::string(8192, 'a') + ",1\nabc,2\n");
  for (const char* clause : {"name = 'abc'", "name > 0", "x = 1 or name contains 'b'"}) {
    SCOPED_TRACE(clause);
    const outcome refused = run(eval("rzqry", clause, data, " 2>&1"));
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out.find("kivhost: variable NAME is longer than 8191 characters, too long for rzqry\n"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(refused.out.find("NAME,X"), std::string::npos) << refused.out;
  }
  const outcome other = run(eval("rzqry", "x = 2", data));
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "NAME,X\nabc,2\n");
}

}  // namespace
