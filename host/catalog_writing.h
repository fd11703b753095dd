// The open mode of a catalog entry opened for writing (xhowopn).
#pragma once

#include <cstdint>

// Open mode of xhowopn that replaces the entry's records.
constexpr std::int32_t CATALOG_WRITE = 2;
