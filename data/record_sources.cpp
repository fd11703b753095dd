/*
 * Fills a data object with rows from a host data set or from a copy kept in an item store. For a
 * data set, data_data_source opens it, declares one column per variable bound to a value slot and
 * initialises the object; data_start_source then reads each observation into those slots and sends
 * OM_PUT without items, so the put finds the values through the columns. For a stored copy, the
 * parent class restores the object first and the table helper's OM_NEXT then supplies the rows. A
 * non-null handle in the object's data_set_source decides which of the two data_start_source runs,
 * so the source must be prepared before it is started.
 */
#include "data/record_sources.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data/columns.h"
#include "host/data_set_requests.h"
#include "host/data_sets.h"
#include "host/host_variables.h"
#include "host/ids.h"
#include "host/kernel_data_access.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/open_data_sets.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/types.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

// End codes of the helper's OM_NEXT.
constexpr std::int32_t END_BY_GROUP = 2;
// Any other nonzero end code leaves both KEY_BY_END and KEY_FORCE at 0 in the closing OM_TERM,
// which data_term takes as the final end.
constexpr std::int32_t END_FORCED = 3;
// The first copy number a persisted source may have.
constexpr std::int32_t FIRST_SOURCE_COPY = 2;

constexpr std::int32_t READ_NEXT_OBSERVATION = 11;
constexpr std::uint32_t READ_COUNTS = 0x40;
constexpr std::int32_t LIBRARY_LENGTH = 8;

// Blocks are both allocated and given back through this choice, so super.pool must not change
// while the object holds any.
host_pool* pool_of(const data_block* b) {
  return b->super.pool != nullptr ? b->super.pool : v_global_gcb_anchor->default_pool;
}

// The fallback manager is only returned, not stored in the object, so b->super.string_manager can
// still be null afterwards.
void* manager_of(data_block* b) {
  return b->super.string_manager != nullptr ? b->super.string_manager : qisgsm();
}

// A null address gives a view whose data() is null. data_data_source tests data(), not the length,
// to tell a name that was not given from an empty one.
std::string_view counted_text(const argument_item& item) {
  if (item.counted.address == nullptr) return {};
  return {static_cast<const char*>(item.counted.address), item.counted.length};
}

// Drops what a data-set source holds: the bindings, the arrays (their
// memory goes with the pool), the data set unless it was given, and the
// open request.
void release_source(data_block* b, data_set_source* src) {
  // Each field is cleared as it is released, so a second call finds nothing left to do. That
  // matters because a failed prepare, the end of a read and the object's delete can all come here.
  if (src->bindings != nullptr) host::xvgett(src->bindings);
  src->bindings = nullptr;
  // The array has variables + 1 entries because variables count from 1, so src->variables must
  // already be set when the array is made.
  if (src->pointers != nullptr)
    std::memset(src->pointers, 0, sizeof(char*) * static_cast<std::size_t>(src->variables + 1));
  src->pointers = nullptr;
  src->values = nullptr;
  // A data set handed in open stays open for its owner; only the handle is forgotten here.
  if (src->given == 0 && src->handle != nullptr) host::xoclose(src->handle);
  src->handle = nullptr;
  src->read.handle = nullptr;
  if (src->open_request != nullptr)
    kiv::vmfree_handler(pool_of(b), src->open_request, host::OPEN_REQUEST_BYTES, 0);
  src->open_request = nullptr;
}

// Reads one text attribute of an open data set. The result is empty when the host call fails, and
// trailing blanks are kept.
std::string info_text(open_data_set* handle, std::int32_t item, std::int32_t capacity) {
  char text[64] = {};
  std::int32_t n = 0;
  // The capacity passed on is cut to the 64 bytes of the local buffer, whatever the caller asks
  // for.
  if (st_failed(host::xoinfo(handle, item, text, std::min<std::int32_t>(capacity, sizeof text), &n)))
    return {};
  // The length comes from the host's count, held between 0 and 64, and not from a terminating
  // zero.
  return std::string(text, static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, sizeof text)));
}

// Opens the data set (unless given), names the object after it and
// declares one column per variable bound to a value slot of its own.
status_t prepare_data_set(void* object, data_block* b, data_set_source* src, std::string_view library,
                          std::string_view member, std::int32_t id) {
  host_pool* pool = pool_of(b);
  std::string lib, mem;
  // With a handle given, the names are asked back from the data set itself, since the caller need
  // not have passed any.
  if (src->given != 0) {
    lib = info_text(src->handle, host::DATA_SET_LIBRARY, LIBRARY_LENGTH);
    mem = info_text(src->handle, host::DATA_SET_MEMBER, host::OPEN_REQUEST_MAX_MEMBER);
  } else {
    // Both names are cut to their limits before the copies into the request below, so neither can
    // run over its field.
    lib = std::string(library.substr(0, LIBRARY_LENGTH));
    mem = std::string(member.substr(0, host::OPEN_REQUEST_MAX_MEMBER));
    auto* request =
        static_cast<std::uint8_t*>(kiv::vmalcp_handler(pool, host::OPEN_REQUEST_BYTES, POOL_ZERO_FILL));
    if (request == nullptr) {
      host::xobmksb(object, id);
      return ST_OBJ_NO_MEMORY;
    }
    // The library field is blank-padded: a four-letter name is followed by four blanks. The member
    // needs no padding because its length is stored beside it.
    std::memset(request, ' ', LIBRARY_LENGTH);
    std::memcpy(request, lib.data(), lib.size());
    kiv::store_u16(request + host::OPEN_REQUEST_MEMBER_LENGTH, static_cast<std::uint16_t>(mem.size()));
    std::memcpy(request + host::OPEN_REQUEST_MEMBER, mem.data(), mem.size());
    kiv::store_u32(request + host::OPEN_REQUEST_MODE, host::OPEN_REQUEST_READ);
    std::memset(request + 76, 0xFF, 8);
    kiv::store_u32(request + 84, 1);
    // Stored before the open, so that release_source also frees the request when the open fails.
    src->open_request = request;
    void* handle = nullptr;
    // A call that succeeds but yields no handle is treated as a failure too, and reported as
    // ST_BAD_ITEM.
    if (status_t st = host::xoopen(request, &handle); st_failed(st) || handle == nullptr) {
      release_source(b, src);
      return st_failed(st) ? st : ST_BAD_ITEM;
    }
    src->handle = static_cast<open_data_set*>(handle);
  }
  // read_data_set loops for as long as this copy of the handle is not null.
  src->read.handle = src->handle;
  while (!lib.empty() && lib.back() == ' ') lib.pop_back();
  void* manager = manager_of(b);
  // Library WORK and member A give the name WORK_A. The blanks stripped above would otherwise
  // stand in the middle of it.
  std::string name = lib + "_" + mem;
  b->super.name = qisstxt(manager, name.data(), static_cast<std::int32_t>(name.size()));
  std::string label = info_text(src->handle, host::DATA_SET_LABEL, 64);
  b->super.label =
      label.empty() ? nullptr : qisstxt(manager, label.data(), static_cast<std::int32_t>(label.size()));

  // From here on every failure goes through this, so that the data set, the bindings and the
  // request are released before the status is returned.
  auto fail = [&](status_t st) {
    release_source(b, src);
    return st;
  };
  std::int32_t n = 0;
  if (status_t st = host::xvallvr(src->handle, &n); st_failed(st)) return fail(st);
  // The count sizes the two arrays below, so a negative one is refused first.
  if (n < 0) return fail(ST_BAD_ITEM);
  if (status_t st = host::xffile(src->handle, host::FILE_READ_IN_ORDER); st_failed(st)) return fail(st);
  src->variables = n;
  // Variables count from 1, so slot 0 stays unused. With 3 variables there are 4 slots, and a data
  // set without variables still gets a block of one slot.
  auto slots = static_cast<std::uint32_t>(n) + 1;
  src->values = static_cast<double*>(kiv::vmalcp_handler(pool, sizeof(double) * slots, POOL_ZERO_FILL));
  src->pointers = static_cast<char**>(kiv::vmalcp_handler(pool, sizeof(char*) * slots, POOL_ZERO_FILL));
  if (src->values == nullptr || src->pointers == nullptr) {
    host::xobmksb(object, id);
    return fail(ST_OBJ_NO_MEMORY);
  }
  // The bindings are begun here, take one xvgetd for each declared variable in the loop and are
  // completed by xvgete; only then can xyvget fill the slots.
  if (status_t st = host::xvgeti(src->handle, &src->bindings); st_failed(st)) return fail(st);
  for (std::int32_t v = 1; v <= n; ++v) {
    host_variable_descriptor d{};
    if (st_failed(host::xvname(src->handle, v, &d))) continue;  // no descriptor: no column
    std::vector<argument_item> declare = {make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager),
                                          make_address_item(KEY_VARIABLE_UNIQUE, ITEM_ADDRESS, &d)};
    if (d.type == VARIABLE_CHARACTER) {
      // The length is checked before it sizes the buffer and is passed on as the column's length.
      if (d.length < 0 || d.length > MAX_COLUMN_LENGTH) return fail(ST_BAD_ITEM);
      auto* buffer = static_cast<char*>(
          kiv::vmalcp_handler(pool, static_cast<std::uint32_t>(d.length) + 1, POOL_ZERO_FILL));
      if (buffer == nullptr) {
        host::xobmksb(object, id);
        return fail(ST_OBJ_NO_MEMORY);
      }
      src->pointers[v] = buffer;
      if (status_t st = host::xvgetd(src->bindings, v, buffer, d.length); st_failed(st)) return fail(st);
      declare.push_back(make_int_item(KEY_LENGTH, d.length));
      declare.push_back(make_address_item(KEY_ADDRESS, ITEM_ADDRESS, buffer));
    } else {
      // Numeric values need no buffer of their own: the host writes the 8 bytes straight into the
      // slot, whose address the column then uses as its source.
      if (status_t st = host::xvgetd(src->bindings, v, &src->values[v], 8); st_failed(st)) return fail(st);
      declare.push_back(make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &src->values[v]));
    }
    status_t st =
        wobmth(object, nullptr, OM_NEW_COL, static_cast<std::int32_t>(declare.size()), declare.data());
    if (st_failed(st)) return fail(st);
  }
  if (status_t st = host::xvgete(src->bindings); st_failed(st)) return fail(st);
  // This has to follow the last OM_NEW_COL, because data_init sizes the row buffer from the record
  // length the columns have built up.
  if (status_t st = wobmth(object, nullptr, OM_INIT, 0, nullptr); st_failed(st)) return fail(st);
  return ST_OK;
}

// Puts one row per observation, then terminates the object, kept.
status_t read_data_set(void* object, data_block* b, data_set_source* src) {
  status_t result = ST_OK;
  while (src->read.handle != nullptr) {
    src->read.code = READ_NEXT_OBSERVATION;
    src->read.flags |= READ_COUNTS;
    // A status other than ST_OK is judged by xofprc. If the judgement is ST_OK the observation is
    // still used, though not counted; any other judgement ends the loop, and only a failing one
    // becomes the result.
    status_t st = host::xonext(&src->read);
    if (st == ST_OK) {
      ++src->read.observations;
    } else if (status_t judged = host::xofprc(src->handle, st); judged != ST_OK) {
      if (st_failed(judged)) result = judged;
      break;
    }
    // Moves the observation into the slots and buffers the columns point at, so it must come
    // before the put.
    if (st = host::xyvget(src->bindings); st_failed(st)) {
      result = st;
      break;
    }
    if (st = wobmth(object, nullptr, OM_PUT, 0, nullptr); st_failed(st)) {
      result = st;
      break;
    }
  }
  if (!st_failed(result)) {
    // The bindings are dropped before the object is terminated, and the field is cleared so that
    // release_source does not drop them again.
    host::xvgett(src->bindings);
    src->bindings = nullptr;
    // KEY_DELETE 0 makes data_term keep the object. Without it an object with no reader could be
    // deleted there, while b and src are still used below.
    argument_item keep = make_int_item(KEY_DELETE, 0);
    result = wobmth(object, nullptr, OM_TERM, 1, &keep);
  }
  release_source(b, src);
  return result;
}

// The helper's OM_NEXT, looked up once per read-back and then called
// directly for every row.
struct next_method {
  const method_context* context = nullptr;
  method_function* function = nullptr;
  // The method search gets the address of this field, so the calls use whatever id it leaves here.
  std::int32_t id = OM_NEXT;
};

// Asks the helper for one row. The item goes in as 0 and is read back: 0 means a row was
// delivered, anything else is the end code.
status_t next_row(void* helper, const next_method& next, std::int32_t* end_code) {
  argument_item at_end = make_int_item(KEY_AT_END, 0);
  status_t st = next.function(helper, next.context, next.id, 1, &at_end);
  *end_code = at_end.value;
  return st;
}

}  // namespace

status_t new_table_helper(void* object, data_block* b, void** out) {
  *out = nullptr;
  object_header* root = data_root(reinterpret_cast<const dsuper_block*>(b));
  if (root == nullptr) return ST_NO_SESSION;
  argument_item make[4] = {make_text_item(KEY_FAMILY, "QIS", 3),
                           make_text_item(KEY_CLASS, "Table_helper", 12),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, b->super.pool)};
  // The pool item stands last so that the count can leave it out when the object has no pool of
  // its own.
  status_t st = wobmth(root, nullptr, OM_NEW_INSTANCE, b->super.pool != nullptr ? 4 : 3, make);
  if (st_failed(st)) return st;
  *out = make[2].address;
  (void)object;
  // A creation that reports success without giving an object back is turned into ST_NOT_FOUND.
  return *out != nullptr ? ST_OK : ST_NOT_FOUND;
}

// The first row is fetched before the loop, which shows whether there is any row at all. After
// that each put is followed by the next fetch.
status_t start_src_is(void* object, data_block* b, void* token, void* helper) {
  void* made = nullptr;
  if (helper == nullptr) {
    if (status_t st = new_table_helper(object, b, &made); st_failed(st)) return st;
    helper = made;
  }
  argument_item attach[3] = {make_address_item(0, ITEM_OBJECT, object),
                             make_address_item(0, ITEM_OBJECT, b->super.string_manager),
                             make_address_item(0, ITEM_ADDRESS, token)};
  status_t st = wobmth(helper, nullptr, OM_ATTACH, 3, attach);
  next_method next;
  if (!st_failed(st)) st = host::xobfnd(helper, nullptr, OM_NEXT, &next.context, &next.function, &next.id);
  std::int32_t end = 0;
  if (!st_failed(st)) st = next_row(helper, next, &end);
  bool any = false;
  while (!st_failed(st) && end == 0) {
    any = true;
    // Marks the values as already in stored form: store_value then reads type 20 as plain text and
    // takes a short type 5 value from its first byte.
    argument_item put = make_boolean_item(KEY_DOC_COPY, true);
    st = wobmth(object, nullptr, OM_PUT, 1, &put);
    if (!st_failed(st)) st = next_row(helper, next, &end);
  }
  if (!st_failed(st) && any) {
    // End code 2 sends KEY_BY_END 1 and KEY_FORCE 0, so data_term closes a BY group and starts
    // again at row 1.
    argument_item term[3] = {make_int_item(KEY_DELETE, 0),
                             make_int_item(KEY_BY_END, end == END_BY_GROUP ? 1 : 0),
                             make_int_item(KEY_FORCE, end == END_FORCED ? 1 : 0)};
    st = wobmth(object, nullptr, OM_TERM, 3, term);
  }
  if (made != nullptr) {
    delete_object(made);
  } else {
    // A given helper is detached even after a failure, and the earlier failure is the one
    // returned.
    status_t detached = wobmth(helper, nullptr, OM_DETACH, 0, nullptr);
    if (!st_failed(st) && st_failed(detached)) st = detached;
  }
  return st;
}

// The items are all read before anything is changed, so an unknown key leaves the object as it
// was. A data set, given open or by both names, takes precedence over a store token.
status_t data_data_source(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items) {
  data_block* b = data_of(object, context);
  void* token = nullptr;
  std::int32_t number = 0;
  bool data_set = false;
  void* handle = nullptr;
  std::string_view library, member;
  argument_item* descriptor = nullptr;
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    switch (items[i].key) {
      case KEY_LIBREF:
      case KEY_319:
        library = counted_text(items[i]);
        break;
      case KEY_MEMBER:
      case KEY_320:
        member = counted_text(items[i]);
        break;
      case KEY_DATA_SET_HANDLE:
        data_set = items[i].address != nullptr;
        handle = items[i].address;
        break;
      case KEY_META_NUMBER:
        number = items[i].value;
        break;
      case KEY_STORE_TOKEN:
        token = items[i].address;
        break;
      case KEY_DESCRIPTOR:
        descriptor = &items[i];
        break;
      default:
        host::xobmksb(object, id);
        return ST_UNKNOWN_KEY;
    }
  }
  if (data_set || (library.data() != nullptr && member.data() != nullptr)) {
    // The source record is made once and used again by later calls.
    auto* src = static_cast<data_set_source*>(b->rows.data_set_source);
    if (src == nullptr) {
      src = static_cast<data_set_source*>(
          kiv::vmalcp_handler(pool_of(b), sizeof(data_set_source), POOL_ZERO_FILL));
      if (src == nullptr) {
        host::xobmksb(object, id);
        return ST_OBJ_NO_MEMORY;
      }
      b->rows.data_set_source = src;
    }
    if (data_set) {
      // Both fields must be set before prepare_data_set, which uses given to decide whether to
      // open anything.
      src->handle = static_cast<open_data_set*>(handle);
      src->given = 1;
    }
    if (status_t st = prepare_data_set(object, b, src, library, member, id); st_failed(st)) return st;
    if (descriptor != nullptr) *descriptor = make_address_item(KEY_DESCRIPTOR, ITEM_REFERENCE, src);
    return ST_OK;
  }
  if (token == nullptr || number < FIRST_SOURCE_COPY) {
    host::xobmksb(object, id);
    return ST_UNKNOWN_KEY;
  }
  argument_item restore[3] = {make_address_item(0, ITEM_ADDRESS, token), make_int_item(0, number),
                              make_address_item(0, ITEM_OBJECT, b->super.string_manager)};
  // The restore is passed to the parent class, with the object's string manager as it stands, null
  // included.
  if (status_t st = wobmth(object, context->parent, OM_RESTORE, 3, restore); st_failed(st)) return st;
  if (descriptor != nullptr)
    *descriptor = make_address_item(KEY_DESCRIPTOR, ITEM_REFERENCE, &b->rows.store_slots);
  return ST_OK;
}

status_t data_start_source(void* object, const method_context* context, std::int32_t, std::int32_t,
                           argument_item*) {
  data_block* b = data_of(object, context);
  // release_source clears the handle after a read, so a second start does not read the data set
  // again and falls through to the stored copy.
  if (auto* src = static_cast<data_set_source*>(b->rows.data_set_source);
      src != nullptr && src->handle != nullptr)
    return read_data_set(object, b, src);
  if (b->rows.store_slots == nullptr || b->super.store_token == nullptr) return ST_BAD_ITEM;
  // With no helper given, start_src_is makes one and deletes it when the rows are read.
  return start_src_is(object, b, b->super.store_token, nullptr);
}

void release_data_set_source(data_block* b) {
  // The source record itself is not freed here; it stays in the pool it came from.
  if (auto* src = static_cast<data_set_source*>(b->rows.data_set_source); src != nullptr)
    release_source(b, src);
}

status_t data_stop_source(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  return ST_OK;
}

}  // namespace qis
