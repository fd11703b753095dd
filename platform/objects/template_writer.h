// The template classes' second class library, "KIVQISM ", as the stand-in
// host supplies it (template_writer.cpp): the methods that TEMPLATE.TEMPLATE
// and its subclasses declare for that library and do not bind themselves.
//
//   OM_PERSIST (326)           item 0 the template's directory in a template
//                              store (an open item token), item 1 the string
//                              manager of its texts (null: the template's
//                              own). Writes "_strings_" and "_def_".
//   OM_PERSIST_YOURSELF (183)  item 0 the open "_def_" item, item 1 the open
//                              string table: writes the sections of the
//                              template's class chain, the base class's
//                              first, each ended by tag 614, in the layout
//                              the template's OM_RESTORE_YOURSELF reads.
//   OM_WRITE_SOURCE (1810)     item 0 the writer (it takes OM_ADD with words
//                              and controls), item 1 the body option, item 2
//                              596 for the template's own settings, 0 for
//                              the define blocks of its children.
//   OM_SEMANTIC (262)          0: every semantic action of a parse goes on.
//   OM_PARSE (798)             0: nothing to prepare before a parse.
//   522, 1825, 1812, 2330, 266, 3519, 3520: ST_NOT_IMPLEMENTED (no caller
//                              inside the system).
#pragma once

#include "platform/host.h"

namespace platform {

// The library's name in a class record's library list.
inline constexpr char TEMPLATE_LIBRARY[] = "KIVQISM ";

// Registers the library with the object system of h (done for every host
// when it starts).
void install_template_writer(host& h);

}  // namespace platform
