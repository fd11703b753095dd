// Helpers of the WHERE tests: a compact text form of a tree.
//   leaf:     TYPE:value   (NAME:x, LITN:1, LITN:-2, LITC:'a b', FMT:BEST/12/0, FNAM:SUBSTR)
//   operator: TYPE(child,child,...)  with "-" for a null child
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "host/where_node.h"
#include "where/session.h"

// Renders a WHERE tree as one line of text, so that a test can compare a whole tree with a string.
// It recurses through operator nodes, fetching each child with filtr::yowgetf, while a leaf adds
// the value its type carries. A type without a name prints its number, and a leaf type without a
// case prints its name alone.
inline std::string compact(const where_node* n) {
  if (n == nullptr) return "-";
  const char* name = where_node_name(n->type);
  std::string out = name != nullptr ? name : std::to_string(n->type);
  if (where_is_operator(n->type)) {
    out += "(";
    for (int i = 0; i < n->op.count; ++i) {
      if (i > 0) out += ",";
      out += compact(filtr::yowgetf(n, i));
    }
    return out + ")";
  }
  char buf[64];
  switch (n->type) {
    case WN_NAME:
    case WN_FNAM:
    case WN_WNAM:
    case WN_ANAM:
    case WN_HNAM:
    case WN_XNAM:
    case WN_UNAM:
      return out + ":" + std::string(n->name.name, n->name.name_length);
    case WN_LITN: {
      // The bits are copied out because a missing value is a NaN: its code sits in the payload,
      // which comparisons and %g don't reveal.
      std::uint64_t bits;
      std::memcpy(&bits, &n->litn.value, sizeof bits);
      if ((bits >> 48) == 0xFFFF) {  // missing: code 1 "_", 2 ".", 3-28 A-Z
        // The byte holds the code's complement: 0xFD gives 256 - 253 = 3, printed as ".A", and
        // 0xFE gives 2, a plain ".".
        int code = 256 - static_cast<int>((bits >> 40) & 0xFF);
        return out + ":." +
               (code == 1   ? "_"
                : code == 2 ? ""
                            : std::string(1, static_cast<char>('A' + code - 3)));
      }
    }
      std::snprintf(buf, sizeof buf, "%.15g", n->litn.value);
      out += std::string(":") + buf;
      if (n->litn.date_kind != 0) out += "/" + std::to_string(n->litn.date_kind);
      return out;
    case WN_LITC:
    case WN_LABL:
    case WN_CMSG:
      return out + ":'" + std::string(n->litc.text, n->litc.length) + "'";
    case WN_FMT:
      return out + ":" + std::string(n->fmt.name, n->fmt.name_length) + "/" + std::to_string(n->fmt.width) +
             "/" + std::to_string(n->fmt.decimals);
    default:
      return out;
  }
}
