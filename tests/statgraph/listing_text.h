// What the graph tests read from a LISTING text and work out by hand: the
// first printed table, and the confidence ellipse of a sample in closed
// form. Header-only, without the modules, so that the end-to-end tests use
// it too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace listing_text {

using strings = std::vector<std::string>;

// The first table of a LISTING text: headings, then rows, cells split at
// blanks.
inline std::vector<strings> first_table(const std::string& listing) {
  std::vector<strings> table;
  std::istringstream in(listing);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto split = [](const std::string& l) {
    strings out;
    std::istringstream words(l);
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  };
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i + 1].empty() || lines[i + 1].find_first_not_of('-') != std::string::npos) continue;
    table.push_back(split(lines[i]));
    for (std::size_t r = i + 2; r < lines.size() && !lines[r].empty(); ++r) table.push_back(split(lines[r]));
    break;
  }
  return table;
}

struct ellipse_values {
  double x, y, major, minor, slope;
};

// The ellipse of the pairs in which both values are present (NaN is
// missing): the divisor-n covariance, its 2 x 2 eigen-decomposition and
// the F(2, n - 2) quantile d/2 ((1 - p)^(-2/d) - 1) at coverage p, for the
// mean or for a new observation (predicted).
inline ellipse_values ellipse_closed_form(const std::vector<double>& xs, const std::vector<double>& ys, double p,
                                          bool predicted) {
  std::vector<double> x, y;
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i)
    if (std::isfinite(xs[i]) && std::isfinite(ys[i])) x.push_back(xs[i]), y.push_back(ys[i]);
  const double n = static_cast<double>(x.size());
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i] / n, my += y[i] / n;
  double sxx = 0, sxy = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - mx) * (x[i] - mx) / n;
    sxy += (x[i] - mx) * (y[i] - my) / n;
    syy += (y[i] - my) * (y[i] - my) / n;
  }
  const double half = (sxx + syy) / 2, root = std::sqrt((sxx - syy) * (sxx - syy) / 4 + sxy * sxy);
  const double l1 = half + root, l2 = std::max(half - root, 0.0);
  const double d = n - 2;
  const double f = d / 2 * (std::pow(1 - p, -2 / d) - 1);
  const double k = predicted ? 2 * f * (n + 1) / d : 2 * f / d;
  // First eigenvector (sxy, l1 - sxx), or an axis when sxy is 0.
  const double slope = sxy != 0 ? (l1 - sxx) / sxy : (sxx >= syy ? 0 : INFINITY);
  return {mx, my, std::sqrt(k * l1), std::sqrt(k * l2), slope};
}

}  // namespace listing_text
