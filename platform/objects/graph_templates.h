// Graph templates made in memory, and a template path that finds them.
//
// The template store that will ship the graph templates is written by the
// system's own save path, which does not exist yet; until then the stand-in
// makes a graph template from a definition: its variables, its expression
// operators (the records the template's expression compiler would build)
// and its top level.
//
//   TEMPLATE.STATGRAPH  the graph template: OM_EXPORT answers KEY_TOP_LEVEL,
//                       KEY_VARIABLE_COUNT, KEY_COMPUTED_COUNT and
//                       KEY_OPERATOR_COUNT; OM_OBJ_3673 gives a new
//                       collection (the caller deletes it) for
//                       KEY_VARIABLE_LIST (name handle -> kind),
//                       KEY_COMPUTED_LIST (an expression list of
//                       computed_variable records, each with its own copy
//                       of the expression tree, host/computed_variables.h)
//                       and KEY_OPERATOR_LIST (an expression list of fresh
//                       copies of the operators); OM_GET_ATTRIBUTES answers
//                       KEY_NAME and KEY_VIEW. A computed variable's
//                       expression is parsed through kivfiltr when the
//                       template is made (none when that fails: the copy
//                       then drops the variable).
//   COLLECTION.EXPRESSIONS and COLLECTION.EXPRESSION_ITERATOR  the expression
//                       list (host/expression_operators.h)
//   TEMPLATE.MEMORY_PATH  a template path: OM_RESTORE answers a template made
//                       in memory by its name (any case) and asks the
//                       session's own path manager for every other name
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/host.h"

namespace qis {
struct session_control_block;
}

namespace platform {

struct graph_argument {
  std::string name;  // keyword, empty for a positional argument
  int kind = 0;      // 1 number, 2 dynamic, 4 reference, 5 column
  double number = 0;
  std::string text;  // kinds 2, 4, 5
};

struct graph_operator {
  int code = 0;
  std::string result, label;
  int level = 0;
  std::vector<graph_argument> arguments;
};

// A computed variable: a new column (or, when its expression names no
// column, a scalar) computed from a WHERE expression at its level.
struct graph_computed {
  std::string name;
  int level = 0;
  std::string expression;
  std::string label;
};

struct graph_template_definition {
  std::string name;
  std::vector<std::pair<std::string, int>> variables;  // name, kind (2 dynamic, 5 column)
  std::vector<graph_operator> operators;
  int top_level = 0;
  std::vector<graph_computed> computed;
};

// Declares the classes above.
void install_graph_templates(host& h);

// A TEMPLATE.STATGRAPH object made from a definition (texts interned in the
// task's string manager); null when it cannot be made. The caller deletes it.
void* make_graph_template(host& h, const graph_template_definition& definition);

// A graph template's stored form (its "_def_" item, see graph_templates.cpp)
// and back. Encoding fails on a text holding a tab or a line end; decoding
// fails on any damage and then leaves definition as it was.
bool encode_graph_definition(const graph_template_definition& definition, std::string& text);
bool decode_graph_definition(const std::uint8_t* bytes, std::size_t length, graph_template_definition& definition);

// The graph templates the stand-in ships, by name.
const std::vector<graph_template_definition>& shipped_graph_templates();

// Puts a template path in front of the session's template path manager
// for the life of the object: the named templates come from memory, and
// "Base.Document.Table" is a table template the object makes.
class memory_templates {
 public:
  memory_templates(host& h, qis::session_control_block* session, std::map<std::string, void*> templates);
  ~memory_templates();
  memory_templates(const memory_templates&) = delete;
  memory_templates& operator=(const memory_templates&) = delete;

 private:
  qis::session_control_block* session_;
  void* original_ = nullptr;
  void* path_ = nullptr;
  void* table_ = nullptr;
};

}  // namespace platform
