// Vector table numbers. Host tables are numbered by the host; the system's own
// routine tables are registered under the low 16 bits of their registration id.
#pragma once

#include <cstdint>

namespace tables {

// Host tables.
constexpr unsigned KERNEL = 0;
constexpr unsigned MULTIBYTE = 4;
constexpr unsigned ORDERED_TREE = 10;
constexpr unsigned VECTOR_KERNELS = 11;
constexpr unsigned PACKED_KERNELS = 12;
constexpr unsigned MULTIBYTE_TEXT = 21;
constexpr unsigned SUPERVISOR = 30;
constexpr unsigned STATEMENT = 31;
constexpr unsigned FUNCTION_CALLS = 38;
constexpr unsigned LIBRARIES = 39;
constexpr unsigned SYMBOLS = 40;
constexpr unsigned DEBUG_TRACE = 197;
constexpr unsigned DATA_SETS = 203;
constexpr unsigned OBSERVATIONS = 205;
constexpr unsigned WHERE_HELPERS = 275;
constexpr unsigned OBJECT_SYSTEM = 326;
constexpr unsigned ITEM_STORE_SERVICES = 374;
constexpr unsigned RESULTS_WINDOW = 430;
// The storage engine: core, indexes, audit trails and constraints.
constexpr unsigned STORAGE_ENGINE = 328;
constexpr unsigned ENGINE_WHERE_PROGRAMS = 337;
constexpr unsigned ENGINE_INDEXES = 338;
constexpr unsigned ENGINE_AUDIT = 344;
constexpr unsigned ENGINE_WHERE_DISPLAY = 345;
constexpr unsigned ENGINE_CONSTRAINTS = 454;
constexpr unsigned ENGINE_RECORD_AREAS = 336;
constexpr unsigned CALLBACK_SORT = 472;
constexpr unsigned ENGINE_TRACE = 282;

// The system's own tables.
constexpr unsigned WHERE = 37;        // xwhrtbl of kivfiltr
constexpr unsigned QIS = 320;         // zqistbl of kivqis
constexpr unsigned RECORDS = 329;     // e7iotbl of kivrecs
constexpr unsigned ITEM_STORE = 375;  // ysetbl of kivpages

// Registration ids: the low 16 bits are the table number.
constexpr std::uint32_t QIS_ID = 0x80140;
constexpr std::uint32_t WHERE_ID = 0x20025;
constexpr std::uint32_t ITEM_STORE_ID = 0x20177;
constexpr std::uint32_t RECORDS_ID = 0x20149;

constexpr unsigned table_of(std::uint32_t registration_id) { return registration_id & 0xffff; }

// Vector index of slot s of one of the system's own tables.
constexpr unsigned own_entry(unsigned slot) { return slot + 3; }

// Words in each of the system's routine tables (header words 0 to 3 included).
constexpr unsigned QIS_WORDS = 87;
constexpr unsigned WHERE_WORDS = 80;
constexpr unsigned ITEM_STORE_WORDS = 18;
constexpr unsigned RECORDS_WORDS = 44;

}  // namespace tables
