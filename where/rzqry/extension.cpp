// The rzqry extension entry: loads the extensions rzqry calls, takes the
// national-language service and publishes the version routines, the
// creation routine and the destroy routine. Everything it makes is
// registered in the extension's resource list and released with it.
#include <new>

#include "where/rzqry/instance.h"

namespace {

// The entry passes the count 3 beside this array, so a change in its length must be made in both
// places.
const std::int32_t EXTENSION_LIST[3] = {3, 0, 1};
constexpr std::int32_t ENCODING_BYTES = 27;
constexpr std::int32_t ENCODING_CHARACTERS = 62;

// A non-null answer is already owned by the list. When the list refuses the object, it is released
// here, so null leaves the caller nothing to free.
rz_object* load(rz_kernel* kernel, const char32_t* name, std::int32_t length, rz_journal* journal,
                rz_resource_list* list) {
  rz_object* e = kernel->ops->load_extension(kernel, name, length, journal);
  if (e != nullptr && list->ops->enlist(list, e) != 0) {
    e->release(e);
    return nullptr;
  }
  return e;
}

// Undoes a partly built extension. The converter is not in the list, so it is released by hand,
// and before the list: x lies in the pool that the list frees, and x->converter could not be read
// afterwards. Callers pass a null x while no record exists yet, and must not use x after the call.
RZQRYExtension* fail(rz_journal* journal, const char* message, RZQRYExtension* x, rz_resource_list* list) {
  if (message != nullptr) rzlMessageToJnl(journal, RZ_LEVEL_ERROR, message, 0);
  if (x != nullptr && x->converter != nullptr) x->converter->object.release(&x->converter->object);
  list->object.release(&list->object);
  return nullptr;
}

}  // namespace

RZQRYExtension* rzqry(rz_kernel* kernel, rz_journal* journal) {
  if (kernel == nullptr || kernel->ops == nullptr) return nullptr;
  rz_resource_list* list = kernel->ops->create_resource_list(kernel, EXTENSION_LIST, 3);
  if (list == nullptr) return nullptr;
  list->ops->option(list, 0, 1);
  rz_pool* pool = kernel->ops->create_pool(kernel, "RZQRY extension pool");
  if (pool == nullptr) return fail(journal, nullptr, nullptr, list);
  // Until the list accepts the pool, releasing the list does not free it, hence the separate
  // release on refusal.
  if (list->ops->enlist(list, &pool->object) != 0) {
    pool->object.release(&pool->object);
    return fail(journal, nullptr, nullptr, list);
  }
  void* memory = pool->ops->allocate(pool, sizeof(RZQRYExtension), RZ_POOL_ZERO);
  if (memory == nullptr) return fail(journal, nullptr, nullptr, list);
  // The converter starts out null, which lets fail() and RZQRYRealDestroy tell whether one was
  // made.
  auto* x = new (memory) RZQRYExtension{};
  x->kernel = kernel;
  x->pool = pool;
  x->resources = list;

  // The length counts characters without the terminator: 8 for rzstring, 6 for rzetok.
  x->string_extension = reinterpret_cast<rz_string_extension*>(load(kernel, U"rzstring", 8, journal, list));
  if (x->string_extension == nullptr) return fail(journal, "Unable to load rzstring extension\n", x, list);

  x->nls = kernel->ops->nls(kernel);
  if (x->nls == nullptr) return fail(journal, "RZQRY: Can't load the RZNLS extension!!!", x, list);
  if (x->nls->ops->conversion_needed(x->nls, ENCODING_BYTES, ENCODING_CHARACTERS) != 0) {
    x->converter = x->nls->ops->create_converter(x->nls, ENCODING_CHARACTERS, journal);
    if (x->converter == nullptr) return fail(journal, nullptr, x, list);
  }

  x->parse_extension = reinterpret_cast<rz_parse_extension*>(load(kernel, U"rzeparse", 8, journal, list));
  if (x->parse_extension == nullptr) return fail(journal, "RZQRY: Can't load the RZEPARSE extension!!!", x, list);
  x->token_extension = reinterpret_cast<rz_token_extension*>(load(kernel, U"rzetok", 6, journal, list));
  if (x->token_extension == nullptr) return fail(journal, "RZQRY: Can't load the RZETOK extension!!!", x, list);

  // The locale is optional: if it can't be made or enlisted, the field stays null and the entry
  // still succeeds.
  x->locale = x->nls->ops->create_locale(x->nls, "en_US", 5);
  if (x->locale != nullptr && list->ops->enlist(list, &x->locale->object) != 0) {
    x->locale->object.release(&x->locale->object);
    x->locale = nullptr;
  }

  x->get_required_version = &RZQRYGetReqVersion;
  x->get_version = &RZQRYGetVersion;
  x->real_destroy = &RZQRYRealDestroy;
  x->create = &RZQRYCreate;
  return x;
}

// Answers 3.1.1; a caller may pass null for a part it does not want.
status_t RZQRYGetReqVersion(RZQRYExtension*, std::int32_t* major, std::int32_t* minor, std::int32_t* patch) {
  if (major != nullptr) *major = 3;
  if (minor != nullptr) *minor = 1;
  if (patch != nullptr) *patch = 1;
  return 0;
}

status_t RZQRYGetVersion(RZQRYExtension*, std::int32_t* major, std::int32_t* minor, std::int32_t* patch) {
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 0;
  if (patch != nullptr) *patch = 3;
  return 0;
}

// The record itself lies in the extension pool, which the list releases.
void RZQRYRealDestroy(RZQRYExtension* extension) {
  if (extension == nullptr) return;
  if (extension->converter != nullptr) extension->converter->object.release(&extension->converter->object);
  // The list pointer is copied out first because the release frees the pool and the record with
  // it; extension must not be read after that.
  rz_resource_list* list = extension->resources;
  list->object.release(&list->object);
}
