// The tree dump of an rzqry instance: one journal line per node, drawn
// sideways. The first child of an operator stands above it, the others
// below; bars join a first child down to its parent and the parent down to
// its last child. Each line: the length attribute in 4 columns, a blank,
// the indentation, the mark ("-" top or middle child, "/" first child, "\"
// last child), the node's 8-character label and, for leaves, the payload.
//
// Layout of the dump context: an indentation buffer of 250 characters
// (blanks and bars), the indentation position (from -9, 10 per level, so 1
// for the top node), and a line buffer of 500 characters.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "where/optimise_tree.h"
#include "where/rzqry/instance.h"

namespace rzq {

namespace {

constexpr std::int32_t INDENT_ROOM = 250;
constexpr std::int32_t LINE_ROOM = 500;
constexpr std::int32_t DEEPEST = 240;  // indentation position past which a subtree is not shown

struct dump_context {
  rz_journal* journal;
  char32_t indent[INDENT_ROOM];
  std::int32_t position;
  std::int32_t line_length;
  char32_t line[LINE_ROOM];
};

void pipOut(dump_context& c, const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  c.line_length += c.journal->ops->format(c.journal, c.line + c.line_length, LINE_ROOM - c.line_length, format, 0,
                                          values);
  va_end(values);
}

void pipFlush(dump_context& c) {
  if (c.line_length == 0) return;
  rzlMessageToJnl(c.journal, 0, "%.*s", 4, c.line_length, c.line);
  c.line_length = 0;
}

void set_column(dump_context& c, std::int32_t column, char32_t value) {
  if (column >= 0 && column < INDENT_ROOM) c.indent[column] = value;
}

// The 8-character label of a code: "-NAME" filled with "-", or "-%3d----"
// for a code that names no node.
void trecode(std::int32_t code, char* label) {
  const char* name = where_node_name(code);
  if (name == nullptr) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%3d", static_cast<int>(code));
    std::snprintf(label, 9, "-%.3s----", digits);
    return;
  }
  std::snprintf(label, 9, "-%s%.*s", name, static_cast<int>(7 - std::strlen(name)), "-------");
}

// Length column, indentation, mark and label.
void trenode(dump_context& c, std::int32_t length_attribute, char mark, const char* label, bool bar) {
  pipOut(c, "%4d ", static_cast<int>(length_attribute));
  pipOut(c, bar ? "%.*s%c%.8hs|" : "%.*s%c%.8hs", static_cast<int>(c.position), c.indent, mark, label);
}

// A 0-ended copy of a counted name (at most 33 bytes) in out.
const char* terminated(const char* name, std::int32_t length, char* out) {
  const std::int32_t k = length < 0 ? 0 : length > 33 ? 33 : length;
  std::memcpy(out, name, static_cast<std::size_t>(k));
  out[k] = 0;
  return out;
}

void leaf_payload(dump_context& c, const where_node* n) {
  char bytes[WHERE_NAME_ROOM + 3];
  switch (n->type) {
    case WN_NAME:
    case WN_FNAM:
      pipOut(c, "(%hs)", terminated(n->name.name, std::min<std::int32_t>(n->name.name_length, WHERE_NAME_ROOM), bytes));
      break;
    case WN_LITN:
      pipOut(c, "(%g", n->litn.value);
      pipOut(c, n->litn.date_kind == 1   ? " DATE)"
                : n->litn.date_kind == 2 ? " TIME)"
                : n->litn.date_kind == 3 ? " DATETIME)"
                                         : ")");
      break;
    case WN_LITC: {
      const auto* text = reinterpret_cast<const char32_t*>(n->litc.text);
      std::int32_t characters = n->litc.length > 0 && text != nullptr ? n->litc.length / 4 : 0;
      const bool cut = characters > 29;
      const std::int32_t shown = cut ? 30 : characters;
      pipOut(c, cut ? "('%.*s'... " : "('%.*s' ", static_cast<int>(shown), text);
      const auto* b = reinterpret_cast<const unsigned char*>(text);
      for (std::int32_t i = 0; i < shown * 4; ++i) pipOut(c, "%02x", static_cast<int>(b[i]));
      pipOut(c, cut ? "...)" : ")");
      break;
    }
    case WN_FMT: {
      char name[34];
      pipOut(c, "(%s%d.%d)", terminated(n->fmt.name, n->fmt.name_length, name), static_cast<int>(n->fmt.width),
             static_cast<int>(n->fmt.decimals));
      break;
    }
    case WN_FUNC: {
      char name[34];
      pipOut(c, "(%hs())", terminated(n->func.name, n->func.name_length, name));
      break;
    }
    default:
      break;
  }
}

void treprn(RZQRYInstance* instance, dump_context& c, const where_node* node, char mark, bool is_instance) {
  if (c.position > DEEPEST) {
    pipOut(c, "...overflow tree print...");
    pipFlush(c);
    return;
  }
  c.position += 10;
  const std::int32_t p = c.position;
  char label[9];
  if (node == nullptr || is_instance || !where_is_operator(node->type)) {
    if (mark == '\\') set_column(c, p - 1, U' ');
    if (is_instance) {
      // Child 1 of an ESC node: the instance, shown without reading it.
      trenode(c, 0, mark, "-INST---", false);
    } else if (node == nullptr) {
      pipOut(c, "%4d ", 0);
      pipOut(c, "%.*s%c-empty-", static_cast<int>(p), c.indent, mark);
    } else {
      trecode(node->type, label);
      trenode(c, node->length_attribute, mark, label, false);
    }
    if (mark == '/') set_column(c, p - 1, U'|');
    if (node != nullptr && !is_instance) leaf_payload(c, node);
    pipFlush(c);
    c.position -= 10;
    return;
  }
  const std::int32_t n = node->op.count;
  if (n > 0) treprn(instance, c, RZQRYGet(instance, node, 0), '/', false);
  if (mark == '\\') set_column(c, p - 1, U' ');
  if (n == 1) set_column(c, p + 9, U' ');
  trecode(node->type, label);
  trenode(c, node->length_attribute, mark, label, true);
  pipFlush(c);
  if (mark == '/') set_column(c, p - 1, U'|');
  for (std::int32_t k = 1; k < n; ++k)
    treprn(instance, c, RZQRYGet(instance, node, k), k == n - 1 ? '\\' : '-', filtr::holds_instance(node, k));
  c.position -= 10;
}

void dump(RZQRYInstance* instance, rz_journal* journal, const where_node* node) {
  if (journal == nullptr) return;
  dump_context c;
  c.journal = journal;
  for (auto& ch : c.indent) ch = U' ';
  c.position = -9;
  c.line_length = 0;
  treprn(instance, c, node, '-', false);
}

}  // namespace

}  // namespace rzq

void RZQRYPrint(RZQRYInstance* instance, rz_journal* journal) {
  if (instance != nullptr) rzq::dump(instance, journal, instance->root);
}

void RZQRYPrintSubtree(RZQRYInstance* instance, rz_journal* journal, const where_node* node) {
  rzq::dump(instance, journal, node);
}
