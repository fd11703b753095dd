// What other kivhost subcommands use of `kivhost where`: a clause parsed,
// resolved against a data set and optimised by kivfiltr.
#pragma once

#include <string>

#include "platform/kivhost/kivhost.h"

struct where_node;

namespace platform {

class data_set;
struct registered_table;

// Parses text and resolves and optimises it against ds; false (after a
// message) when a stage fails. table receives kivfiltr's routine table (null
// when the module did not load); end_where ends the WHERE session after use.
bool compile_where(command_context& c, const std::string& text, data_set* ds, where_node*& tree,
                   const registered_table*& table);
void end_where(const registered_table* table);

// A field of a CSV row: quoted when it holds a comma, a quote or a line end.
std::string csv_field(const std::string& t);

}  // namespace platform
