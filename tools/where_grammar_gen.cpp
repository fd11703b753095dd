// where_grammar_gen GRAMMAR OUTPUT.cpp
//
// Build-time generator of the WHERE parser tables. Reads the grammar (see
// where/where.grammar), computes FIRST and FOLLOW sets, builds the LL(1)
// prediction table and writes the 15 tables the parser engine drives, in the
// formats declared in host/where_grammar.h. A conflict is an error unless the
// nonterminal is named on a %prefer line, where the earlier alternative wins.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int FIRST_NT = 75;

struct symbol_ref {
  int kind;  // 0 terminal, 1 nonterminal, 2 action slot
  int value;
};

struct production {
  int lhs;
  std::vector<symbol_ref> rhs;
};

struct action_slot {
  int code;
  std::vector<int> args;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "where_grammar_gen: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t j = i;
    if (line[i] == '"') {
      j = line.find('"', i + 1);
      if (j == std::string::npos) fail("unterminated quote: " + line);
      ++j;
    } else {
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') {
        if (line[j] == '(') {
          j = line.find(')', j);
          if (j == std::string::npos) fail("unterminated argument list: " + line);
        }
        ++j;
      }
    }
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: where_grammar_gen GRAMMAR OUTPUT");
  std::ifstream in(argv[1]);
  if (!in) fail(std::string("cannot read ") + argv[1]);
  std::vector<std::string> terminals;
  std::map<std::string, int> terminal_number, action_code;
  std::set<int> prefer;
  std::vector<production> prods;
  std::vector<action_slot> slots;
  std::string line;
  int max_nt = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto words = split_words(line);
    if (words.empty()) continue;
    if (words[0] == "%terminals") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        terminals.push_back(words[i]);
        terminal_number[words[i]] = static_cast<int>(terminals.size());
      }
      continue;
    }
    if (words[0] == "%actions") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        auto eq = words[i].find('=');
        if (eq == std::string::npos) fail("bad action " + words[i]);
        action_code[words[i].substr(0, eq)] = std::stoi(words[i].substr(eq + 1));
      }
      continue;
    }
    if (words[0] == "%prefer") {
      for (std::size_t i = 1; i < words.size(); ++i) prefer.insert(std::stoi(words[i].substr(1)));
      continue;
    }
    if (words.size() < 2 || words[0][0] != 'g' || words[1] != "=") fail("bad rule: " + line);
    int lhs = std::stoi(words[0].substr(1));
    max_nt = std::max(max_nt, lhs);
    production p{lhs, {}};
    auto finish = [&] {
      prods.push_back(p);
      p.rhs.clear();
    };
    for (std::size_t i = 2; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "|") {
        finish();
      } else if (w == "empty") {
      } else if (w[0] == '@') {
        auto paren = w.find('(');
        std::string name = w.substr(1, paren == std::string::npos ? std::string::npos : paren - 1);
        if (!action_code.count(name)) fail("unknown action " + w);
        action_slot a{action_code[name], {}};
        if (paren != std::string::npos) {
          std::stringstream args(w.substr(paren + 1, w.size() - paren - 2));
          std::string arg;
          while (std::getline(args, arg, ',')) a.args.push_back(std::stoi(arg));
        }
        slots.push_back(a);
        p.rhs.push_back({2, static_cast<int>(slots.size()) - 1});
      } else if (w[0] == 'g' && w.size() > 1 && std::isdigit(static_cast<unsigned char>(w[1]))) {
        p.rhs.push_back({1, std::stoi(w.substr(1))});
      } else {
        if (!terminal_number.count(w)) fail("unknown terminal " + w);
        p.rhs.push_back({0, terminal_number[w]});
      }
    }
    finish();
  }
  const int nterm = static_cast<int>(terminals.size());
  if (nterm + 1 != FIRST_NT) fail("expected 74 terminals");
  const int nnt = max_nt - FIRST_NT + 1;
  // Keep productions grouped by nonterminal in the order they were written.
  std::stable_sort(prods.begin(), prods.end(),
                   [](const production& a, const production& b) { return a.lhs < b.lhs; });

  // Nullable and FIRST (actions are transparent).
  std::vector<bool> nullable(nnt, false);
  std::vector<std::set<int>> first(nnt), follow(nnt);
  auto seq_first = [&](const std::vector<symbol_ref>& rhs, std::size_t from, std::set<int>& out) {
    for (std::size_t i = from; i < rhs.size(); ++i) {
      if (rhs[i].kind == 2) continue;
      if (rhs[i].kind == 0) {
        out.insert(rhs[i].value);
        return false;
      }
      int n = rhs[i].value - FIRST_NT;
      out.insert(first[n].begin(), first[n].end());
      if (!nullable[n]) return false;
    }
    return true;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& p : prods) {
      int n = p.lhs - FIRST_NT;
      std::set<int> f;
      bool e = seq_first(p.rhs, 0, f);
      std::size_t before = first[n].size();
      first[n].insert(f.begin(), f.end());
      if (first[n].size() != before) changed = true;
      if (e && !nullable[n]) nullable[n] = changed = true;
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& p : prods) {
      for (std::size_t i = 0; i < p.rhs.size(); ++i) {
        if (p.rhs[i].kind != 1) continue;
        int n = p.rhs[i].value - FIRST_NT;
        std::set<int> f;
        bool e = seq_first(p.rhs, i + 1, f);
        if (e) f.insert(follow[p.lhs - FIRST_NT].begin(), follow[p.lhs - FIRST_NT].end());
        std::size_t before = follow[n].size();
        follow[n].insert(f.begin(), f.end());
        if (follow[n].size() != before) changed = true;
      }
    }
  }

  // Prediction table.
  std::vector<std::map<int, int>> table(nnt);
  for (int pi = 0; pi < static_cast<int>(prods.size()); ++pi) {
    auto& p = prods[pi];
    int n = p.lhs - FIRST_NT;
    std::set<int> f;
    if (seq_first(p.rhs, 0, f)) f.insert(follow[n].begin(), follow[n].end());
    for (int t : f) {
      auto it = table[n].find(t);
      if (it == table[n].end()) {
        table[n][t] = pi;
      } else if (!prefer.count(p.lhs)) {
        fail("LL(1) conflict in g" + std::to_string(p.lhs) + " on " + terminals[t - 1]);
      }
    }
  }

  // Tables.
  std::vector<int> prdlst, prdndx, lhstbl, prslst, prsndx, actmap, argndx, argtbl, symndx, symmap, insndx,
      instbl;
  std::vector<int> delcost, inscost;
  std::string symtbl;
  for (auto& p : prods) {
    prdndx.push_back(static_cast<int>(prdlst.size()));
    lhstbl.push_back(p.lhs - FIRST_NT);
    prdlst.push_back(static_cast<int>(p.rhs.size()));
    for (auto it = p.rhs.rbegin(); it != p.rhs.rend(); ++it)
      prdlst.push_back(it->kind == 2 ? -(it->value + 1) : it->value);
  }
  for (int n = 0; n < nnt; ++n) {
    prsndx.push_back(static_cast<int>(prslst.size()));
    for (auto& [t, pi] : table[n]) {
      prslst.push_back(t);
      prslst.push_back(pi);
    }
    prslst.push_back(0);
  }
  for (auto& a : slots) {
    actmap.push_back(a.code);
    if (a.args.empty()) {
      argndx.push_back(-1);
    } else {
      argndx.push_back(static_cast<int>(argtbl.size()));
      argtbl.push_back(static_cast<int>(a.args.size()));
      for (int v : a.args) argtbl.push_back(v);
    }
  }
  for (int t = 0; t < nterm; ++t) {
    std::string name = terminals[t];
    if (name[0] == '"') name = name.substr(1, name.size() - 2);
    symndx.push_back(static_cast<int>(symtbl.size()));
    symtbl += static_cast<char>(name.size());
    symtbl += name;
    symmap.push_back(t + 1);
    delcost.push_back(t + 1 == nterm ? 127 : 1);
  }
  // Insertion costs: 1 for a terminal (127 for the end of input); for a
  // nonterminal the cost of its cheapest derivation, with that production in
  // the insertion table.
  std::vector<int> cost(nnt, 126), cheapest(nnt, -1);
  for (bool changed = true; changed;) {
    changed = false;
    for (int pi = 0; pi < static_cast<int>(prods.size()); ++pi) {
      int c = 0;
      for (auto& s : prods[pi].rhs)
        if (s.kind == 0)
          c += s.value == nterm ? 127 : 1;
        else if (s.kind == 1)
          c += cost[s.value - FIRST_NT];
      c = std::min(c, 126);
      int n = prods[pi].lhs - FIRST_NT;
      if (c < cost[n] || cheapest[n] < 0) {
        if (c < cost[n]) changed = true;
        cost[n] = std::min(cost[n], c);
        if (c <= cost[n]) cheapest[n] = pi;
      }
    }
  }
  for (int t = 0; t < nterm; ++t) inscost.push_back(t + 1 == nterm ? 127 : 1);
  for (int n = 0; n < nnt; ++n) {
    inscost.push_back(cost[n]);
    insndx.push_back(static_cast<int>(instbl.size()));
    instbl.push_back(cheapest[n]);
  }

  std::ofstream out(argv[2]);
  out << "// Generated by tools/where_grammar_gen from where/where.grammar. Do not edit.\n"
         "#include \"host/where_grammar.h\"\n\nnamespace where_tables {\n\n";
  auto emit = [&](const char* type, const char* name, const std::vector<int>& v) {
    out << "const " << type << " " << name << "[" << v.size() << "] = {";
    for (std::size_t i = 0; i < v.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << v[i] << ",";
    out << "\n};\n";
  };
  emit("std::int16_t", "prdlst", prdlst);
  emit("std::int16_t", "prdndx", prdndx);
  emit("std::int16_t", "lhstbl", lhstbl);
  emit("std::int16_t", "prslst", prslst);
  emit("std::int16_t", "prsndx", prsndx);
  emit("std::int16_t", "actmap", actmap);
  emit("std::int16_t", "argndx", argndx);
  emit("std::int16_t", "argtbl", argtbl);
  std::vector<int> symbytes(symtbl.begin(), symtbl.end());
  emit("std::uint8_t", "symtbl", symbytes);
  emit("std::int16_t", "symndx", symndx);
  emit("std::int16_t", "symmap", symmap);
  emit("std::uint8_t", "delcost", delcost);
  emit("std::uint8_t", "inscost", inscost);
  emit("std::int16_t", "insndx", insndx);
  emit("std::int16_t", "instbl", instbl);
  out << "\nconst table_sizes sizes = {" << prods.size() << ", " << nnt << ", " << slots.size() << ", "
      << prdlst.size() << ", " << prslst.size() << ", " << argtbl.size() << ", " << symtbl.size() << ", "
      << instbl.size() << "};\n\n}  // namespace where_tables\n";
  return out ? 0 : 1;
}
