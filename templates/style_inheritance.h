// Inheritance between style elements and references between them.
//
// A container's elements settle their id and name trees from their own
// records, then those of their from element, of its from element, and so
// on: own values win over inherited ones, nearer levels over farther ones.
// An element with the replace flag stands, for the containers above it, in
// the place of the element of its name. A reference record (kind STYLE_REF,
// sub-kind 0) takes the value of an attribute of another element; chains of
// references are followed up to MAX_REFERENCE_CHAIN records after the first.
#pragma once

#include <cstdint>

#include "host/types.h"
#include "templates/style_values.h"

namespace qis {

constexpr std::int32_t MAX_REFERENCE_CHAIN = 20;

// Settles element t's trees on behalf of container a and root container r.
// Answers 0, ST_FAIL for an inheritance cycle, or ST_NO_MEMORY.
status_t inherit(void* a, void* r, void* t);
// Settles p's parent containers, then every element of p. 0 or ST_NO_MEMORY.
status_t pinherit(void* p, void* r);
// Resolves the references of a's parent containers and of a's elements.
void reference(void* a, void* r, void* manager);
// Writes the label of reference record q of container a ("CONTAINER.ELEMENT(
// attribute)") into area (at most capacity bytes, cut there) and answers its length.
std::int32_t doError(void* container, char* area, std::int32_t capacity, const tmpl::style_attribute* q);
// Whether a value of the given kind suits the attribute id of a referring record.
bool kind_suits(std::int32_t id, std::int32_t kind);

}  // namespace qis
