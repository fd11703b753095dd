// The stand-in's object system (host table 326): classes declared by the
// modules, the host class BASE.OBJECT (creation, deletion, dependents) at the
// root of every chain, and the object-system roots (class BASE.ROOT) that
// create objects by family and class name. A class that the host does not
// know yet is asked for from the module entry that answers its family.
//
// Instance layout: the object header, the host's instance record and owner,
// the pool and size of the block, the dependents list (the BASE.OBJECT
// part), then at BASE_BLOCK_OFFSET the module block of the modules' classes.
// The block is zero-filled when made, so that every destructor of a chain may
// run over fields that a failed constructor never set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/module.h"
#include "host/object_records.h"
#include "host/object_system.h"

namespace platform {

class host;

struct argument_failure {
  void* object;
  std::int32_t method_id;
};

// Answers class requests for a family (lower case) with this module entry;
// tests that link a module in register its entry here. Loaded modules named
// "kivqis" are asked when no entry is registered for the family.
void register_module_entry(host& h, const std::string& family, module_entry* entry);

// The class of a family and class name (any case), or null when it is not
// declared; does not ask a module.
class_record* find_class(host& h, const std::string& family, const std::string& name);

// Argument failures recorded with xobmksb, oldest first.
std::vector<argument_failure> argument_failures(host& h);

// Objects made and not yet deleted.
std::size_t live_objects(host& h);

// Sends method id to an object through its class chain, as the host's own
// code does; ST_NO_SUCH_METHOD when no class of the chain binds it.
status_t send_method(void* object, std::int32_t id, std::int32_t count, argument_item* items);

// A method of a host class.
struct host_method {
  std::int32_t id;
  method_function* function;
};

// Declares the host class FAMILY.CLASS under BASE.OBJECT, with a block of
// block_size bytes at the class's module block offset and the methods
// given (OM_NEW among them receives the class record); a class declared
// already is answered as it is.
class_record* define_host_class(host& h, const std::string& family, const std::string& name,
                                std::int32_t block_size, const std::vector<host_method>& methods);

// The host's collection classes (platform/objects/collections.cpp) by the class
// name requested in family "Collection": AssociativeArray, Set, Iterator;
// null for any other name.
class_record* collection_class(host& h, const std::string& class_name);

// Sets the selector name of a method id (wobsels).
void set_selector_name(host& h, std::int32_t id, const std::string& name);

// A class library that the stand-in supplies for the modules' classes. When
// a module declares a class whose library list names it (8 characters,
// blank-filled), each method row of that library is bound to what lookup
// answers for the class ("FAMILY.CLASS", upper case) and the method id; a
// null answer leaves the row unbound. A module's own binding of the same id
// replaces it.
using supplied_method_lookup = method_function* (*)(const std::string& class_name, std::int32_t id);
void supply_class_library(host& h, const std::string& library, supplied_method_lookup lookup);

// The attribute rows a module declared for a class (none for host classes).
std::vector<attribute_row> class_attributes(host& h, const class_record* c);

}  // namespace platform
