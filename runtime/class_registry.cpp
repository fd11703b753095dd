/*
 * Routes a class request to the routine that defines the class. class_request_entry walks
 * class_dispatch_table in order, comparing family and class name, and returns the status of the
 * first matching row's routine. Several pairs may share a routine, as template title, header and
 * footer do. A pair that finds no routine leaves substitution values for the message and answers
 * ST_NOT_IN_MODULE.
 */
#include "runtime/class_registry.h"

#include "host/status.h"
#include "host/kernel_messages.h"
#include "host/types.h"
#include "data/columns.h"
#include "data/datalink.h"
#include "data/datatree.h"
#include "data/equation.h"
#include "data/factoid.h"
#include "data/matrix.h"
#include "data/dsuper.h"
#include "output/directory.h"
#include "output/manager.h"
#include "output/output_helper.h"
#include "output/output_object.h"
#include "output/server.h"
#include "output/user_format_class.h"
#include "runtime/object_store.h"
#include "templates/column_templates.h"
#include "templates/os_manager.h"
#include "templates/style_template.h"
#include "templates/template_base.h"
#include "runtime/qis_base.h"
#include "statgraph/exp_op.h"
#include "runtime/string_manager.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

// Not blank-padded; its length is passed separately as 6 and must change with the text.
constexpr char MODULE_NAME[] = "KIVQIS";

}  // namespace

// Rows without a routine belong to classes not built yet; they answer as a
// pair the module does not know.
const class_dispatch_row class_dispatch_table[28] = {
    {"qis", "output", &qisouto},
    {"qis", "server", &qisserv},
    {"qis", "manager", &qisman},
    {"qis", "matrix", &qismatd},
    {"qis", "equation", &qiseq},
    {"qis", "factoid", &qisfact},
    {"qis", "directory", &qisdir},
    {"qis", "dsuper", &qisdsul},
    {"qis", "data", &qisdatl},
    {"qis", "datatree", &qisdtrl},
    {"qis", "datalink", &qisdlnk},
    {"qis", "string_manager", &qistrnd},
    {"qis", "output_helper", &qisohlp},
    {"qis", "os_manager", &qisosm},
    {"qis", "ObjectStore", &qisobjs},
    {"qis", "qis", &qis},
    {"qis", "exp_op", &qisxop},
    {"qis", "format", &qisfmt},
    {"template", "template", &otmpld},
    {"template", "table", &qistbl},
    {"template", "column", &qiscol},
    {"template", "title", &qistitl},
    {"template", "header", &qistitl},
    {"template", "footer", &qistitl},
    {"template", "tree", &qistrel},
    {"template", "style", &qistyled},
    {"format", "kivreport", &qisfmtbi},
    {"format", "stream", &qisfmtst},
};

// The argument is the address of a pointer to the request, so both levels are tested for null
// before use.
status_t class_request_entry(void* request) {
  auto* holder = static_cast<class_request**>(request);
  class_request* r = holder == nullptr ? nullptr : *holder;
  if (r == nullptr) return ST_BAD_ITEM;
  // Lengths first, then the texts without regard to case; the request's
  // texts are not NUL-terminated.
  for (const class_dispatch_row& row : class_dispatch_table) {
    std::int32_t family_length = kiv::wzstlen(row.family), name_length = kiv::wzstlen(row.name);
    // Equal lengths are required first, so a name that is only the start of another cannot match:
    // "data" is passed over for "datatree" and "datalink".
    if (r->family_length != family_length || r->class_length != name_length) continue;
    if (!kiv::wzsteqn(row.family, family_length, r->family_name, r->family_length) ||
        !kiv::wzsteqn(row.name, name_length, r->class_name, r->class_length))
      continue;
    // Leaves the loop for the same answer as an unknown pair, without trying later rows.
    if (row.define == nullptr) break;
    return row.define(r);
  }
  host::wrmksub(2, r->class_name, r->class_length, MODULE_NAME, 6);
  return ST_NOT_IN_MODULE;
}

}  // namespace qis
