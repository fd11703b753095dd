/*
 * The notes option is read once, at construction, and each note call then tests that result before
 * fetching a text; debug variables are looked up afresh on every call.
 */
#include "supio/notes.h"

#include <algorithm>
#include <cstring>

#include "host/kernel_messages.h"
#include "host/record_host_services.h"
#include "host/status.h"
#include "host/supervisor_messages.h"

namespace recs {

qualification_notes::qualification_notes(host::host_open_record* open) : open_(open) {
  char value[8] = {};
  std::int32_t length = 0;
  option_status_ = host::yyrcgef(host::OPTION_NOTES, value, sizeof value, &length);
  if (option_status_ == ST_NOT_FOUND) option_status_ = ST_OK;  // no option: no notes
  wanted_ = length >= 1 && (value[0] == 'I' || value[0] == 'i');
}

void qualification_notes::note(std::int32_t number) const {
  if (!wanted_) return;
  char text[256];
  std::int32_t length = 0;
  // A text that cannot be read or is empty is dropped silently, so callers' results never depend
  // on it.
  if (host::wkread(66, number, text, sizeof text, &length) != ST_OK || length <= 0) return;
  host::ypsllog(open_->log, text, std::min<std::int32_t>(length, sizeof text), 0, nullptr, 0, 0);
}

status_t debug_variable(host::host_open_record* open, const char* name, std::int32_t& value) {
  value = 0;
  std::int32_t v = 0;
  status_t st = host::yhedbvn(open->log, name, static_cast<std::int32_t>(std::strlen(name)), &v);
  if (st_failed(st)) return st;
  // A nonzero status that is no failure means set; callers get ST_OK either way, so unset and 0
  // look alike.
  if (st != 0) value = v;
  return ST_OK;
}

}  // namespace recs
