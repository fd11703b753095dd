/*
 * Keeps the host's class registry and the objects made from it: classes are found or requested by
 * family and name, objects are allocated from pools, and method calls are sent along the class
 * chain. A request for a class not yet known goes through get_class to a module's entry, which
 * declares the class with xobmkcl and binds its methods and attribute handlers with xobasse before
 * the request returns. Objects then come from base_new, which records each one as live, and end in
 * base_delete or with their pool. The registry, live objects, creation pools and recorded failures
 * share one host area under one recursive lock. BASE.OBJECT must have its methods bound before
 * other classes are made, because a new class copies its parent's fixed cells.
 */
#include "platform/objects/object_system.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/tasks.h"
#include "runtime/support/plain_text.h"

// The address of this block is what matters: wobggcb hands it out, and xobasse refuses a bind call
// that does not bring the same address back.
struct object_system_block {
  platform::host* owner;
};

namespace platform {

namespace {

// Serves on both sides of a notification: a dependent registered with it hears every event, and a
// notification sent with it as KEY_EVENT reaches every dependent.
constexpr std::int32_t ALL_EVENTS = -666;
// Must stay a power of two, since bucket numbers are taken with the mask BUCKETS - 1. With 16
// buckets the mask is 15, so method id 35 falls in bucket 3, and a negative id still gives a
// bucket from 0 to 15.
constexpr std::uint32_t BUCKETS = 16;

// One registration in an object's dependents chain. The node is allocated from the pool of the
// object that holds the chain and must go back to that pool; the dependent it points to is only
// referred to, not owned.
struct dependent_node {
  void* object;
  std::int32_t event;
  dependent_node* next;
};

// The BASE.OBJECT part of every instance.
struct base_object {
  // The header has to stay first: method calls receive the object as a plain pointer and read its
  // class through object_header.
  object_header header;
  instance_record instance;
  object_owner owner;
  // Recorded at creation because the object's own memory, its dependents and its counted text
  // attributes are all released to this pool.
  host_pool* pool;
  // The byte count asked of the pool, header part and module block together; base_delete gives the
  // same number back on release.
  std::uint32_t size;
  dependent_node* dependents;
};

// Rounds the base part up to a multiple of 16, so the module block behind it starts on a 16-byte
// boundary relative to the object. A base part of 72 bytes would give (72 + 15) / 16 * 16 = 80,
// and one of 80 stays 80.
constexpr std::uint32_t BASE_BLOCK_OFFSET = (sizeof(base_object) + 15) / 16 * 16;

// Modules read an object's pool as its sixth word.
static_assert(offsetof(base_object, pool) == OBJECT_POOL_WORD * sizeof(void*));

// A class as the host keeps it, with the class_record that modules see as its base. Bindings,
// method records and host descriptors are in deques because other structures hold pointers to
// their elements, and push_back on a deque does not move existing elements. The chain walks cast
// class_record to host_class, so each class in a parent chain must have been made by make_class.
struct host_class : class_record {
  std::string full_name;  // "FAMILY.CLASS", upper case
  std::int32_t block_size = 0;
  // The context of every binding made in this class. It names the declaring class and its parent,
  // so an inherited method still receives the context of the class that bound it.
  method_context context{};
  // buckets points at this vector's storage, so the vector must keep its size once make_class has
  // run; growing it would leave buckets pointing at freed memory.
  std::vector<method_binding*> bucket_array = std::vector<method_binding*>(BUCKETS, nullptr);
  std::deque<method_binding> bindings;
  std::deque<method_record> records;
  std::deque<host_descriptor> host_descriptors;  // of the host's own methods
  std::vector<method_declaration_row> methods;
  std::vector<attribute_row> attributes;
  // Filled by xobasse and read by call_attribute_handler. The descriptors are held by pointer, not
  // copied, so they must outlive their use here.
  std::map<std::int32_t, const host_descriptor*> attribute_handlers;
};

// The lock is recursive because get_class holds it while a module's entry runs, and that entry
// comes back on the same thread through xobmkcl and xobasse, which take it again.
struct object_system_state {
  std::recursive_mutex lock;
  object_system_block control{};
  // Classes are held through unique_ptr, so a class keeps its address while the map grows.
  // Objects, contexts, child classes and the requested map all rely on that address.
  std::map<std::string, std::unique_ptr<host_class>> classes;  // by "FAMILY.CLASS"
  std::map<std::string, host_class*> requested;                // names a module answered with another class
  std::map<std::string, module_entry*> entries;                // by family, lower case
  std::map<std::int32_t, std::string> selectors;
  std::vector<argument_failure> failures;
  // The addresses of live objects. Membership is tested before an address is followed in
  // base_delete, xobdepd and xobterm, so a stale pointer is refused without reading its memory.
  std::set<void*> objects;
  // The pool each task (by its task record) has made current for the
  // objects it creates next (xobpkpl).
  std::map<const void*, host_pool*> creation_pools;
  host_class* base = nullptr;
  host_class* root = nullptr;
  std::map<std::string, supplied_method_lookup> supplied;  // by library name (8 characters)
};

object_system_state& state() { return host::current().area<object_system_state>(); }

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string counted_text(const char* text, std::int32_t length) {
  return text == nullptr || length <= 0 ? std::string() : std::string(text, static_cast<std::size_t>(length));
}
std::string item_text(const argument_item& i) {
  return counted_text(static_cast<const char*>(i.counted.address), i.counted.length);
}

// Turns an address that came from outside into a class by comparing it with the registered ones.
// The address is not followed, so one that names no class gives null instead of a bad read.
host_class* as_class(object_system_state& s, void* p) {
  for (auto& [name, c] : s.classes)
    if (c.get() == p) return c.get();
  return nullptr;
}

// Binds id in c (replacing an earlier binding of the id in c).
void bind(host_class& c, std::int32_t id, method_function* f, const host_descriptor* descriptor) {
  method_binding* b = c.bucket_array[static_cast<std::uint32_t>(id) & c.hash_mask];
  while (b != nullptr && b->method_id != id) b = b->next;
  // A new record is added even when the id is bound already. The earlier record stays in the
  // deque, so a pointer to it remains valid after the rebinding below.
  c.records.push_back(method_record{f, nullptr, id});
  if (b == nullptr) {
    auto& slot = c.bucket_array[static_cast<std::uint32_t>(id) & c.hash_mask];
    // The new binding goes to the front of its bucket: it takes the old head as its next, then the
    // slot is pointed at it. An id has at most one binding in a class, because an existing one is
    // reused.
    c.bindings.push_back(method_binding{slot, &c.context, nullptr, id});
    b = &c.bindings.back();
    slot = b;
  }
  b->method = &c.records.back();
  // The four basic methods can also be called through fixed cells without a bucket search, so a
  // rebinding has to update both places. Cell n - 1 belongs to method id n.
  if (id >= OM_SET_ATTRIBUTES && id <= OM_DELETE) c.cells[id - 1] = fixed_cell{descriptor, &c.context};
}

// Gives a host function the descriptor that a fixed cell needs. It is kept in the class's deque
// because the cell stores only its address.
void bind_host(host_class& c, std::int32_t id, method_function* f) {
  c.host_descriptors.push_back(host_descriptor{as_routine(f), nullptr});
  bind(c, id, f, &c.host_descriptors.back());
}

host_class* make_class(object_system_state& s, const std::string& full_name, host_class* parent,
                       std::int32_t block_size) {
  auto c = std::make_unique<host_class>();
  c->full_name = full_name;
  c->name = c->full_name.c_str();
  c->name_length = static_cast<std::int32_t>(c->full_name.size());
  c->parent = parent;
  c->hash_mask = BUCKETS - 1;
  c->buckets = c->bucket_array.data();
  c->module_block_offset = BASE_BLOCK_OFFSET;
  c->block_size = block_size;
  c->context = method_context{c.get(), parent};
  // The parent's cells are copied once, here, so NEW, DELETE and the attribute methods are
  // inherited through the cells as well as the chain. Rebinding one of them in the parent later
  // does not change the cells of classes already made; bind the parent first.
  if (parent != nullptr)
    for (int i = 0; i < 4; ++i) c->cells[i] = parent->cells[i];
  host_class* raw = c.get();
  s.classes[full_name] = std::move(c);
  return raw;
}

// Dispatch inside the host: the class chain from the object's class.
status_t send(void* object, std::int32_t id, std::int32_t count, argument_item* items) {
  if (object == nullptr) return ST_BAD_ITEM;
  for (class_record* c = static_cast<object_header*>(object)->cls; c != nullptr; c = c->parent) {
    for (method_binding* b = c->buckets[static_cast<std::uint32_t>(id) & c->hash_mask]; b != nullptr;
         b = b->next)
      if (b->method_id == id)
        return b->method->function(object, b->context, b->method->method_id, count, items);
  }
  return ST_NO_SUCH_METHOD;
}

// Bound by xobasse for a declared method given without a descriptor. Having a binding, it stops
// the search before a parent's version and answers ST_NOT_IMPLEMENTED, where an unbound id would
// go on up the chain.
status_t abstract_method(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  return ST_NOT_IMPLEMENTED;
}

// Answers the first item with the key, so of duplicates only the first counts. A count of zero or
// less gives null without items being read.
const argument_item* find_item(std::int32_t count, const argument_item* items, std::int32_t key) {
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == key) return &items[i];
  return nullptr;
}

void record_failure(void* object, std::int32_t id) {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.failures.push_back(argument_failure{object, id});
}

// ---- BASE.OBJECT ----

// Class method: object is the class being made (the most derived class of
// the constructor chain). Item 0 receives the new, zero-filled object.
status_t base_new(void* object, const method_context*, std::int32_t, std::int32_t count,
                  argument_item* items) {
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  // Item 0 is reset before the other items are searched, so a caller that gets a failure finds no
  // object address left over from an earlier use.
  items[0] = make_result_item();
  auto& s = state();
  host_class* c;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    c = as_class(s, object);
  }
  if (c == nullptr) return ST_BAD_ITEM;
  const argument_item* pool_item = find_item(count, items, KEY_POOL);
  const argument_item* task_item = find_item(count, items, KEY_TASK);
  // A KEY_POOL item, else the task's creation pool, else the default pool.
  host_pool* pool = pool_item != nullptr ? static_cast<host_pool*>(pool_item->address) : nullptr;
  // A KEY_POOL item whose address is null is treated like a missing one and falls through to the
  // task's creation pool, then to the default pool.
  if (pool == nullptr) {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = s.creation_pools.find(current_task_record());
    if (it != s.creation_pools.end()) pool = it->second;
  }
  if (pool == nullptr) pool = host::current().gcb().default_pool;
  // The class's block size already includes the fields of its ancestors, so only the base part is
  // added. With a base part of 80 bytes and a block of 40, the object takes 120 bytes.
  std::uint32_t size = c->module_block_offset + static_cast<std::uint32_t>(c->block_size);
  // The zero fill is relied on: dependents must start as null, and store_field releases the old
  // bytes of a counted text whenever its pointer is not null.
  auto* o = static_cast<base_object*>(pool->allocate(pool, size, POOL_ZERO_FILL));
  if (o == nullptr) return ST_OBJ_NO_MEMORY;
  o->header.cls = c;
  o->header.instance = &o->instance;
  o->instance.owner = &o->owner;
  o->owner.task = task_item != nullptr && task_item->address != nullptr ? task_item->address
                                                                        : current_task_record()->task;
  o->pool = pool;
  o->size = size;
  {
    // The object is registered only after its class, pool and size are set, since the pool watch
    // and the leak check read those fields from each registered object.
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.objects.insert(o);
  }
  items[0].address = o;
  return ST_OK;
}

// The next pointer is read before the node is released, and the chain head is cleared at the end
// so that a second call finds nothing to release.
void release_dependents(base_object* o) {
  for (dependent_node* d = o->dependents; d != nullptr;) {
    dependent_node* next = d->next;
    o->pool->release(o->pool, d, sizeof *d, 0);
    d = next;
  }
  o->dependents = nullptr;
}

status_t base_delete(void* object, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  if (object == nullptr) return ST_OK;
  auto& s = state();
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // Erasing and testing in one step under the lock lets only one of two deletes of the same
    // object go on. The other sees a count of zero and answers ST_BAD_ITEM before it touches the
    // memory.
    if (s.objects.erase(object) == 0) return ST_BAD_ITEM;  // not an object, or deleted already
  }
  auto* o = static_cast<base_object*>(object);
  // The dependents go first because both their chain and the pool to release them to are read from
  // the object itself.
  release_dependents(o);
  o->pool->release(o->pool, o, o->size, 0);
  return ST_OK;
}

// An object deleted with its pool as a whole, without the base destructor,
// is gone all the same.
pool_watch forget_objects_of_deleted_pools([](host& h, host_pool* deleting) {
  // Each registered object is read to learn its pool, so this has to run while the pool's memory
  // can still be read. Creation pool entries go too; otherwise the next object of that task would
  // be allocated from the deleted pool.
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  for (auto it = s.objects.begin(); it != s.objects.end();)
    it = static_cast<base_object*>(*it)->pool == deleting ? s.objects.erase(it) : std::next(it);
  for (auto it = s.creation_pools.begin(); it != s.creation_pools.end();)
    it = it->second == deleting ? s.creation_pools.erase(it) : std::next(it);
});

// Items: {type 12, the dependent}, optionally {KEY_EVENT, event}; without an
// event the dependent receives every notification.
status_t dependent_arguments(std::int32_t count, argument_item* items, void** dependent,
                             std::int32_t* event) {
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  if (items[0].type != ITEM_OBJECT || items[0].address == nullptr) return ST_BAD_ITEM;
  *dependent = items[0].address;
  const argument_item* e = find_item(count, items, KEY_EVENT);
  *event = e != nullptr ? e->value : ALL_EVENTS;
  return ST_OK;
}

status_t base_add_dependent(void* object, const method_context*, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  void* dependent;
  std::int32_t event;
  if (status_t st = dependent_arguments(count, items, &dependent, &event); st != ST_OK) {
    record_failure(object, id);
    return st;
  }
  auto* o = static_cast<base_object*>(object);
  auto* d = static_cast<dependent_node*>(o->pool->allocate(o->pool, sizeof(dependent_node), 0));
  if (d == nullptr) return ST_OBJ_NO_MEMORY;
  *d = dependent_node{dependent, event, nullptr};
  // Appends at the end, so dependents are notified in the order they were added. The same pair of
  // dependent and event can be added twice; it is then told twice and needs two removals.
  dependent_node** tail = &o->dependents;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = d;
  return ST_OK;
}

status_t base_remove_dependent(void* object, const method_context*, std::int32_t id, std::int32_t count,
                               argument_item* items) {
  void* dependent;
  std::int32_t event;
  if (status_t st = dependent_arguments(count, items, &dependent, &event); st != ST_OK) {
    record_failure(object, id);
    return st;
  }
  auto* o = static_cast<base_object*>(object);
  for (dependent_node** p = &o->dependents; *p != nullptr; p = &(*p)->next) {
    // Both the dependent and the event must match, and only the first such node goes. A removal
    // without KEY_EVENT looks for the ALL_EVENTS registration and leaves those made for a single
    // event in place.
    if ((*p)->object == dependent && (*p)->event == event) {
      dependent_node* d = *p;
      *p = d->next;
      o->pool->release(o->pool, d, sizeof *d, 0);
      return ST_OK;
    }
  }
  return ST_NOT_FOUND;
}

// Items: {type 3, the method id to send}, then the items sent with it. The
// event is the KEY_EVENT item's value when given, else the method id; the
// dependents registered for it, or for every event, receive the method. All
// are sent to; the first failure is answered.
status_t base_notify_dependents(void* object, const method_context*, std::int32_t id, std::int32_t count,
                                argument_item* items) {
  if (count < 1 || items == nullptr || items[0].type != ITEM_INT) {
    record_failure(object, id);
    return ST_TOO_FEW_ITEMS;
  }
  std::int32_t method = items[0].value;
  const argument_item* e = find_item(count, items, KEY_EVENT);
  // Worked case: with item 0 holding 500 and no KEY_EVENT, the event is 500, and dependents
  // registered for 500 or for ALL_EVENTS get method 500. With KEY_EVENT 7 the method sent is still
  // 500, but it goes to those registered for 7 or for ALL_EVENTS.
  std::int32_t event = e != nullptr ? e->value : method;
  std::vector<void*> targets;  // a dependent may remove itself while notified
  for (dependent_node* d = static_cast<base_object*>(object)->dependents; d != nullptr; d = d->next)
    if (d->event == ALL_EVENTS || d->event == event || event == ALL_EVENTS) targets.push_back(d->object);
  status_t first = ST_OK;
  // Reads the chain afresh on each call, so it sees removals made by the targets already notified.
  // It compares the dependent only, so one that still has a registration for another event counts
  // as present.
  auto still_dependent = [&](void* t) {
    for (dependent_node* d = static_cast<base_object*>(object)->dependents; d != nullptr; d = d->next)
      if (d->object == t) return true;
    return false;
  };
  for (void* t : targets) {
    // A dependent that an earlier one removed (or deleted) is not told.
    if (!still_dependent(t)) continue;
    // Item 0 holds the method id and is not passed on; the dependent receives the items after it,
    // a KEY_EVENT item included.
    status_t st = send(t, method, count - 1, items + 1);
    if (st_failed(st) && first == ST_OK) first = st;
  }
  return first;
}

// ---- attributes served from the declared rows ----
//
// OM_SET_ATTRIBUTES and OM_GET_ATTRIBUTES of BASE.OBJECT serve every class
// that does not bind its own: each item names an attribute by its key, found
// in the attribute rows of the object's class and then of its parents. A row
// with a block offset is a field of the module block: ints and longs 32 bits,
// a byte 8, a short 16, doubles and dates 64, addresses, objects and handles
// a pointer; a boolean (type 13) is bit n of the field, byte n / 8 and mask
// 1 << (n % 8) (the bits of a little-endian flags word); a counted text is,
// with access 0x800, a {u16 length, u16 length, pointer} record whose bytes
// the host copies into the object's pool (the class releases them), else a
// fixed field of 32 blank-padded characters. A row with block offset -1 is
// answered by the attribute handler the class bound for the key, called with
// (object, the declaring class's context, 1 set or 2 get, 1, the item).
// A class whose chain declares no rows (the host's own classes) has no
// attributes: both methods answer ST_NO_SUCH_METHOD, as for a class without
// them.
// A negative key (the key word read as signed) is the class's own code
// setting one of its attributes: read-only rows take it.

constexpr std::int32_t FIXED_TEXT_BYTES = 32;

// The layout of a counted text field in the module block. It is copied in and out whole, and its
// length doubles as the size given to the pool on release, so code that writes the field must keep
// length equal to the size allocated for bytes.
struct counted_field {
  std::uint16_t length;
  std::uint16_t length_again;
  char* bytes;
};

// A row together with the class that declares it, which may be an ancestor of the object's class.
// The class is kept because handlers and their context belong to the declaring class.
struct attribute_place {
  host_class* cls;
  const attribute_row* row;
};

// Reads the 16-bit key as signed, which brings out the negative form. A key word of 65286 becomes
// 65286 - 65536 = -250, meaning attribute 250 set by the class's own code.
std::int32_t attribute_key(const argument_item& item) { return static_cast<std::int16_t>(item.key); }

// Searches from the object's class upward, so a row in a derived class hides a parent's row with
// the same key. The place is filled only when the answer is true.
bool find_attribute(void* object, std::int32_t key, attribute_place* out) {
  for (class_record* c = static_cast<object_header*>(object)->cls; c != nullptr; c = c->parent) {
    auto* hc = static_cast<host_class*>(c);
    for (const attribute_row& r : hc->attributes)
      if (r.keyword_id == key) return *out = attribute_place{hc, &r}, true;
  }
  return false;
}

// Host classes declare no rows: a chain without any has no attributes to
// serve, and answers as a class without the attribute methods.
bool declares_attributes(void* object) {
  for (class_record* c = static_cast<object_header*>(object)->cls; c != nullptr; c = c->parent)
    if (!static_cast<host_class*>(c)->attributes.empty()) return true;
  return false;
}

bool is_integer_type(std::int32_t t) { return t == ITEM_BYTE || t == ITEM_SHORT || t == ITEM_INT || t == ITEM_LONG; }

// Bytes of the field a row names (for a boolean: the byte holding its bit).
std::uint32_t field_bytes(const attribute_row& r) {
  switch (r.type) {
    case ITEM_BYTE:
    case ITEM_BOOLEAN: return 1;
    case ITEM_SHORT: return 2;
    case ITEM_INT:
    case ITEM_LONG: return 4;
    case ITEM_DOUBLE:
    case ITEM_DATE: return 8;
    case ITEM_TEXT:
      return (r.access & 0x800) != 0 ? static_cast<std::uint32_t>(sizeof(counted_field)) : FIXED_TEXT_BYTES;
    default: return static_cast<std::uint32_t>(sizeof(void*));
  }
}

// The field of a row inside object, or null when the row points outside the
// object's block (a declaration fault: refused, never followed).
char* field_of(void* object, const attribute_row& r) {
  if (r.block_offset < 0 || (r.type == ITEM_BOOLEAN && r.bit < 0)) return nullptr;
  const auto* c = static_cast<host_class*>(static_cast<object_header*>(object)->cls);
  // The sum is made in 64 bits so that a large offset cannot wrap round and pass the check below.
  // For a boolean at block offset 4 with bit 10, the byte is 4 + 10 / 8 = 5 and the mask used
  // later is 1 << 2 = 4; the block must then have at least 6 bytes.
  std::uint64_t at = static_cast<std::uint64_t>(r.block_offset);
  if (r.type == ITEM_BOOLEAN) at += static_cast<std::uint64_t>(r.bit) / 8;
  // The limit is the block of the object's own class, even for a row from a parent. That works
  // because a child's block begins with its ancestors' fields, so parent offsets hold in it
  // unchanged.
  if (at + field_bytes(r) > static_cast<std::uint64_t>(c->block_size)) return nullptr;
  return static_cast<char*>(object) + c->module_block_offset + at;
}

// Whether an item can be stored in a row's field.
bool item_fits(const attribute_row& r, const argument_item& item) {
  const std::int32_t t = item.type;
  switch (r.type) {
    case ITEM_BYTE:
    case ITEM_SHORT:
    case ITEM_INT:
    case ITEM_LONG:
    case ITEM_BOOLEAN: return is_integer_type(t) || t == ITEM_BOOLEAN;
    case ITEM_DOUBLE:
    case ITEM_DATE: return is_integer_type(t) || t == ITEM_DOUBLE || t == ITEM_DATE;
    case ITEM_TEXT: return t == ITEM_TEXT && (item.counted.length == 0 || item.counted.address != nullptr);
    default: return !is_integer_type(t) && t != ITEM_BOOLEAN && t != ITEM_DOUBLE && t != ITEM_DATE && t != ITEM_TEXT;
  }
}

// Handlers are looked up in the class that declares the row, and the lock is released before the
// call, so a handler runs without holding up class requests on other threads. A row with no
// handler bound answers ST_NOT_IMPLEMENTED.
status_t call_attribute_handler(void* object, const attribute_place& p, std::int32_t id, argument_item* item) {
  const host_descriptor* handler = nullptr;
  {
    // A class request answered again rebinds its handlers.
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = p.cls->attribute_handlers.find(p.row->keyword_id);
    if (it != p.cls->attribute_handlers.end()) handler = it->second;
  }
  if (handler == nullptr || handler->function == nullptr) return ST_NOT_IMPLEMENTED;
  return reinterpret_cast<method_function*>(handler->function)(object, &p.cls->context, id, 1, item);
}

// Expects a field from field_of and an item that item_fits has accepted; it checks neither again.
// Values are mostly moved with memcpy, so a declared offset need not be aligned for its type.
status_t store_field(void* object, const attribute_row& r, char* field, const argument_item& item) {
  switch (r.type) {
    case ITEM_BYTE: *reinterpret_cast<std::uint8_t*>(field) = static_cast<std::uint8_t>(item.value); break;
    case ITEM_SHORT: {
      auto v = static_cast<std::int16_t>(item.value);
      std::memcpy(field, &v, sizeof v);
      break;
    }
    case ITEM_INT:
    case ITEM_LONG: {
      std::int32_t v = item.type == ITEM_BOOLEAN ? item.boolean.bit : item.value;
      std::memcpy(field, &v, sizeof v);
      break;
    }
    case ITEM_BOOLEAN: {
      const bool on = (item.type == ITEM_BOOLEAN ? item.boolean.bit : item.value) != 0;
      // Only the one bit changes; the other seven belong to neighbouring flags in the same byte.
      // With bit 10 the mask is 1 << 2 = 4.
      const auto mask = static_cast<std::uint8_t>(1u << (r.bit % 8));
      auto* byte = reinterpret_cast<std::uint8_t*>(field);
      *byte = static_cast<std::uint8_t>(on ? *byte | mask : *byte & ~mask);
      break;
    }
    case ITEM_DOUBLE:
    case ITEM_DATE: {
      double v = is_integer_type(item.type) ? static_cast<double>(item.value) : item.real;
      std::memcpy(field, &v, sizeof v);
      break;
    }
    case ITEM_TEXT: {
      const auto* text = static_cast<const char*>(item.counted.address);
      const std::uint16_t length = item.counted.length;
      if ((r.access & 0x800) == 0) {
        // Longer texts are cut at 32 characters and shorter ones padded: "abc" is stored as three
        // letters and 29 blanks.
        const std::size_t n = std::min<std::size_t>(length, FIXED_TEXT_BYTES);
        std::memset(field, ' ', FIXED_TEXT_BYTES);
        if (n > 0) std::memcpy(field, text, n);
        break;
      }
      host_pool* pool = static_cast<base_object*>(object)->pool;
      char* bytes = nullptr;
      // The new bytes are copied before the old ones are released. A failed allocation therefore
      // leaves the old text in place, and setting an attribute from the address that a get
      // answered for it still reads valid bytes. An empty text stores a null pointer and length 0.
      if (length > 0) {
        bytes = static_cast<char*>(pool->allocate(pool, length, 0));
        if (bytes == nullptr) return ST_OBJ_NO_MEMORY;
        std::memcpy(bytes, text, length);
      }
      counted_field old;
      std::memcpy(&old, field, sizeof old);
      if (old.bytes != nullptr) pool->release(pool, old.bytes, old.length, 0);
      counted_field now{length, length, bytes};
      std::memcpy(field, &now, sizeof now);
      break;
    }
    default: std::memcpy(field, &item.address, sizeof(void*)); break;
  }
  return ST_OK;
}

void answer_field(const attribute_row& r, const char* field, argument_item* item) {
  // The key is saved because the item is rebuilt from empty, which clears whatever the caller left
  // in its value.
  const std::uint16_t key = item->key;
  *item = argument_item{};
  item->key = key;
  item->type = static_cast<std::uint16_t>(r.type);
  switch (r.type) {
    case ITEM_BYTE: item->value = *reinterpret_cast<const std::uint8_t*>(field); break;
    case ITEM_SHORT: {
      std::int16_t v;
      std::memcpy(&v, field, sizeof v);
      item->value = v;
      break;
    }
    case ITEM_INT:
    case ITEM_LONG: std::memcpy(&item->value, field, sizeof item->value); break;
    case ITEM_BOOLEAN:
      item->boolean.bit = (*reinterpret_cast<const std::uint8_t*>(field) >> (r.bit % 8)) & 1;
      break;
    case ITEM_DOUBLE:
    case ITEM_DATE: std::memcpy(&item->real, field, sizeof item->real); break;
    case ITEM_TEXT:
      // Texts are answered by address, not copied. The address stays good only until the attribute
      // is set again or the object is deleted, so a caller that needs the text longer must copy
      // it.
      if ((r.access & 0x800) != 0) {
        counted_field f;
        std::memcpy(&f, field, sizeof f);
        item->counted.length = f.bytes != nullptr ? f.length : 0;
        item->counted.address = f.bytes;
      } else {
        // Drops the padding that store_field added, counting back from 32 over blanks and zero
        // bytes. A field of blanks only gives length 0.
        std::uint16_t n = FIXED_TEXT_BYTES;
        while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
        item->counted.length = n;
        item->counted.address = field;
      }
      break;
    default: std::memcpy(&item->address, field, sizeof(void*)); break;
  }
}

// Every item is checked before any is set, so a refused call changes
// nothing it could check (a handler's own refusal comes when it runs).
status_t base_set_attributes(void* object, const method_context*, std::int32_t id, std::int32_t count,
                             argument_item* items) {
  if (count <= 0) return ST_OK;
  if (object == nullptr || items == nullptr) return ST_BAD_ITEM;
  if (!declares_attributes(object)) return ST_NO_SUCH_METHOD;
  // Remembers where each key was found in the checking pass, so the second pass sets exactly the
  // rows that were checked without searching again.
  std::vector<attribute_place> places(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t key = attribute_key(items[i]);
    attribute_place& p = places[static_cast<std::size_t>(i)];
    if (!find_attribute(object, key < 0 ? -key : key, &p)) {
      record_failure(object, id);
      return ST_UNKNOWN_KEY;
    }
    const bool writable = key < 0 || (p.row->access & ATTRIBUTE_READ_WRITE) != 0;
    // Rows served by a handler skip the type and field checks, since they have no field in the
    // block; the handler judges the item itself.
    if (!writable || (p.row->block_offset != -1 && (!item_fits(*p.row, items[i]) || field_of(object, *p.row) == nullptr))) {
      record_failure(object, id);
      return ST_BAD_ITEM;
    }
  }
  for (std::int32_t i = 0; i < count; ++i) {
    const attribute_place& p = places[static_cast<std::size_t>(i)];
    status_t st;
    if (p.row->block_offset == -1) {
      // The handler gets a copy whose key is the row's own positive one, so it does not have to
      // deal with the negative form and the caller's item keeps its key.
      argument_item item = items[i];
      item.key = static_cast<std::uint16_t>(p.row->keyword_id);
      st = call_attribute_handler(object, p, OM_SET_ATTRIBUTES, &item);
    } else {
      st = store_field(object, *p.row, field_of(object, *p.row), items[i]);
    }
    // Stops at the first failure. Items set before it keep their new values, so after a failed
    // handler or allocation the call may have been carried out in part.
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

// Each item receives the attribute's type and value, its key kept. An
// unknown key leaves its item as it was; the others are answered and the
// first failure is the result.
status_t base_get_attributes(void* object, const method_context*, std::int32_t id, std::int32_t count,
                             argument_item* items) {
  if (count <= 0) return ST_OK;
  if (object == nullptr || items == nullptr) return ST_BAD_ITEM;
  if (!declares_attributes(object)) return ST_NO_SUCH_METHOD;
  status_t first = ST_OK;
  // Keeps the first failing status and records one failure for the whole call, however many items
  // fail.
  auto fail = [&](status_t st) {
    if (first == ST_OK) {
      first = st;
      record_failure(object, id);
    }
  };
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t key = attribute_key(items[i]);
    attribute_place p;
    if (!find_attribute(object, key < 0 ? -key : key, &p)) {
      fail(ST_UNKNOWN_KEY);
      continue;
    }
    if (p.row->block_offset == -1) {
      // Unlike the set path, the handler works on the caller's own item, because that is where the
      // answer has to go.
      if (status_t st = call_attribute_handler(object, p, OM_GET_ATTRIBUTES, &items[i]); st_failed(st)) fail(st);
      continue;
    }
    const char* field = field_of(object, *p.row);
    if (field == nullptr) {
      fail(ST_BAD_ITEM);
      continue;
    }
    answer_field(*p.row, field, &items[i]);
  }
  return first;
}

// ---- class requests ----

thread_local std::string request_family;  // family of the class request being answered

// Families are looked up in lower case, as register_module_entry stores them. A family without an
// entry of its own falls back to the module named "kivqis", and null comes back if that is not
// loaded either.
module_entry* entry_for(object_system_state& s, host& h, const std::string& family) {
  auto it = s.entries.find(lower(family));
  if (it != s.entries.end()) return it->second;
  for (const auto& m : h.modules())
    if (m->name == "kivqis") return m->entry;
  return nullptr;
}

// The class of (family, name), asking the family's module when the host does
// not know it yet.
status_t get_class(const std::string& family, const std::string& name, object_header* root,
                   host_class** out) {
  host& h = host::current();
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  std::string key = kiv::upper_ctype(family) + "." + kiv::upper_ctype(name);
  // A class is asked of its module once. Later requests end here, or at the requested map when the
  // module had answered the name with a class of another name.
  if (auto it = s.classes.find(key); it != s.classes.end()) return *out = it->second.get(), ST_OK;
  if (auto it = s.requested.find(key); it != s.requested.end()) return *out = it->second, ST_OK;
  module_entry* entry = entry_for(s, h, family);
  if (entry == nullptr) {
    auto& m = h.area<message_state>();
    std::lock_guard<std::mutex> mg(m.lock);
    // Leaves the class name and then the family as the substitutions for the message that goes
    // with this status.
    m.substitutions = {name, family};
    return ST_NOT_IN_MODULE;
  }
  class_request r{};
  r.object_root = root;
  r.class_name = name.data();
  r.class_length = static_cast<std::int32_t>(name.size());
  r.family_name = family.data();
  r.family_length = static_cast<std::int32_t>(family.size());
  // The entry takes the address of a pointer to the request, so the pointer needs a variable of
  // its own. The request points into name and family and is valid only during the call.
  class_request* holder = &r;
  // Saved and restored because requests nest: declaring a class makes xobmkcl request its parent,
  // perhaps from another family, and the outer request must find its own family again afterwards.
  std::string saved = request_family;
  request_family = family;
  status_t st = entry(1, &holder);
  request_family = saved;
  if (st_failed(st)) return st;
  // The handle set by xobmkcl is checked against the registry before use. An entry that reports
  // success without having declared or found a class is answered as ST_NOT_IN_MODULE.
  host_class* c = as_class(s, r.class_handle);
  if (c == nullptr) return ST_NOT_IN_MODULE;
  if (c->full_name != key) s.requested[key] = c;
  *out = c;
  return ST_OK;
}

// Root: item KEY_FAMILY, KEY_CLASS (counted texts), KEY_RESULT_OBJECT
// receives the object; KEY_ATTRIBUTES_FOLLOW ends the items handed to the
// constructor, and the items after it are set as attributes.
status_t root_new_instance(void* object, const method_context*, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  const argument_item* family = find_item(count, items, KEY_FAMILY);
  const argument_item* name = find_item(count, items, KEY_CLASS);
  argument_item* result = nullptr;
  std::int32_t attributes = count;
  for (std::int32_t i = 0; i < count; ++i) {
    if (items[i].key == KEY_RESULT_OBJECT && result == nullptr) result = &items[i];
    if (items[i].key == KEY_ATTRIBUTES_FOLLOW) {
      attributes = i;
      break;
    }
  }
  if (family == nullptr || name == nullptr || result == nullptr || family->type != ITEM_TEXT ||
      name->type != ITEM_TEXT) {
    record_failure(object, id);
    return ST_TOO_FEW_ITEMS;
  }
  host_class* c = nullptr;
  if (status_t st = get_class(item_text(*family), item_text(*name), static_cast<object_header*>(object), &c);
      st_failed(st))
    return st;
  // The constructor gets a fresh result item first, then the caller's items without the family,
  // class and result items. For seven items {family, class, result, pool, KEY_ATTRIBUTES_FOLLOW,
  // a, b}, attributes is 4 and the constructor receives two: its result item and the pool.
  std::vector<argument_item> construct{make_result_item()};
  for (std::int32_t i = 0; i < attributes; ++i)
    if (&items[i] != family && &items[i] != name && &items[i] != result) construct.push_back(items[i]);
  status_t st =
      call_cell(c->cells[CELL_NEW], c, OM_NEW, static_cast<std::int32_t>(construct.size()), construct.data());
  if (st_failed(st)) return st;
  void* made = construct[0].address;
  // False when there is no marker, since attributes then equals count, and when the marker is the
  // last item. In the seven-item case 4 + 1 < 7 holds, and the set call gets 7 - 4 - 1 = 2 items
  // starting at a.
  if (attributes + 1 < count) {
    class_record* mc = static_cast<object_header*>(made)->cls;
    status_t a = call_cell(mc->cells[CELL_SET_ATTRIBUTES], made, OM_SET_ATTRIBUTES, count - attributes - 1,
                           items + attributes + 1);
    if (st_failed(a)) {
      // An object whose attributes were refused is deleted here, because the caller has not been
      // given its address and could not delete it.
      call_cell(mc->cells[CELL_DELETE], made, OM_DELETE, 0, nullptr);
      return a;
    }
  }
  result->type = ITEM_OBJECT;
  result->address = made;
  return st;
}

// KEY_CLASS (and KEY_FAMILY, by default the family of the class request
// being answered); KEY_RESULT_OBJECT receives the class.
status_t root_get_class(void* object, const method_context*, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  const argument_item* family = find_item(count, items, KEY_FAMILY);
  const argument_item* name = find_item(count, items, KEY_CLASS);
  argument_item* result = const_cast<argument_item*>(find_item(count, items, KEY_RESULT_OBJECT));
  std::string family_text = family != nullptr ? item_text(*family) : request_family;
  if (name == nullptr || result == nullptr || family_text.empty()) {
    record_failure(object, id);
    return ST_TOO_FEW_ITEMS;
  }
  host_class* c = nullptr;
  if (status_t st = get_class(family_text, item_text(*name), static_cast<object_header*>(object), &c);
      st_failed(st))
    return st;
  result->type = ITEM_OBJECT;
  result->address = static_cast<class_record*>(c);
  return ST_OK;
}

// Binds the rows of c that name a library the stand-in supplies.
void bind_supplied_methods(object_system_state& s, host_class& c, const class_definition_record& record) {
  // Runs while the class is being declared, before the module binds anything. A later xobasse for
  // the same id replaces the supplied method.
  if (s.supplied.empty() || record.library_names == nullptr) return;
  for (const method_declaration_row& row : c.methods) {
    if (row.library_index < 0 || row.library_index >= record.library_count) continue;
    const char* library = record.library_names[row.library_index];
    if (library == nullptr) continue;
    // A library name may fill all eight characters without a terminating zero, so the length is
    // bounded at 8. A null answer from the lookup leaves the method unbound here.
    auto it = s.supplied.find(std::string(library, ::strnlen(library, 8)));
    if (it == s.supplied.end()) continue;
    if (method_function* f = it->second(c.full_name, row.method_id); f != nullptr) bind_host(c, row.method_id, f);
  }
}

// ---- table 326 ----

status_t xobmkcl(class_request* request, class_definition_record* record) {
  // Everything read below is checked first: one parent, rows of the expected size, no negative
  // counts, and an array wherever a count is above zero. A refusal at this point leaves the
  // registry unchanged.
  if (request == nullptr || record == nullptr || record->request != request || record->row_size != 64 ||
      record->parent_count != 1 || record->parent_names == nullptr || record->parent_names[0] == nullptr ||
      record->class_name == nullptr || record->family_name == nullptr || record->module_block_size < 0 ||
      record->class_method_count < 0 || record->instance_method_count < 0 || record->attribute_count < 0 ||
      (record->class_method_count + record->instance_method_count > 0 && record->methods == nullptr) ||
      (record->attribute_count > 0 && record->attributes == nullptr))
    return ST_BAD_ITEM;
  std::string parent_name = kiv::upper_ctype(record->parent_names[0]);
  std::size_t dot = parent_name.find('.');
  if (dot == std::string::npos) return ST_BAD_ITEM;
  host_class* parent = nullptr;
  // The parent must exist before the child, as make_class copies its cells and the child's block
  // must cover the parent's. If it is not known yet, this call asks its module for it, which may
  // lead to further declarations.
  if (status_t st = get_class(parent_name.substr(0, dot), parent_name.substr(dot + 1),
                              static_cast<object_header*>(request->object_root), &parent);
      st_failed(st))
    return st;
  auto& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  std::string key = kiv::upper_ctype(counted_text(record->family_name, record->family_name_length)) + "." +
                    kiv::upper_ctype(counted_text(record->class_name, record->class_name_length));
  if (s.classes.count(key) != 0) return ST_BAD_ITEM;  // declared once per process
  // The module block holds the fields of the module's ancestors first.
  if (record->module_block_size < parent->block_size) return ST_BAD_ITEM;
  // A parent block of 40 bytes and a declared size of 64 leave the class 24 bytes of its own; a
  // declared size of 32 was refused just above.
  host_class* c = make_class(s, key, parent, record->module_block_size);
  std::int32_t rows = record->class_method_count + record->instance_method_count;
  // Class methods and instance methods lie in one array, so a single copy takes both. xobasse
  // accepts only method ids found in these rows.
  c->methods.assign(record->methods, record->methods + rows);
  if (record->attribute_count > 0)
    c->attributes.assign(record->attributes, record->attributes + record->attribute_count);
  bind_supplied_methods(s, *c, *record);
  // This is how the new class gets back to get_class, which reads the handle after the module's
  // entry returns.
  request->class_handle = static_cast<class_record*>(c);
  return ST_OK;
}

status_t xobasse(class_request* request, std::int32_t id, const host_descriptor* descriptor,
                 std::int32_t kind, object_system_block* control) {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (request == nullptr || control != &s.control) return ST_BAD_ITEM;
  host_class* c = as_class(s, request->class_handle);
  if (c == nullptr) return ST_BAD_ITEM;
  if (kind == BIND_ATTRIBUTE_HANDLER) {
    // Only rows of this class count, not inherited ones, and only those with block offset -1; an
    // attribute stored in the block has no use for a handler.
    bool served = std::any_of(c->attributes.begin(), c->attributes.end(), [&](const attribute_row& a) {
      return a.keyword_id == id && a.block_offset == -1;
    });
    if (!served) return ST_NOT_FOUND;
    c->attribute_handlers[id] = descriptor;
    return ST_OK;
  }
  if (kind != BIND_CLASS_METHOD && kind != BIND_INSTANCE_METHOD) return ST_BAD_ITEM;
  bool declared = std::any_of(c->methods.begin(), c->methods.end(),
                              [&](const method_declaration_row& m) { return m.method_id == id; });
  if (!declared) return ST_NOT_FOUND;
  // No descriptor means the method is declared but left to derived classes. A descriptor without a
  // function is different and is refused.
  if (descriptor == nullptr) {
    bind_host(*c, id, &abstract_method);
  } else {
    if (descriptor->function == nullptr) return ST_BAD_ITEM;
    bind(*c, id, reinterpret_cast<method_function*>(descriptor->function), descriptor);
  }
  return ST_OK;
}

object_system_block* wobggcb() { return &state().control; }

// The name is answered by address from the stored string, so it is good until set_selector_name
// changes that id. Unknown ids get "UNKNOWN" with length 7.
const char* wobsels(std::int32_t id, std::int32_t* length_out) {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  auto it = s.selectors.find(id);
  static const char unknown[] = "UNKNOWN";
  const char* name = it != s.selectors.end() ? it->second.c_str() : unknown;
  if (length_out != nullptr)
    *length_out = it != s.selectors.end() ? static_cast<std::int32_t>(it->second.size()) : 7;
  return name;
}

status_t xobmksb(void* object, std::int32_t id) {
  record_failure(object, id);
  return ST_OK;
}

// The creation pool of the calling task; a null pool clears it.
status_t xobpkpl(void*, host_pool* pool) {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (pool == nullptr)
    s.creation_pools.erase(current_task_record());
  else
    s.creation_pools[current_task_record()] = pool;
  return ST_OK;
}

// Finds a method without calling it. Starting from cls instead of the object's class lets a method
// reach the version it overrides, by passing its parent class. The search ends at the first
// binding of the id, even one without a function, and the outputs are written only on success.
status_t xobfnd(void* object, class_record* cls, std::int32_t id, const method_context** context_out,
              method_function** function_out, std::int32_t* id_out) {
  if (object == nullptr || context_out == nullptr || function_out == nullptr) return ST_BAD_ITEM;
  for (class_record* c = cls != nullptr ? cls : static_cast<object_header*>(object)->cls; c != nullptr; c = c->parent)
    for (method_binding* b = c->buckets[static_cast<std::uint32_t>(id) & c->hash_mask]; b != nullptr; b = b->next)
      if (b->method_id == id) {
        if (b->method == nullptr || b->method->function == nullptr) return ST_NO_SUCH_METHOD;
        *context_out = b->context;
        *function_out = b->method->function;
        if (id_out != nullptr) *id_out = b->method->method_id;
        return ST_OK;
      }
  return ST_NO_SUCH_METHOD;
}

// Turns an item's value into readable text. A byte is taken as a character, so 65 gives "A", while
// a short, int or long gives its decimal digits. Types without a text form give their number, as
// in "(type n)".
status_t xobfpbv(const argument_item* item, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  if (item == nullptr || buffer == nullptr || capacity < 0) return ST_BAD_ITEM;
  std::string text;
  switch (item->type) {
    case ITEM_BYTE:
      text.assign(1, static_cast<char>(item->value & 0xFF));
      break;
    case ITEM_SHORT:
    case ITEM_INT:
    case ITEM_LONG:
      text = std::to_string(item->value);
      break;
    case ITEM_DOUBLE: {
      char b[32];
      // %g keeps six significant digits, so 1234567.0 reads as 1.23457e+06.
      std::snprintf(b, sizeof b, "%g", item->real);
      text = b;
      break;
    }
    case ITEM_BOOLEAN:
      text = item->boolean.bit != 0 ? "1" : "0";
      break;
    case ITEM_TEXT:
      if (item->counted.address != nullptr)
        text.assign(static_cast<const char*>(item->counted.address), item->counted.length);
      break;
    default:
      text = "(type " + std::to_string(item->type) + ")";
      break;
  }
  // The text is cut to the capacity and gets no terminating zero, so the caller must use
  // length_out. The value 12345 with a capacity of 3 gives "123" and length 3.
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity));
  std::memcpy(buffer, text.data(), n);
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(n);
  return ST_OK;
}

// Drops all of a live object's registrations at once and leaves the object itself alive. The
// second argument has no effect.
status_t xobdepd(void* object, std::int32_t) {
  if (object == nullptr) return ST_BAD_ITEM;
  auto& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (s.objects.count(object) == 0) return ST_BAD_ITEM;
  release_dependents(static_cast<base_object*>(object));
  return ST_OK;
}

status_t xobinit(object_header** root_out, void* owner) {
  if (root_out == nullptr) return ST_BAD_ITEM;
  auto& s = state();
  argument_item items[2] = {make_result_item(), make_address_item(KEY_TASK, ITEM_ADDRESS, owner)};
  // Root inherits its NEW cell from BASE.OBJECT, so this runs base_new with the root class as its
  // object. A null owner makes base_new take the current task instead.
  status_t st = call_cell(s.root->cells[CELL_NEW], static_cast<class_record*>(s.root), OM_NEW, 2, items);
  if (st_failed(st)) return st;
  *root_out = static_cast<object_header*>(items[0].address);
  return ST_OK;
}

status_t xobterm(object_header* root) {
  if (root == nullptr) return ST_BAD_ITEM;
  auto& s = state();
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // Liveness is tested before root->cls is read. The class must be exactly BASE.ROOT, so another
    // live object passed here is refused rather than deleted.
    if (s.objects.count(root) == 0 || root->cls != s.root) return ST_BAD_ITEM;
  }
  return call_cell(root->cls->cells[CELL_DELETE], root, OM_DELETE, 0, nullptr);
}

installer install_object_system([](host& h) {
  h.set<::host::xobmkcl_slot>(&xobmkcl);
  h.set<::host::xobasse_slot>(&xobasse);
  h.set<::host::wobggcb_slot>(&wobggcb);
  h.set<::host::wobsels_slot>(&wobsels);
  h.set<::host::xobmksb_slot>(&xobmksb);
  h.set<::host::xobinit_slot>(&xobinit);
  h.set<::host::xobpkpl_slot>(&xobpkpl);
  h.set<::host::xobdepd_slot>(&xobdepd);
  h.set<::host::xobfpbv_slot>(&xobfpbv);
  h.set<::host::xobfnd_slot>(&xobfnd);
  h.set<::host::xobterm_slot>(&xobterm);
  auto& s = h.area<object_system_state>();
  s.control.owner = &h;
  // Base is made and bound completely before root, because make_class copies the four fixed cells
  // at that moment. Binding these methods after root was made would leave root without NEW and
  // DELETE cells, and xobinit calls the NEW cell.
  s.base = make_class(s, "BASE.OBJECT", nullptr, 0);
  bind_host(*s.base, OM_SET_ATTRIBUTES, &base_set_attributes);
  bind_host(*s.base, OM_GET_ATTRIBUTES, &base_get_attributes);
  bind_host(*s.base, OM_NEW, &base_new);
  bind_host(*s.base, OM_DELETE, &base_delete);
  bind_host(*s.base, OM_ADD_DEPENDENT, &base_add_dependent);
  bind_host(*s.base, OM_REMOVE_DEPENDENT, &base_remove_dependent);
  bind_host(*s.base, OM_NOTIFY_DEPENDENTS, &base_notify_dependents);
  s.root = make_class(s, "BASE.ROOT", s.base, 0);
  bind_host(*s.root, OM_NEW_INSTANCE, &root_new_instance);
  bind_host(*s.root, OM_GET_CLASS, &root_get_class);
  s.selectors = {{OM_SET_ATTRIBUTES, "SET_ATTRIBUTES"},
                 {OM_GET_ATTRIBUTES, "GET_ATTRIBUTES"},
                 {OM_NEW, "NEW"},
                 {OM_DELETE, "DELETE"},
                 {OM_ADD_DEPENDENT, "ADD_DEPENDENT"},
                 {OM_REMOVE_DEPENDENT, "REMOVE_DEPENDENT"},
                 {OM_NOTIFY_DEPENDENTS, "NOTIFY_DEPENDENTS"},
                 {OM_GET_CLASS, "GET_CLASS"},
                 {OM_NEW_INSTANCE, "NEW_INSTANCE"}};
});

leak_check check_objects([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  for (void* o : s.objects)
    found.push_back("object of class " +
                    static_cast<host_class*>(static_cast<object_header*>(o)->cls)->full_name +
                    " was never deleted");
});

}  // namespace

void register_module_entry(host& h, const std::string& family, module_entry* entry) {
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // Registering a family again replaces its entry. Classes already declared stay as they are,
  // since get_class looks for a known class before it asks an entry.
  s.entries[lower(family)] = entry;
}

status_t send_method(void* object, std::int32_t id, std::int32_t count, argument_item* items) {
  return send(object, id, count, items);
}

// Makes a class directly under BASE.OBJECT without a module. It inherits creation, deletion and
// the attribute methods unless the list binds its own. If the name exists already, that class is
// returned and the block size and methods given here are ignored.
class_record* define_host_class(host& h, const std::string& family, const std::string& name,
                                std::int32_t block_size, const std::vector<host_method>& methods) {
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  const std::string key = kiv::upper_ctype(family) + "." + kiv::upper_ctype(name);
  auto it = s.classes.find(key);
  if (it != s.classes.end()) return it->second.get();
  host_class* c = make_class(s, key, s.base, block_size);
  for (const host_method& m : methods) bind_host(*c, m.id, m.function);
  return c;
}

// Looks only among classes already made. It does not ask a module, and it does not follow names
// that a module answered with another class.
class_record* find_class(host& h, const std::string& family, const std::string& name) {
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  auto it = s.classes.find(kiv::upper_ctype(family) + "." + kiv::upper_ctype(name));
  return it == s.classes.end() ? nullptr : it->second.get();
}

// Returns a copy of all failures recorded so far, oldest first; reading them does not clear the
// list.
std::vector<argument_failure> argument_failures(host& h) {
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return s.failures;
}

std::size_t live_objects(host& h) {
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return s.objects.size();
}

void supply_class_library(host& h, const std::string& library, supplied_method_lookup lookup) {
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // Must be called before the classes that name the library are declared, as their methods are
  // bound at declaration. The match is case-sensitive and on at most eight characters, so a longer
  // name here would not be found.
  s.supplied[library] = lookup;
}

// Gives a copy of the rows the class itself declares; inherited rows have to be asked of its
// parents. An unknown class gives an empty list.
std::vector<attribute_row> class_attributes(host& h, const class_record* c) {
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  for (auto& [name, hc] : s.classes)
    if (hc.get() == c) return hc->attributes;
  return {};
}

void set_selector_name(host& h, std::int32_t id, const std::string& name) {
  auto& s = h.area<object_system_state>();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.selectors[id] = name;
}

}  // namespace platform
