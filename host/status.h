// Status codes. 0 is success, a small positive value success with a note, bit
// 31 set a failure. Bits 22 to 30 are flags: mask with ST_MASK before
// comparing a code.
#pragma once

#include "host/types.h"

constexpr status_t ST_MASK = 0x803fffff;
constexpr status_t ST_OK = 0;

inline constexpr bool st_failed(status_t s) { return (s & 0x80000000u) != 0; }
inline constexpr status_t st_code(status_t s) { return s & ST_MASK; }

// Stand-in host: a vector-table slot holds no routine.
constexpr status_t ST_NO_ROUTINE = 0x80000f01;

constexpr status_t ST_FAIL = 0x80000000;  // general failure

// Host object-system family.
constexpr status_t ST_NO_MEMORY = 0x80000803;
constexpr status_t ST_NO_SUCH_METHOD = 0x80008001;
constexpr status_t ST_NOT_IN_MODULE = 0x80008008;
constexpr status_t ST_UNKNOWN_KEY = 0x80008015;      // an item key the method does not accept
constexpr status_t ST_OBJ_NO_MEMORY = 0x8000801e;    // out of memory inside a method
constexpr status_t ST_TOO_FEW_ITEMS = 0x80008021;
constexpr status_t ST_NOT_FOUND = 0x80008026;
constexpr status_t ST_BAD_ITEM = 0x8000802a;
constexpr status_t ST_NOT_IMPLEMENTED = 0x8000802c;  // method or attribute not implemented

// Kernel services.
constexpr status_t ST_BAD_TRANSLATION_TABLE = 0x8000200a;
constexpr status_t ST_FIELD_OVERFLOW = 0x8000200d;
constexpr status_t ST_LOCK_HELD_BY_CALLER = 0x302e;  // masked answer of wtstid
constexpr status_t ST_NO_SUCH_TABLE = 0x80000f02;    // withdrawal of a table not registered
constexpr status_t ST_TABLE_IN_USE = 0x80000f03;     // registration over a registered table

// Output delivery family.
constexpr status_t ST_NO_SESSION = 0x80122001;       // no session control block
constexpr status_t ST_NO_TASK_BLOCK = 0x80122002;    // no task block, output or string manager
constexpr status_t ST_BAD_ARGUMENT = 0x80122004;     // a required argument is missing or wrong
constexpr status_t ST_BAD_NAME = 0x80122006;
constexpr status_t ST_DUPLICATE = 0x80122007;        // name already in use
constexpr status_t ST_WRONG_STATE = 0x8012200e;      // method called in the wrong state
constexpr status_t ST_BAD_STREAM = 0x80122018;       // stored stream unreadable
constexpr status_t ST_STRING_WRITE = 0x80122019;     // a string could not be written
constexpr status_t ST_RESTORE_FAILED = 0x801221c2;   // restore of a persisted object failed
constexpr status_t ST_PERSIST_FAILED = 0x801221c3;   // persist of an object failed
