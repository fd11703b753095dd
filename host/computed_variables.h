// A computed variable of a graph template, as the template's expression
// compiler builds it and its KEY_COMPUTED_LIST collection hands it out
// (the iterator's KEY_OPERATOR is the record's address; OM_REMOVE takes
// {KEY_SCALAR, by reference, the record}). In memory only.
//
//   name        text handle of the new column or scalar
//   level       the computation level at which it is computed
//   expression  the root of its WHERE expression (the list's own copy: the
//               name callback rewrites its leaves)
//   label       text handle, 0 when none
#pragma once

#include <cstdint>

struct where_node;

struct computed_variable {
  const void* name;
  std::int32_t level;
  where_node* expression;
  const void* label;
};
