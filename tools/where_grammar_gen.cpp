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

// The grammar as read: terminals in number order (1 up), the productions
// with their action slots, and the nonterminals whose conflicts the earlier
// alternative wins.
struct grammar {
  std::vector<std::string> terminals;
  std::map<std::string, int> terminal_number, action_code;
  std::set<int> prefer;
  std::vector<production> prods;
  std::vector<action_slot> slots;
  int max_nt = 0;
};

// One rule line "gN = ... | ...": each alternative becomes a production of
// terminals, nonterminals and action slots ("@name(args)").
void read_rule(grammar& g, const std::vector<std::string>& words, const std::string& line) {
  if (words.size() < 2 || words[0][0] != 'g' || words[1] != "=") fail("bad rule: " + line);
  int lhs = std::stoi(words[0].substr(1));
  g.max_nt = std::max(g.max_nt, lhs);
  production p{lhs, {}};
  auto finish = [&] {
    g.prods.push_back(p);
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
      if (!g.action_code.count(name)) fail("unknown action " + w);
      action_slot a{g.action_code[name], {}};
      if (paren != std::string::npos) {
        std::stringstream args(w.substr(paren + 1, w.size() - paren - 2));
        std::string arg;
        while (std::getline(args, arg, ',')) a.args.push_back(std::stoi(arg));
      }
      g.slots.push_back(a);
      p.rhs.push_back({2, static_cast<int>(g.slots.size()) - 1});
    } else if (w[0] == 'g' && w.size() > 1 && std::isdigit(static_cast<unsigned char>(w[1]))) {
      p.rhs.push_back({1, std::stoi(w.substr(1))});
    } else {
      if (!g.terminal_number.count(w)) fail("unknown terminal " + w);
      p.rhs.push_back({0, g.terminal_number[w]});
    }
  }
  finish();
}

// Reads the grammar file: %terminals, %actions and %prefer lines, and
// rules; '#' starts a comment line.
grammar read_grammar(std::istream& in) {
  grammar g;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto words = split_words(line);
    if (words.empty()) continue;
    if (words[0] == "%terminals") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        g.terminals.push_back(words[i]);
        g.terminal_number[words[i]] = static_cast<int>(g.terminals.size());
      }
      continue;
    }
    if (words[0] == "%actions") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        auto eq = words[i].find('=');
        if (eq == std::string::npos) fail("bad action " + words[i]);
        g.action_code[words[i].substr(0, eq)] = std::stoi(words[i].substr(eq + 1));
      }
      continue;
    }
    if (words[0] == "%prefer") {
      for (std::size_t i = 1; i < words.size(); ++i) g.prefer.insert(std::stoi(words[i].substr(1)));
      continue;
    }
    read_rule(g, words, line);
  }
  return g;
}

// Nullable, FIRST and FOLLOW of each nonterminal (index: number - FIRST_NT);
// action slots are transparent.
struct symbol_sets {
  std::vector<bool> nullable;
  std::vector<std::set<int>> first, follow;

  // FIRST of rhs from position `from` into out; true when all of it can
  // derive the empty string.
  bool seq_first(const std::vector<symbol_ref>& rhs, std::size_t from, std::set<int>& out) const {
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
  }
};

// Computes the sets to their fixed point, FIRST and nullable before FOLLOW.
symbol_sets first_and_follow(const std::vector<production>& prods, int nnt) {
  symbol_sets s{std::vector<bool>(nnt, false), std::vector<std::set<int>>(nnt), std::vector<std::set<int>>(nnt)};
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& p : prods) {
      int n = p.lhs - FIRST_NT;
      std::set<int> f;
      bool e = s.seq_first(p.rhs, 0, f);
      std::size_t before = s.first[n].size();
      s.first[n].insert(f.begin(), f.end());
      if (s.first[n].size() != before) changed = true;
      if (e && !s.nullable[n]) s.nullable[n] = changed = true;
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& p : prods) {
      for (std::size_t i = 0; i < p.rhs.size(); ++i) {
        if (p.rhs[i].kind != 1) continue;
        int n = p.rhs[i].value - FIRST_NT;
        std::set<int> f;
        bool e = s.seq_first(p.rhs, i + 1, f);
        if (e) f.insert(s.follow[p.lhs - FIRST_NT].begin(), s.follow[p.lhs - FIRST_NT].end());
        std::size_t before = s.follow[n].size();
        s.follow[n].insert(f.begin(), f.end());
        if (s.follow[n].size() != before) changed = true;
      }
    }
  }
  return s;
}

// The LL(1) prediction table: for each nonterminal, terminal -> production.
// A conflict fails unless the nonterminal is preferred (the earlier
// production stays).
std::vector<std::map<int, int>> prediction_table(const grammar& g, const symbol_sets& s, int nnt) {
  std::vector<std::map<int, int>> table(nnt);
  for (int pi = 0; pi < static_cast<int>(g.prods.size()); ++pi) {
    auto& p = g.prods[pi];
    int n = p.lhs - FIRST_NT;
    std::set<int> f;
    if (s.seq_first(p.rhs, 0, f)) f.insert(s.follow[n].begin(), s.follow[n].end());
    for (int t : f) {
      auto it = table[n].find(t);
      if (it == table[n].end()) {
        table[n][t] = pi;
      } else if (!g.prefer.count(p.lhs)) {
        fail("LL(1) conflict in g" + std::to_string(p.lhs) + " on " + g.terminals[t - 1]);
      }
    }
  }
  return table;
}

// The tables the parser engine drives (host/where_grammar.h).
struct parser_tables {
  std::vector<int> prdlst, prdndx, lhstbl, prslst, prsndx, actmap, argndx, argtbl, symndx, symmap, insndx, instbl;
  std::vector<int> delcost, inscost;
  std::string symtbl;
};

// Productions (right sides reversed, actions as -(slot+1)), the prediction
// lists, the action slots with their arguments, and the terminal names
// with their deletion costs.
void build_tables(const grammar& g, const std::vector<std::map<int, int>>& table, int nnt, parser_tables& t) {
  const int nterm = static_cast<int>(g.terminals.size());
  for (auto& p : g.prods) {
    t.prdndx.push_back(static_cast<int>(t.prdlst.size()));
    t.lhstbl.push_back(p.lhs - FIRST_NT);
    t.prdlst.push_back(static_cast<int>(p.rhs.size()));
    for (auto it = p.rhs.rbegin(); it != p.rhs.rend(); ++it)
      t.prdlst.push_back(it->kind == 2 ? -(it->value + 1) : it->value);
  }
  for (int n = 0; n < nnt; ++n) {
    t.prsndx.push_back(static_cast<int>(t.prslst.size()));
    for (auto& [terminal, pi] : table[n]) {
      t.prslst.push_back(terminal);
      t.prslst.push_back(pi);
    }
    t.prslst.push_back(0);
  }
  for (auto& a : g.slots) {
    t.actmap.push_back(a.code);
    if (a.args.empty()) {
      t.argndx.push_back(-1);
    } else {
      t.argndx.push_back(static_cast<int>(t.argtbl.size()));
      t.argtbl.push_back(static_cast<int>(a.args.size()));
      for (int v : a.args) t.argtbl.push_back(v);
    }
  }
  for (int k = 0; k < nterm; ++k) {
    std::string name = g.terminals[k];
    if (name[0] == '"') name = name.substr(1, name.size() - 2);
    t.symndx.push_back(static_cast<int>(t.symtbl.size()));
    t.symtbl += static_cast<char>(name.size());
    t.symtbl += name;
    t.symmap.push_back(k + 1);
    t.delcost.push_back(k + 1 == nterm ? 127 : 1);
  }
}

// Insertion costs: 1 for a terminal (127 for the end of input); for a
// nonterminal the cost of its cheapest derivation, with that production in
// the insertion table.
void insertion_costs(const grammar& g, int nnt, parser_tables& t) {
  const int nterm = static_cast<int>(g.terminals.size());
  const std::vector<production>& prods = g.prods;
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
  for (int k = 0; k < nterm; ++k) t.inscost.push_back(k + 1 == nterm ? 127 : 1);
  for (int n = 0; n < nnt; ++n) {
    t.inscost.push_back(cost[n]);
    t.insndx.push_back(static_cast<int>(t.instbl.size()));
    t.instbl.push_back(cheapest[n]);
  }
}

// Writes the tables as a C++ source; answers the exit code.
int write_tables(const char* path, const grammar& g, int nnt, const parser_tables& t) {
  std::ofstream out(path);
  out << "// Generated by tools/where_grammar_gen from where/where.grammar. Do not edit.\n"
         "#include \"host/where_grammar.h\"\n\nnamespace where_tables {\n\n";
  auto emit = [&](const char* type, const char* name, const std::vector<int>& v) {
    out << "const " << type << " " << name << "[" << v.size() << "] = {";
    for (std::size_t i = 0; i < v.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << v[i] << ",";
    out << "\n};\n";
  };
  emit("std::int16_t", "prdlst", t.prdlst);
  emit("std::int16_t", "prdndx", t.prdndx);
  emit("std::int16_t", "lhstbl", t.lhstbl);
  emit("std::int16_t", "prslst", t.prslst);
  emit("std::int16_t", "prsndx", t.prsndx);
  emit("std::int16_t", "actmap", t.actmap);
  emit("std::int16_t", "argndx", t.argndx);
  emit("std::int16_t", "argtbl", t.argtbl);
  std::vector<int> symbytes(t.symtbl.begin(), t.symtbl.end());
  emit("std::uint8_t", "symtbl", symbytes);
  emit("std::int16_t", "symndx", t.symndx);
  emit("std::int16_t", "symmap", t.symmap);
  emit("std::uint8_t", "delcost", t.delcost);
  emit("std::uint8_t", "inscost", t.inscost);
  emit("std::int16_t", "insndx", t.insndx);
  emit("std::int16_t", "instbl", t.instbl);
  out << "\nconst table_sizes sizes = {" << g.prods.size() << ", " << nnt << ", " << g.slots.size() << ", "
      << t.prdlst.size() << ", " << t.prslst.size() << ", " << t.argtbl.size() << ", " << t.symtbl.size() << ", "
      << t.instbl.size() << "};\n\n}  // namespace where_tables\n";
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: where_grammar_gen GRAMMAR OUTPUT");
  std::ifstream in(argv[1]);
  if (!in) fail(std::string("cannot read ") + argv[1]);
  grammar g = read_grammar(in);
  const int nterm = static_cast<int>(g.terminals.size());
  if (nterm + 1 != FIRST_NT) fail("expected 74 terminals");
  const int nnt = g.max_nt - FIRST_NT + 1;
  // Keep productions grouped by nonterminal in the order they were written.
  std::stable_sort(g.prods.begin(), g.prods.end(),
                   [](const production& a, const production& b) { return a.lhs < b.lhs; });
  symbol_sets sets = first_and_follow(g.prods, nnt);
  std::vector<std::map<int, int>> table = prediction_table(g, sets, nnt);
  parser_tables t;
  build_tables(g, table, nnt, t);
  insertion_costs(g, nnt, t);
  return write_tables(argv[2], g, nnt, t);
}
