// The grammar record rzqry hands to the kernel's parser: the WHERE tables
// kivfiltr uses, with the symbol names in 4-byte characters.
//
// Symbol names (4-byte characters): for each terminal, its length, then its
// characters; the index gives each name's start, in characters, as int16.
#include <vector>

#include "host/where_grammar.h"
#include "where/rzqry/instance.h"

namespace rzq {

namespace {

struct wide_names {
  std::vector<char32_t> names;
  std::vector<std::int16_t> index;
  wide_names() {
    for (int t = 0; t < WHERE_TERMINALS; ++t) {
      const std::uint8_t* name = where_tables::symtbl + where_tables::symndx[t];
      index.push_back(static_cast<std::int16_t>(names.size()));
      names.push_back(name[0]);
      for (int k = 1; k <= name[0]; ++k) names.push_back(name[k]);
    }
  }
};

const wide_names& wide() {
  static const wide_names w;
  return w;
}

}  // namespace

void rzqrygrammar(where_grammar* record) {
  if (record == nullptr) return;
  fill_where_grammar(record, 2);
  record->tables[GT_SYMTBL] = wide().names.data();
  record->tables[GT_SYMNDX] = wide().index.data();
}

}  // namespace rzq
