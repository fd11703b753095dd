// The host's collection classes (see collections.cpp).
#pragma once

#include "platform/host.h"

namespace platform {

// Declares "Collection"/"AssociativeArray" and "Collection"/"Iterator".
void install_collections(host& h);

// Declares the host class "qis"/"statement", which the output module's
// session block makes (the module itself does not answer for it).
void install_statement_class(host& h);

}  // namespace platform
