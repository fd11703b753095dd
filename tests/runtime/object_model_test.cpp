// Classes declared through the real class-definition path, dispatch along
// their chains, objects made by family and class name through the stand-in
// object system, and the class requests of kivqis.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/status.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/class_definition.h"
#include "runtime/support/dispatch.h"
#include "runtime/entry.h"
#include "runtime/qis_base.h"
#include "tests/support/host_fixture.h"

namespace {

// A three-level chain TEST.A <- TEST.B <- TEST.C sharing one module block.
struct chain_block {
  // chain_new sets one of these fields to 1 at each level it passes through, so in a TEST.C object
  // a sum of 3 shows that all three constructors reached the same block.
  std::int32_t a_field, b_field, c_field;
};

// The chain's methods append here as they run. SetUp empties the list, and a test clears it again
// between phases so that an expected list holds just the calls made since.
std::vector<std::string> calls;  // "class:method" in call order

// Names the class whose binding is running, which need not be the object's class: for 501 sent to
// a TEST.C object it gives "TEST.A". The text is taken by its stored length, not up to a NUL.
std::string class_of(const method_context* c) { return std::string(c->cls->name, c->cls->name_length); }

// Builds from the base outwards. The object's address is unknown until the parent's constructor
// has put it in item 0, so the parent runs first: a TEST.C goes down through B and A to
// BASE.OBJECT, and the fields are then set in the order a, b, c on the way back.
status_t chain_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  // Item 0 has to be reset before the parent call; done afterwards it would wipe out the address
  // the parent has just stored.
  items[0] = make_result_item();
  status_t st = call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
  // After a failed parent call there is no object to initialise, so the status goes up before
  // items[0].address is used.
  if (st_failed(st)) return st;
  auto* b = module_block<chain_block>(items[0].address, context);
  // The conditional below yields a reference to the chosen field, so the 1 is assigned straight
  // into the block. A name other than TEST.A or TEST.B falls through to c_field.
  std::string c = class_of(context);
  (c == "TEST.A" ? b->a_field : c == "TEST.B" ? b->b_field : b->c_field) = 1;
  return st;
}

// Logs first and calls the parent afterwards, which is why deleting a TEST.C is recorded as C, B,
// A. The object is not touched after the parent call, and the parent's status is returned
// unchanged.
status_t chain_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                      argument_item* items) {
  calls.push_back(class_of(context) + ":delete");
  return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

// Method 500 in every class, 501 only in A: item 0 receives the module
// block the method sees.
status_t chain_method(void* object, const method_context* context, std::int32_t id, std::int32_t,
                      argument_item* items) {
  // The id is taken from the call, so one function can be bound to both 500 and 501 and the log
  // still tells them apart.
  calls.push_back(class_of(context) + ":" + std::to_string(id));
  if (items != nullptr) items[0].address = module_block<chain_block>(object, context);
  return ST_OK;
}

const method_declaration_row rows[] = {
    {.method_id = OM_NEW}, {.method_id = OM_DELETE}, {.method_id = 500}, {.method_id = 501}};
// OM_NEW is bound to the class because no object exists yet when it runs; the other three ids need
// an object to work on.
const qis::method_to_bind a_binds[] = {{OM_NEW, &chain_new, BIND_CLASS_METHOD},
                                       {OM_DELETE, &chain_delete, BIND_INSTANCE_METHOD},
                                       {500, &chain_method, BIND_INSTANCE_METHOD},
                                       {501, &chain_method, BIND_INSTANCE_METHOD}};
const qis::method_to_bind bc_binds[] = {{OM_NEW, &chain_new, BIND_CLASS_METHOD},
                                        {OM_DELETE, &chain_delete, BIND_INSTANCE_METHOD},
                                        {500, &chain_method, BIND_INSTANCE_METHOD}};
// The 1 and 3 here add up to the four entries of rows. The two must be changed together: rows that
// disagree with their declaration are refused, as the last part of the declaration record test
// shows.
const qis::class_declaration decl_a{"TEST", "A", "BASE.OBJECT", nullptr, false, 1, 3, 3, 0, 0, 0};
const qis::class_declaration decl_b{"TEST", "B", "TEST.A", nullptr, false, 1, 3, 3, 0, 0, 0};
const qis::class_declaration decl_c{"TEST", "C", "TEST.B", nullptr, false, 1, 3, 3, 0, 0, 0};

// A binding the host refuses: 777 is not among the declared rows.
const qis::method_to_bind bad_binds[] = {{OM_NEW, &chain_new, BIND_CLASS_METHOD},
                                         {777, &chain_method, BIND_INSTANCE_METHOD}};
// One row agrees with the 1 in decl_bad, so the row check has nothing to object to and the refusal
// comes from the binding of 777.
const method_declaration_row bad_rows[] = {{.method_id = OM_NEW}};
const qis::class_declaration decl_bad{"TEST", "BAD", "BASE.OBJECT", nullptr, false, 1, 0, 0, 0, 0, 0};

status_t test_entry(std::int32_t, void* request) {
  // The argument is the address of a variable that holds the request pointer, hence the double
  // indirection.
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  // tolower is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  for (char& ch : name)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));  // parents come in upper case
  // The values set before the branches suit TEST.B and TEST.C; the "a" and "bad" branches replace
  // what differs. The block size is the same for all four classes because chain_new reads every
  // level's block as a chain_block.
  qis::class_definition d{};
  d.module_block_size = sizeof(chain_block);
  d.methods = rows;
  d.bindings = bc_binds;
  if (name == "a") {
    d.declaration = &decl_a;
    d.bindings = a_binds;
  } else if (name == "b") {
    d.declaration = &decl_b;
  } else if (name == "c") {
    d.declaration = &decl_c;
  } else if (name == "bad") {
    d.declaration = &decl_bad;
    d.methods = bad_rows;
    d.bindings = bad_binds;
  } else {
    // An unknown name is answered before define_class is reached, so nothing is declared for it.
    return ST_NOT_IN_MODULE;
  }
  return qis::define_class(r, d);
}

// Gives each test a running host, the two class families and one root object. The root receives
// the requests for new objects and is itself counted as live, so a count of 1 means that
// everything else is gone.
class object_model_test : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    calls.clear();
    platform::register_module_entry(host(), "test", &test_entry);
    platform::register_module_entry(host(), "qis", &kivqis);
    ASSERT_EQ(host::xobinit(&root_, nullptr), ST_OK);
  }
  void TearDown() override {
    // The root goes while the host is still up, because deleting it reads its class record and
    // calls through its delete cell.
    destroy(root_);
    host_test::TearDown();
  }

  // Sends OM_NEW_INSTANCE to the root with family, class and an empty result item. The result is
  // copied out whatever the status, so after a failure the caller can check that no address was
  // handed back.
  status_t create(const char* family, const char* name, void** out) {
    argument_item items[] = {
        make_text_item(KEY_FAMILY, family, static_cast<std::uint16_t>(std::strlen(family))),
        make_text_item(KEY_CLASS, name, static_cast<std::uint16_t>(std::strlen(name))),
        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    status_t st = qis::wobmth(root_, nullptr, OM_NEW_INSTANCE, 3, items);
    *out = items[2].address;
    return st;
  }
  // Takes the delete cell of the object's own class, so destruction starts at the most derived
  // level and chain_delete passes it upwards. The object must not be null, as its header is read
  // at once.
  static status_t destroy(void* object) {
    auto* cls = static_cast<object_header*>(object)->cls;
    return call_cell(cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  }

  object_header* root_ = nullptr;
};

// Tries three ways to a method: an id bound in the object's class, an id bound two levels up, and
// an explicit start class.
TEST_F(object_model_test, three_level_chain_dispatches_by_id_along_the_parents) {
  void* c = nullptr;
  ASSERT_EQ(create("test", "c", &c), ST_OK);
  class_record* cls = static_cast<object_header*>(c)->cls;
  class_record* b = cls->parent;
  ASSERT_NE(b, nullptr);
  // The address is worked out from the object's start and TEST.C's offset instead of through
  // module_block, so it can be compared with what the methods report.
  const chain_block* shared =
      reinterpret_cast<chain_block*>(static_cast<char*>(c) + cls->module_block_offset);
  EXPECT_EQ(shared->a_field + shared->b_field + shared->c_field, 3);  // every constructor built its part

  argument_item out{};
  // The most derived binding answers.
  EXPECT_EQ(qis::wobmth(c, nullptr, 500, 1, &out), ST_OK);
  // A grandparent method runs with its own binding context and the same block.
  EXPECT_EQ(qis::wobmth(c, nullptr, 501, 1, &out), ST_OK);
  // TEST.A's 501 wrote this address last, using TEST.A's context. Equality with the address
  // computed from TEST.C's offset shows that both levels see one block.
  EXPECT_EQ(out.address, shared);
  // An explicit start class never looks at the object's own class.
  EXPECT_EQ(qis::wobmth(c, b, 500, 1, &out), ST_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"TEST.C:500", "TEST.A:501", "TEST.B:500"}));
  // No table in the chain binds 999, so the search ends without a function, and the null item list
  // is never used.
  EXPECT_EQ(qis::wobmth(c, nullptr, 999, 0, nullptr), ST_NO_SUCH_METHOD);

  calls.clear();
  EXPECT_EQ(destroy(c), ST_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"TEST.C:delete", "TEST.B:delete", "TEST.A:delete"}));
  EXPECT_EQ(platform::live_objects(host()), 1u);  // the root
}

TEST_F(object_model_test, refused_binding_fails_the_class_definition) {
  void* o = nullptr;
  // The host refuses the 777 binding while the class is being defined, so the request fails before
  // there is a class to make an object of.
  EXPECT_EQ(create("test", "bad", &o), ST_NOT_FOUND);
  EXPECT_EQ(o, nullptr);
}

TEST_F(object_model_test, dependents_receive_notifications_for_their_event) {
  void *subject = nullptr, *d1 = nullptr, *d2 = nullptr;
  ASSERT_EQ(create("test", "a", &subject), ST_OK);
  ASSERT_EQ(create("test", "b", &d1), ST_OK);
  ASSERT_EQ(create("test", "c", &d2), ST_OK);
  argument_item add1[] = {make_address_item(0, ITEM_OBJECT, d1)};  // every event
  // The event item narrows the dependent to event 42; d1, added without one, is told of every
  // event.
  argument_item add2[] = {make_address_item(0, ITEM_OBJECT, d2), make_int_item(KEY_EVENT, 42)};
  ASSERT_EQ(qis::wobmth(subject, nullptr, OM_ADD_DEPENDENT, 1, add1), ST_OK);
  ASSERT_EQ(qis::wobmth(subject, nullptr, OM_ADD_DEPENDENT, 2, add2), ST_OK);
  // Item 0 carries the id of the method to send to the dependents and the second item the event.
  // With event 7 the 42 of d2 does not match, so d1 alone gets 500.
  argument_item notify[] = {make_int_item(0, 500), make_int_item(KEY_EVENT, 7)};
  EXPECT_EQ(qis::wobmth(subject, nullptr, OM_NOTIFY_DEPENDENTS, 2, notify), ST_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"TEST.B:500"}));
  calls.clear();
  notify[1] = make_int_item(KEY_EVENT, 42);
  EXPECT_EQ(qis::wobmth(subject, nullptr, OM_NOTIFY_DEPENDENTS, 2, notify), ST_OK);
  // Both now match, and they are called in the order in which they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"TEST.B:500", "TEST.C:500"}));
  EXPECT_EQ(qis::wobmth(subject, nullptr, OM_REMOVE_DEPENDENT, 1, add1), ST_OK);
  // The first removal took d1's entry out, so a repeated removal reports that there is none
  // instead of succeeding quietly.
  EXPECT_EQ(qis::wobmth(subject, nullptr, OM_REMOVE_DEPENDENT, 1, add1), ST_NOT_FOUND);
  for (void* o : {d2, d1, subject}) EXPECT_EQ(destroy(o), ST_OK);  // the subject frees its dependents list
}

TEST_F(object_model_test, a_creation_pool_holds_new_objects_and_a_deleted_pool_takes_its_objects) {
  host_pool* made = platform::create_pool(host(), nullptr, "creation", false);
  host_pool* other = platform::create_pool(host(), nullptr, "other", false);
  // Makes the pool current for new objects until another call replaces it; the call with a null
  // pool further down goes back to the default pool.
  ASSERT_EQ(host::xobpkpl(nullptr, made), ST_OK);
  void *a = nullptr, *named = nullptr, *plain = nullptr;
  ASSERT_EQ(create("test", "a", &a), ST_OK);
  EXPECT_EQ(object_pool(a), made);
  // A KEY_POOL item names the pool itself.
  argument_item items[] = {make_text_item(KEY_FAMILY, "test", 4), make_text_item(KEY_CLASS, "b", 1),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, other)};
  // The pool made is still current here, so finding the object in other shows that a KEY_POOL item
  // takes precedence over the current pool.
  ASSERT_EQ(qis::wobmth(root_, nullptr, OM_NEW_INSTANCE, 4, items), ST_OK);
  named = items[2].address;
  EXPECT_EQ(object_pool(named), other);
  ASSERT_EQ(host::xobpkpl(nullptr, nullptr), ST_OK);
  ASSERT_EQ(create("test", "c", &plain), ST_OK);
  EXPECT_EQ(object_pool(plain), host().gcb().default_pool);

  // xobdepd empties the list: a notification reaches nobody.
  argument_item add[] = {make_address_item(0, ITEM_OBJECT, plain)};
  ASSERT_EQ(qis::wobmth(a, nullptr, OM_ADD_DEPENDENT, 1, add), ST_OK);
  EXPECT_EQ(host::xobdepd(a, 0), ST_OK);
  // This notification carries no event, and method 500 would log itself if any dependent were left
  // on the list.
  argument_item notify[] = {make_int_item(0, 500)};
  EXPECT_EQ(qis::wobmth(a, nullptr, OM_NOTIFY_DEPENDENTS, 1, notify), ST_OK);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(host::xobdepd(nullptr, 0), ST_BAD_ITEM);

  // Objects deleted with their pool, without their destructors, are gone.
  const std::size_t live = platform::live_objects(host());
  // Object a lies in made and named lies in other, so the two deletions lower the live count by 2.
  // Neither pointer may be used afterwards, which is why the clean-up loop at the end lists just
  // after and plain.
  ASSERT_EQ(platform::delete_pool(host(), made), ST_OK);
  ASSERT_EQ(platform::delete_pool(host(), other), ST_OK);
  EXPECT_EQ(platform::live_objects(host()), live - 2);
  // A pool deleted while current is current no more.
  host_pool* dropped = platform::create_pool(host(), nullptr, "dropped", false);
  ASSERT_EQ(host::xobpkpl(nullptr, dropped), ST_OK);
  ASSERT_EQ(platform::delete_pool(host(), dropped), ST_OK);
  void* after = nullptr;
  ASSERT_EQ(create("test", "a", &after), ST_OK);
  // With dropped deleted, creation falls back to the default pool instead of holding on to the
  // deleted one.
  EXPECT_EQ(object_pool(after), host().gcb().default_pool);
  for (void* o : {after, plain}) EXPECT_EQ(destroy(o), ST_OK);
}

TEST_F(object_model_test, qis_base_without_a_session_block_deletes_the_half_built_object) {
  // An empty slot makes the QIS.QIS constructor fail with ST_NO_SESSION; the object begun by then
  // must be deleted and its address cleared, leaving the root as the one live object.
  qis::set_session_slot(nullptr);
  argument_item items[] = {make_text_item(KEY_FAMILY, "qis", 3), make_text_item(KEY_CLASS, "qis", 3),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  EXPECT_EQ(qis::wobmth(root_, nullptr, OM_NEW_INSTANCE, 3, items), ST_NO_SESSION);
  EXPECT_EQ(items[2].address, nullptr);
  EXPECT_EQ(platform::live_objects(host()), 1u);

  // Calling the constructor directly: item 0 stays a result item of type 12.
  class_record* cls = platform::find_class(host(), "qis", "qis");
  ASSERT_NE(cls, nullptr);
  argument_item direct[1] = {};
  // OM_NEW is a class method, so the class record is passed where an instance method would get its
  // object.
  EXPECT_EQ(call_cell(cls->cells[CELL_NEW], cls, OM_NEW, 1, direct), ST_NO_SESSION);
  EXPECT_EQ(direct[0].type, ITEM_OBJECT);
  EXPECT_EQ(direct[0].key, 0);

  // The object's block keeps this address, so the object is destroyed and the slot cleared before
  // the local variable goes out of scope.
  qis::session_control_block session{};
  qis::set_session_slot(&session);
  void* o = nullptr;
  ASSERT_EQ(create("qis", "qis", &o), ST_OK);
  auto* block = reinterpret_cast<qis::qis_block*>(static_cast<char*>(o) + cls->module_block_offset);
  EXPECT_EQ(block->session, &session);
  EXPECT_EQ(block->session_flags, &session.session_flags);
  EXPECT_EQ(block->session_again, &session);
  EXPECT_EQ(destroy(o), ST_OK);
  qis::set_session_slot(nullptr);
}

TEST_F(object_model_test, qis_declaration_record_carries_the_class_values) {
  class_request r{};
  class_definition_record rec{};
  qis::class_definition d{};
  d.declaration = qis::find_declaration("QIS", "QIS");
  // One row, to agree with the class method count of 1 that the QIS.QIS declaration carries.
  const method_declaration_row one[] = {{.method_id = OM_NEW}};
  d.methods = one;
  d.module_block_size = sizeof(qis::qis_block);
  ASSERT_EQ(qis::fill_definition_record(&r, d, &rec), ST_OK);
  EXPECT_EQ(rec.request, &r);
  EXPECT_STREQ(rec.parent_names[0], "BASE.OBJECT");
  // The library name is padded with blanks to eight characters: six letters and two blanks.
  EXPECT_STREQ(rec.library_names[0], "KIVQIS  ");
  EXPECT_EQ(std::string(rec.family_name) + "." + rec.class_name, "QIS.QIS");
  EXPECT_EQ(rec.class_method_count, 1);
  EXPECT_EQ(rec.class_method_count_again, 1);
  EXPECT_EQ(rec.instance_method_count, 0);
  EXPECT_EQ(rec.class_flags, 3u);
  EXPECT_EQ(rec.word24, 701);
  EXPECT_EQ(rec.row_size, 64);
  EXPECT_EQ(rec.methods[0].word1, -1);
  EXPECT_EQ(rec.methods[0].word3, -1);
  // Rows that disagree with the declaration values are refused.
  d.methods = {};
  // With no rows left, the count of 1 in the declaration can no longer be met.
  EXPECT_EQ(qis::fill_definition_record(&r, d, &rec), ST_BAD_ITEM);
}

// The lengths decide how much of each text counts: "QiSxyz" with length 3 is the family "QiS",
// whatever follows it.
struct request_case {
  const char* family;
  std::int32_t family_length;
  const char* name;
  std::int32_t name_length;
  std::int32_t operation;
  bool answered;
};

TEST_F(object_model_test, class_requests_match_length_first_then_without_case) {
  const request_case cases[] = {
      {"qis", 3, "qis", 3, 1, true},
      {"QiSxyz", 3, "QIS!!", 3, 7, true},    // any case; texts not NUL-terminated
      {"qis ", 4, "qis", 3, 1, false},       // a trailing blank matches nothing
      {"qis", 3, "Exp_Op", 6, 1, true},      // any case
      {"qis", 3, "statement", 9, 1, false},  // not listed
      {"template", 8, "qis", 3, 1, false},   // a known class in another family
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family, c.family_length) + "/" + std::string(c.name, c.name_length));
    class_request r{};
    r.object_root = root_;
    // Once declared, the host hands the class in the request: only bindings are made.
    r.class_handle = platform::find_class(host(), std::string(c.family, c.family_length),
                                          std::string(c.name, c.name_length));
    r.family_name = c.family;
    r.family_length = c.family_length;
    r.class_name = c.name;
    r.class_length = c.name_length;
    class_request* holder = &r;
    // Emptied for each case, since the refusal check compares the whole list and would trip over
    // texts left by an earlier case.
    host().area<platform::message_state>().substitutions.clear();
    status_t st = kivqis(c.operation, &holder);
    if (c.answered) {
      EXPECT_EQ(st, ST_OK);
      EXPECT_NE(r.class_handle, nullptr);
      EXPECT_EQ(r.word12, 1u);
    } else {
      EXPECT_EQ(st, ST_NOT_IN_MODULE);
      // A refusal leaves two texts for the message: the class name as the caller spelt it, cut to
      // its length, and the module's name.
      EXPECT_EQ(host().area<platform::message_state>().substitutions,
                (std::vector<std::string>{std::string(c.name, c.name_length), "KIVQIS"}));
    }
  }
}

}  // namespace
