// kivhost graph: a graph output through the loaded modules; the LISTING
// destination shows the table the graph template's operators computed, and
// after it the numbers they computed that are no column.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/kivhost_run.h"
#include "tests/statgraph/listing_text.h"

namespace {

const std::string data = std::string(KIV_EXAMPLES_DIR) + "/class.csv";

// kivhost graph over class.csv with the template given and the words that
// follow it.
run_result graph(const std::string& template_name, const std::string& more = "") {
  return run_kivhost("graph", data + " --template " + template_name + (more.empty() ? "" : " " + more));
}

// A numeric variable of class.csv read here from the file itself (NaN for
// "."): the first line names the variables ("NAME:$8" is NAME).
std::vector<double> class_variable(const std::string& name) {
  std::ifstream in(data);
  std::string line;
  std::getline(in, line);
  std::size_t column = 0, found = std::string::npos;
  std::stringstream heads(line);
  for (std::string h; std::getline(heads, h, ','); ++column)
    if (h.substr(0, h.find(':')) == name) found = column;
  std::vector<double> values;
  while (std::getline(in, line)) {
    std::stringstream cells(line);
    std::string cell;
    for (std::size_t c = 0; std::getline(cells, cell, ','); ++c)
      if (c == found) values.push_back(cell == "." ? std::nan("") : std::stod(cell));
  }
  return values;
}

// The rows of the first printed table, cells split at blanks (every cell
// of these tables is one word; "." is missing), headings first.
using listing_text::first_table;

// The value printed on the line "NAME  value" (NaN when there is none).
double printed_scalar(const std::string& out, const std::string& name) {
  const std::size_t at = out.find("\n" + name + " ");
  if (at == std::string::npos) return std::nan("");
  std::stringstream line(out.substr(at + 1, out.find('\n', at + 1) - at - 1));
  std::string n, v;
  line >> n >> v;
  return v == "." || v.empty() ? std::nan("") : std::stod(v);
}

TEST(kivhost_graph, the_listing_shows_the_computed_table_of_a_graph_template) {
  run_result r = graph("Graphs.Sequence", "--var Y=HEIGHT --dest LISTING");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Observation  HEIGHT\n"
                        "-------------------\n"
                        "          1      69\n"
                        "          2    56.5\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("         12    64.3\n"), std::string::npos) << r.out;
}

TEST(kivhost_graph, levels_compute_over_the_table_of_the_level_above) {
  run_result r = graph("graphs.lags", "--var Y=WEIGHT");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Centred lag  Observation  Lag  WEIGHT\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("         -2            1    0   112.5\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("          .            6    .       .\n"), std::string::npos) << r.out;
}

// Every shipped graph template, restored by name from the shipped store: a
// few lines of its printed table, worked out by hand from class.csv.
TEST(kivhost_graph, each_shipped_template_prints_its_computed_table) {
  struct shipped_case {
    const char* template_name;
    const char* variable;
    std::vector<std::string> lines;
  };
  const shipped_case cases[] = {
      // Ascending WEIGHT, the missing value first, beside the rows.
      {"Graphs.Sorted", "WEIGHT", {"Sorted  WEIGHT\n", "     .   112.5\n", "  50.5      84\n", " 112.5      90\n"}},
      // 11 values in bins of 20 from 50: 1, 0, 6 and 4 of them.
      {"Graphs.Histogram",
       "WEIGHT",
       {"Bin       Percent  WEIGHT\n", " 50  9.0909090909   112.5\n", " 70             0      84\n",
        " 90  54.545454545      98\n", "110  36.363636364   102.5\n"}},
      // Quartiles 84, 98, 102.5; 50.5 lies below Q1 - 1.5 IQR.
      {"Graphs.Box",
       "WEIGHT",
       {"          84  Q1                84\n", "          98  Median            98\n",
        "       102.5  Q3             102.5\n", "          11  N              112.5\n",
        "        50.5  Outlier           84\n"}},
      // WEIGHT times the computed constant 100 / 40.
      {"Graphs.Scaled", "WEIGHT", {"Observation  WEIGHT  Scaled\n", "          1   112.5  281.25\n",
                                   "          6       .       .\n", "         11    50.5  126.25\n"}},
  };
  for (const shipped_case& c : cases) {
    SCOPED_TRACE(c.template_name);
    run_result r = graph(c.template_name, std::string("--var Y=") + c.variable);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
}

// The histogram of WEIGHT (bins of 20) with the normal curve and a kernel
// density over it, each as high as the percent bars: the normal curve is
// 100 * width * phi((x - mean) / sd) / sd with the mean and standard
// deviation of WEIGHT read here from class.csv; the kernel curve encloses
// the bars' area, 100 * width.
TEST(kivhost_graph, the_density_template_draws_curves_as_high_as_the_histogram) {
  run_result r = graph("Graphs.Density", "--var Y=WEIGHT");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto t = first_table(r.out);
  ASSERT_GT(t.size(), 100u) << r.out;
  const std::vector<std::string> headings = {"Normal", "Percent", "Kernel", "Percent", "Bin", "Percent", "WEIGHT"};
  ASSERT_EQ(t[0], headings) << r.out;
  std::vector<double> w;
  for (double v : class_variable("WEIGHT"))
    if (v == v) w.push_back(v);
  double mean = 0, ss = 0;
  for (double v : w) mean += v / static_cast<double>(w.size());
  for (double v : w) ss += (v - mean) * (v - mean);
  const double sd = std::sqrt(ss / static_cast<double>(w.size() - 1));
  const double width = std::stod(t[2][4]) - std::stod(t[1][4]);
  EXPECT_EQ(width, 20);
  const double pi = 3.14159265358979323846;
  std::vector<double> nx, kx, ky;
  for (std::size_t i = 1; i < t.size(); ++i) {
    ASSERT_EQ(t[i].size(), headings.size()) << i;
    if (t[i][0] != ".") {
      const double x = std::stod(t[i][0]), z = (x - mean) / sd;
      const double want = 100 * width * std::exp(-z * z / 2) / (sd * std::sqrt(2 * pi));
      EXPECT_NEAR(std::stod(t[i][1]), want, 1e-8 * std::max(1.0, want)) << "x " << x;
      nx.push_back(x);
    }
    if (t[i][2] != ".") {
      kx.push_back(std::stod(t[i][2]));
      ky.push_back(std::stod(t[i][3]));
      EXPECT_GE(ky.back(), 0) << "x " << kx.back();
    }
  }
  ASSERT_GE(nx.size(), 100u);
  // The normal curve spans the histogram's bins, 40 to 120.
  EXPECT_LE(nx.front(), 40);
  EXPECT_GE(nx.back(), 120);
  double area = 0;
  for (std::size_t i = 1; i < kx.size(); ++i) area += (kx[i] - kx[i - 1]) * (ky[i] + ky[i - 1]) / 2;
  EXPECT_NEAR(area, 100 * width, 0.03 * 100 * width);
}

// The scatter of WEIGHT against HEIGHT with the 95% confidence ellipse of
// the mean, printed after the table: computed here in closed form from the
// 11 complete pairs (divisor-n covariance, its eigenvalues, the F(2, n - 2)
// quantile d/2 ((1 - p)^(-2/d) - 1)).
TEST(kivhost_graph, the_ellipse_template_prints_the_ellipse_after_the_scatter) {
  run_result r = graph("Graphs.Ellipse", "--var X=HEIGHT --var Y=WEIGHT");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("HEIGHT  WEIGHT\n"
                        "--------------\n"
                        "    69   112.5\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("  57.3       .\n"), std::string::npos) << r.out;
  const listing_text::ellipse_values e =
      listing_text::ellipse_closed_form(class_variable("HEIGHT"), class_variable("WEIGHT"), 0.95, false);
  const struct {
    const char* name;
    double want;
  } scalars[] = {{"Ellipse_XO", e.x}, {"Ellipse_YO", e.y}, {"Ellipse_MJ", e.major}, {"Ellipse_MN", e.minor},
                 {"Ellipse_SL", e.slope}};
  for (const auto& s : scalars)
    EXPECT_NEAR(printed_scalar(r.out, s.name), s.want, 1e-8 * std::max(1.0, std::fabs(s.want))) << s.name << r.out;
  // The table's own row count is no result.
  EXPECT_EQ(r.out.find("___NOBS___"), std::string::npos) << r.out;
}

// Two roles that name one variable share its column, on either road: the
// table read back from the internal document (no --data-set) and the graph
// made from sources (--data-set, here class.csv itself). The table holds
// HEIGHT once, and the ellipse of HEIGHT against itself is a line: slope 1,
// no minor axis, the major axis from HEIGHT's variance alone.
TEST(kivhost_graph, two_roles_naming_one_variable_share_its_column_on_both_roads) {
  const std::vector<double> height = class_variable("HEIGHT");
  const listing_text::ellipse_values e = listing_text::ellipse_closed_form(height, height, 0.95, false);
  const struct {
    const char* road;
    std::string more;
  } roads[] = {{"internal document copy", ""}, {"graph from sources", " --data-set " + data}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    run_result r = graph("Graphs.Ellipse", "--var X=HEIGHT --var Y=HEIGHT" + road.more);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("in use already"), std::string::npos) << r.out;
    const auto t = first_table(r.out);
    ASSERT_EQ(t.size(), height.size() + 1) << r.out;
    EXPECT_EQ(t[0], std::vector<std::string>{"HEIGHT"});
    for (std::size_t i = 0; i < height.size(); ++i) EXPECT_EQ(std::stod(t[i + 1].at(0)), height[i]) << i;
    const struct {
      const char* name;
      double want, tolerance;
    } scalars[] = {{"Ellipse_XO", e.x, 1e-8},     {"Ellipse_YO", e.y, 1e-8}, {"Ellipse_MJ", e.major, 1e-8},
                   {"Ellipse_MN", e.minor, 1e-6}, {"Ellipse_SL", 1, 1e-8}};
    for (const auto& s : scalars)
      EXPECT_NEAR(printed_scalar(r.out, s.name), s.want, s.tolerance * std::max(1.0, std::fabs(s.want)))
          << s.name << r.out;
  }
}

TEST(kivhost_graph, graph_templates_saved_by_kivhost_templates_are_restored_from_that_store) {
  const std::string dir = ::testing::TempDir() + "graph_store_" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  const std::string store = dir + "/graphs.kivstore";
  run_result made = run_kivhost("templates", store);
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_NE(made.out.find("saved Graphs.Lags (statgraph)"), std::string::npos) << made.out;
  run_result r = graph("Graphs.Sequence", "--var Y=AGE --templates " + store);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Observation  AGE\n", 0), 0u) << r.out;
  // A store without graph templates has none to give.
  run_result none = graph("Graphs.Sequence", "--templates " + dir + "/missing.kivstore");
  EXPECT_EQ(none.status, 1) << none.out;
  std::system(("rm -rf " + dir).c_str());
}

// Bad requests end with status 1 and a line that says what is wrong: a
// role naming no variable is refused before anything runs; an operator
// that cannot use the variable it is given (a text where it needs
// numbers) computes nothing, which is said, while the table of the rest
// is printed.
TEST(kivhost_graph, bad_variables_are_reported) {
  struct bad_case {
    std::string args;
    int status;
    std::vector<std::string> said;
  };
  const bad_case cases[] = {
      {"Graphs.Histogram --var Y=NOPE", 1, {"has no variable NOPE (--var Y=NOPE); variables: NAME SEX AGE"}},
      {"Graphs.Histogram --var Y=SEX", 1, {"graph operator Bin has no result (status 0x80000000)", "SEX\n---\nM\n"}},
      {"Graphs.Ellipse --var X=NAME --var Y=WEIGHT", 1, {"graph operator Ellipse has no result"}},
      {"Graphs.Density --var Y=SEX", 1, {"operator Bin has no result", "operator Normal has no result",
                                          "operator Kernel has no result"}},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::size_t space = c.args.find(' ');
    run_result r = graph(c.args.substr(0, space), c.args.substr(space + 1));
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& line : c.said) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

TEST(kivhost_graph, an_unknown_template_is_refused) {
  run_result r = graph("Nope");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no graph template Nope"), std::string::npos) << r.out;
  EXPECT_EQ(run_kivhost("graph", data).status, 2);
}

// --where: the template's WHERE operator hands its table to the internal
// document, which keeps the rows the clause accepts (the WHERE module,
// loaded by kivhost, evaluates it); the level below numbers only those.
TEST(kivhost_graph_where, the_subset_template_keeps_the_rows_the_clause_accepts) {
  run_result r = graph("Graphs.Subset", "--var Y=HEIGHT --where 'HEIGHT > 63'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Observation  HEIGHT\n"
                       "-------------------\n"
                       "          1      69\n"
                       "          2    65.3\n"
                       "          3    63.5\n"
                       "          4    64.3\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("          5"), std::string::npos) << r.out;
}

TEST(kivhost_graph_where, without_a_clause_every_row_stays) {
  run_result r = graph("Graphs.Subset", "--var Y=HEIGHT");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("         12    64.3\n"), std::string::npos) << r.out;
}

}  // namespace
