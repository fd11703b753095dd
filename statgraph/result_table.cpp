// The result table of an operator pass: its columns (the pass's generated
// columns, then a copy of every source column), its binding (generated
// columns read the run's record buffer, copies read the values the record
// source places for the source's own columns, so no copied value moves),
// its publication into the internal document, the row loop that writes the
// generated values row by row, and the run's clean-up.
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/ids.h"
#include "host/internal_document.h"
#include "host/items.h"
#include "host/status.h"
#include "host/stub.h"
#include "output/document_paths.h"
#include "output/output_object.h"
#include "runtime/methods.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/fit.h"
#include "statgraph/numeric/histogram.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

// One operator pass runs through these functions in order, sharing the exp_op_instance and a
// pass_state. build_table declares the copied columns and gives each column an address,
// open_publication creates the document item, the publication and the transfer, and row_loop fills
// the record buffer and puts one record per row. close_publication then ends these objects in a
// fixed order and obtains the final result item. clean_up frees the operators and buffers after
// success or failure. Handles in pass_state are nulled as soon as they are ended, and clean_up
// relies on that to avoid ending anything twice.
argument_item reference(std::uint16_t key, void* a) { return reference_item(key, a); }

status_t get_attributes(void* object, std::int32_t count, argument_item* items) {
  return get_object_attributes(object, count, items);
}

// The address may be any byte offset inside the record buffer, so the eight bytes are copied
// rather than stored through a double pointer. A column without a descriptor or an address is
// skipped silently.
void write_double(const data_column* c, double v) {
  if (c != nullptr && c->source != nullptr) std::memcpy(c->source, &v, 8);
}

// After a WHERE: the source may hold fewer records now. The table then
// ends with the last record kept (or the longest operator), so that no
// record is read past the source's end. A WHERE that failed keeps no
// record: an unfiltered table would pass for a filtered one.
void subset_source(exp_op_instance* r, bool failed) {
  argument_item rows = double_item(KEY_RESULT_ROWS, 0);
  if (!failed && st_failed(wobmth(r->source, nullptr, OM_GET_ATTRIBUTES, 1, &rows))) failed = true;
  // The answer may come back as a double or as an integer, so the item's type decides which member
  // is read. After a failure the count is 0 and the source is not asked.
  const auto kept = failed ? 0 : static_cast<std::int64_t>(rows.type == ITEM_DOUBLE ? rows.real : rows.value);
  // The subset can only shrink the table: a negative count, or one not below the present
  // source_records, leaves every limit as it was.
  if (kept < 0 || kept >= r->source_records) return;
  r->source_records = kept;
  r->max_rows = kept;
  // Other operators may still need more rows than the source has left. With 40 records kept and a
  // longest operator of 60 rows, max_rows becomes 60, and with no operator above 40 it stays 40.
  for (const exp_op_result* b = r->results; b != nullptr; b = b->next) r->max_rows = std::max(r->max_rows, b->rows);
  // Copies whose column counts its values count the rows kept now, so
  // that the levels below read no more.
  text_handle nobs = qisstxt(r->string_manager, "___NOBS___", 10);
  // Column numbers start at 1 and the generated columns come first, so this range covers just the
  // copies of source columns.
  for (std::int32_t n = r->next_generated; n <= r->result_column_count; ++n) {
    argument_item info[2] = {make_int_item(KEY_COLUMN_NUMBER, n), reference_item(KEY_COLUMN_DESCRIPTOR, nullptr)};
    if (st_failed(wobmth(r->result_data, nullptr, OM_COL_INFO, 2, info)) || info[1].address == nullptr) continue;
    const auto* c = static_cast<const data_column*>(info[1].address);
    argument_item v{};
    // Only a copy that already carries the count as a double is updated; a column without that
    // property does not gain one.
    if (c->properties == nullptr || st_failed(qisscvl(&v, c->properties, nobs, 1)) || v.type != ITEM_DOUBLE) continue;
    argument_item set[3] = {make_int_item(KEY_COLUMN_NUMBER, n), handle_item(KEY_SCALAR, nobs),
                            double_item(KEY_VALUE, static_cast<double>(kept))};
    wobmth(r->result_data, nullptr, OM_SET_COL, 3, set);
  }
}

}  // namespace

// A NUL-terminated text column gets its NUL after the blanks.
void reset_value(const data_column* c) {
  // What counts as an empty value depends on the type: blanks for text, the standard missing value
  // for doubles, zero bytes for the two- and four-byte types. Other types keep their old contents.
  auto* at = static_cast<std::uint8_t*>(c->source);
  if (at == nullptr) return;
  switch (c->type) {
    case 1:
    case 6:
    case 20:
      if (c->length > 0) std::memset(at, ' ', static_cast<std::size_t>(c->length));
      // The NUL lands at index length, one byte past the blanks, so such a column needs length + 1
      // bytes at its address. With length 0 only the NUL is written.
      if (c->nul_terminated != 0) at[std::max(c->length, 0)] = 0;
      break;
    case 5: {
      const double missing = v_global_gcb_anchor->standard_missing;
      // At least one double is written even if the length is below 8. Length 16 gives two, at
      // offsets 0 and 8; length 20 also gives two, because a third would end at byte 24.
      for (std::int32_t i = 0; i + 8 <= std::max(c->length, 8); i += 8) std::memcpy(at + i, &missing, 8);
      break;
    }
    case 2: std::memset(at, 0, 2); break;
    case 3:
    case 4: std::memset(at, 0, 4); break;
    default: break;
  }
}

// The generated columns must already be declared in result_data: this function adds only the
// copies and takes every column numbered below next_generated to be a generated one.
status_t build_table(exp_op_instance* r, pass_state&, bool main_pass) {
  if (main_pass) {
    // Only the main pass attaches the source and rewinds current_record; any other pass continues
    // with the position it finds.
    argument_item attach[3] = {object_item(0, r->input), object_item(0, r->string_manager),
                               make_address_item(0, ITEM_ADDRESS, r->owner_data)};
    if (status_t st = wobmth(r->source, nullptr, OM_ATTACH, 3, attach); st_failed(st)) return st;
    r->current_record = 0;
  }
  argument_item columns = make_address_item(KEY_COLUMNS, ITEM_REFERENCE, nullptr);
  if (status_t st = get_attributes(r->input, 1, &columns); st_failed(st)) return st;
  std::vector<data_column*> inputs;
  // The list keeps the source's column order. The binding loop below pairs copies with source
  // columns purely by position, so both loops must see the same sequence.
  for (auto* c = static_cast<data_column*>(columns.address); c != nullptr; c = c->next) inputs.push_back(c);
  for (data_column* c : inputs) {
    // A column of type 20 is declared as type 6 in the result; reset_value treats the two alike.
    std::vector<argument_item> col = {handle_item(KEY_NAME, c->name), handle_item(KEY_LABEL, c->label),
                                      make_int_item(KEY_TYPE, c->type == 20 ? 6 : c->type),
                                      handle_item(KEY_FORMAT, c->format), make_int_item(KEY_LENGTH, c->length),
                                      make_int_item(KEY_COLUMN_FLAG, c->best_kind)};
    // Width and decimals are passed on only when they are not negative, so a negative value leaves
    // the attribute out of the new column.
    if (c->width >= 0) col.push_back(make_int_item(KEY_WIDTH, c->width));
    if (c->decimals >= 0) col.push_back(make_int_item(KEY_DECIMALS, c->decimals));
    if (c->properties != nullptr) col.push_back(object_item(KEY_COLUMN_PROPERTIES, c->properties));
    status_t st = wobmth(r->result_data, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data());
    if (st_failed(st)) return st;
  }
  // This has to follow the last new column and precede the query below, which reads the record
  // length and the descriptors with their row offsets.
  if (status_t st = wobmth(r->result_data, nullptr, OM_INIT, 0, nullptr); st_failed(st)) return st;
  argument_item layout[2] = {make_int_item(KEY_335, 0), make_address_item(KEY_COLUMNS, ITEM_REFERENCE, nullptr)};
  if (status_t st = get_attributes(r->result_data, 2, layout); st_failed(st)) return st;
  // The minimum of 1 keeps the allocation valid when no column needs room in the record. clean_up
  // releases the buffer with this same length, so it must not change in between.
  r->record_length = std::max(layout[0].value, 1);
  r->result_columns = static_cast<data_column*>(layout[1].address);
  r->record = static_cast<std::uint8_t*>(
      r->pool->allocate(r->pool, static_cast<std::uint32_t>(r->record_length), POOL_ZERO_FILL));
  if (r->record == nullptr) return ST_NO_MEMORY;
  std::int32_t number = 1;
  std::size_t copy = 0;
  // With next_generated at 3, columns 1 and 2 get addresses inside the record buffer, while
  // columns 3 and 4 get the addresses of the first and second source columns. The loop stops early
  // if the source columns run out.
  for (data_column* c = r->result_columns; c != nullptr; c = c->next, ++number) {
    void* at = nullptr;
    if (number < r->next_generated) {
      at = r->record + c->row_offset;
    } else {
      if (copy >= inputs.size()) break;
      at = inputs[copy++]->source;
    }
    argument_item set[2] = {make_int_item(KEY_COLUMN_NUMBER, number), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, at)};
    if (status_t st = wobmth(r->result_data, nullptr, OM_SET_COL, 2, set); st_failed(st)) return st;
    // Set only after a successful binding, so the later loops over the copies never reach a column
    // that has no address set here.
    r->result_column_count = number;
  }
  return ST_OK;
}

status_t open_publication(exp_op_instance* r, pass_state& p) {
  argument_item parent = reference(KEY_2399, nullptr);
  if (status_t st = get_attributes(p.anchor, 1, &parent); st_failed(st)) return st;
  argument_item name = handle_item(KEY_NAME, nullptr);
  if (status_t st = get_attributes(r->input, 1, &name); st_failed(st)) return st;
  const char* text = nullptr;
  std::int32_t length = 0;
  if (name.address != nullptr) qisgstr(r->string_manager, static_cast<text_handle>(name.address), &text, &length);
  // The first item works in both directions: it carries the parent in, and the new table item is
  // read from it after the call.
  argument_item item[2] = {reference(0, parent.address), make_text_item(0, text, static_cast<std::uint16_t>(length))};
  if (status_t st = wobmth(p.document, nullptr, OM_IDOC_2518, 2, item); st_failed(st)) return st;
  p.table_item = static_cast<document_item*>(item[0].address);
  // Cleared so that a missing source label gives an empty text instead of repeating the input's
  // name.
  text = nullptr;
  length = 0;
  if (p.source_label != nullptr) qisgstr(r->string_manager, p.source_label, &text, &length);
  argument_item describe[6] = {reference(0, p.table_item), make_int_item(0, 2), make_int_item(0, 4097),
                               object_item(0, nullptr), make_boolean_item(KEY_2417, false),
                               make_text_item(KEY_LABEL, text, static_cast<std::uint16_t>(length))};
  if (status_t st = wobmth(p.document, nullptr, OM_IDOC_780, 6, describe); st_failed(st)) return st;
  // The publication's scalars: a collection of the run's pool whose
  // parent scope is the source output's, owned by the publication.
  void* scalars = nullptr;
  // Without scalars on the source output no collection is made, and the publication below receives
  // a null object in its place.
  if (p.output_scalars != nullptr) {
    if (status_t st = new_instance(p.root, "Collection", "AssociativeArray",
                                   {make_address_item(KEY_POOL, ITEM_ADDRESS, r->pool), make_int_item(KEY_COLL_162, 0)},
                                   &scalars);
        st_failed(st))
      return st;
    argument_item link = object_item(0, scalars);
    // Until the publication is created nothing else holds the collection, so a failed link has to
    // delete it here.
    if (status_t st = wobmth(p.output_scalars, nullptr, OM_LINK_COLLECTION, 1, &link); st_failed(st)) {
      wobmth(scalars, nullptr, OM_DELETE, 0, nullptr);
      return st;
    }
  }
  text_handle table_template = qisstxt(r->string_manager, "Base.Document.Table", 19);
  argument_item args[5] = {object_item(0, nullptr), object_item(KEY_DATA_OBJECT, r->result_data),
                           handle_item(KEY_NAME, p.source_name), handle_item(KEY_LABEL, p.source_label),
                           handle_item(KEY_TEMPLATE, table_template)};
  // The five arguments travel as one nested list, by address and count. The count must match the
  // array, and the array must stay alive until the call returns.
  argument_item nested{};
  nested.key = KEY_ARGS;
  nested.type = ITEM_ITEM_LIST;
  nested.counted.length = 5;
  nested.counted.address = args;
  if (status_t st = new_instance(p.root, "qis", "output",
                                 {make_address_item(KEY_POOL, ITEM_ADDRESS, r->pool),
                                  object_item(KEY_STRING_MANAGER, r->string_manager), object_item(KEY_SCALAR, scalars),
                                  object_item(KEY_OUTPUT_OWNER, p.output_owner), nested},
                                 &p.publication);
      st_failed(st))
    return st;
  // The descriptor lives in the pass state rather than on the stack because its address is used
  // again when close_publication ends the output.
  output_descriptor* d = &p.descriptor;
  *d = output_descriptor{};
  argument_item add = reference(0, d);
  if (status_t st = wobmth(p.publication, nullptr, OM_ADD_OUTPUT, 1, &add); st_failed(st)) return st;
  // The sink receives the address of the item's store field, not its present value, and is set up
  // before the transfer that names it as reader.
  argument_item setup[4] = {object_item(0, r->result_data), object_item(0, r->string_manager),
                            make_address_item(0, ITEM_ADDRESS, &p.table_item->store), object_item(0, p.document)};
  if (status_t st = wobmth(r->sink, nullptr, OM_HELPER_SETUP, 4, setup); st_failed(st)) return st;
  argument_item join[2] = {reference(0, p.table_item), reference(0, d)};
  if (status_t st = wobmth(p.document, nullptr, OM_IDOC_2427, 2, join); st_failed(st)) return st;
  // The first item brings back the transfer handle. Once it is kept in the pass state, clean_up
  // knows that a transfer must be ended if the run fails.
  argument_item transfer[3] = {make_address_item(KEY_TRANSFER, ITEM_ADDRESS, nullptr), object_item(KEY_READER, r->sink),
                               make_int_item(KEY_READER_METHOD, OM_HELPER_ROWS)};
  if (status_t st = wobmth(r->result_data, nullptr, OM_INIT_TRANSFER, 3, transfer); st_failed(st)) return st;
  p.transfer = transfer[0].address;
  return ST_OK;
}

status_t row_loop(exp_op_instance* r, pass_state& p) {
  // Nothing in this body advances current_record directly; it moves through the calls made here,
  // so row holds the number for the whole turn. The limit is read afresh each time because a
  // subset can lower it.
  while (r->current_record < r->max_rows) {
    const std::int64_t row = r->current_record;
    for (exp_op_result* b = r->results; b != nullptr; b = b->next) {
      // An operator with 5 rows writes on rows 0 to 4, is blanked on row 5 and is skipped from row
      // 6 on. The buffer is not cleared between rows, so the blanks stay in place.
      if (b->rows < row) continue;
      for (std::int32_t j = 0; j < b->generated_count; ++j) {
        generated_column_entry& e = b->generated[j];
        // Each column is blanked on this turn, and the operator's end routine waits for the last
        // column so that it runs once. An operator as long as the table does not get here;
        // clean_up ends it instead.
        if (row == b->rows) {
          if (e.descriptor != nullptr) reset_value(e.descriptor);
          if (b->code == OPERATOR_BIN && j == b->generated_count - 1) end_bin(r, b);
          if (b->code == OPERATOR_BOX && j == b->generated_count - 1) end_box(r, b);
          if (is_series_code(b->code) && j == b->generated_count - 1) end_series(r, b);
          if (b->code == OPERATOR_WHERE && j == b->generated_count - 1) {
            // The subset is applied in the middle of a row, so max_rows may already be at or below
            // row when the operators are done. The check after this loop covers that.
            subset_source(r, st_failed(where(p.object, p.context, p.source_item, p.document, nullptr)));
          }
          if (is_fit_code(b->code) && j == b->generated_count - 1) end_fit(r, b);
          continue;
        }
        switch (b->code) {
          // Numbering starts at 1 here, while the lags below start at 0: the first row writes 1
          // and 0 respectively.
          case OPERATOR_NUMERATE: write_double(e.descriptor, static_cast<double>(row + 1)); break;
          case OPERATOR_LAGS: write_double(e.descriptor, static_cast<double>(row)); break;
          case OPERATOR_CLAGS:
            if (e.values != nullptr) {
              // The value is a single running counter, not an array. A counter that starts at -3
              // writes -3, -2, -1 and so on, continuing from wherever it stands.
              auto* counter = static_cast<std::int32_t*>(e.values);
              write_double(e.descriptor, static_cast<double>((*counter)++));
            }
            break;
          case OPERATOR_DROPMISSING:
            if (e.values != nullptr) write_double(e.descriptor, static_cast<double*>(e.values)[row]);
            break;
          case OPERATOR_BOX:
            if (e.descriptor == nullptr || e.values == nullptr || e.descriptor->source == nullptr) break;
            // The second column holds integer codes that are turned into their written form. The
            // others are doubles picked by row, or text in fixed slots: with length 8, row 3
            // copies the 8 bytes at offset 24.
            if (j == 1) {
              write_box_statistic(e.descriptor, static_cast<const std::int32_t*>(e.values)[row]);
            } else if (e.descriptor->type == 5) {
              write_double(e.descriptor, static_cast<const double*>(e.values)[row]);
            } else if (e.descriptor->length > 0) {
              const auto length = static_cast<std::size_t>(e.descriptor->length);
              std::memcpy(e.descriptor->source, static_cast<const char*>(e.values) + row * static_cast<std::int64_t>(length),
                          length);
            }
            break;
          case OPERATOR_BIN:
            // The first column keeps one running position instead of an array: from 0 with width
            // 2.5 it writes 0, 2.5, 5. This depends on visiting each row once and in order, with
            // the engine still alive.
            if (e.values != nullptr && j == 0) {
              auto* x = static_cast<double*>(e.values);
              write_double(e.descriptor, *x);
              *x += static_cast<const statgraph::bin_block*>(b->engine)->width;
            } else if (e.values != nullptr) {
              write_double(e.descriptor, static_cast<double*>(e.values)[row]);
            }
            break;
          case OPERATOR_SCALE:
            if (e.values != nullptr) write_double(e.descriptor, static_cast<double*>(e.values)[row]);
            break;
          // This case range is a compiler extension and covers every code between its two ends, so
          // the fit operators must stay contiguous. Both columns read the same array of points,
          // the first taking x and any other y.
          case OPERATOR_BETA ... OPERATOR_WEIBULL2:
            if (e.values != nullptr) {
              const auto& point = static_cast<const statgraph::fit_curve_point*>(e.values)[row];
              write_double(e.descriptor, j == 0 ? point.x : point.y);
            }
            break;
          default:
            // Series codes are recognized by a test rather than by case labels. Any other code
            // that arrives here writes nothing.
            if (is_series_code(b->code) && e.values != nullptr)
              write_double(e.descriptor, static_cast<double*>(e.values)[row]);
            break;
        }
      }
    }
    // A subset may have left no row at all.
    if (row >= r->max_rows) break;
    // The copies read the source's own values, which would otherwise go on showing the last
    // record. With 3 source records and 5 rows, row 3 blanks them and row 4 finds them still
    // blank.
    if (row == r->source_records) {
      for (std::int32_t n = r->next_generated; n <= r->result_column_count; ++n) {
        argument_item info[2] = {make_int_item(KEY_COLUMN_NUMBER, n), reference(KEY_COLUMN_DESCRIPTOR, nullptr)};
        if (status_t st = wobmth(r->result_data, nullptr, OM_COL_INFO, 2, info); st_failed(st)) return st;
        reset_value(static_cast<const data_column*>(info[1].address));
      }
    }
    argument_item put = make_address_item(0, ITEM_ADDRESS, r->record);
    if (status_t st = wobmth(p.object, nullptr, OM_PUT_RECORDS, 1, &put); st_failed(st)) return st;
  }
  return ST_OK;
}

status_t close_publication(exp_op_instance* r, pass_state& p, bool main_pass) {
  char* path = nullptr;
  std::int32_t path_length = 0;
  // The path is taken first because the steps below release the table item, while the path is
  // still needed to open the finished table.
  if (status_t st = docforp(r->pool, static_cast<path_node*>(p.table_item->path), '\\', nullptr, 0, &path, &path_length);
      st_failed(st))
    return st;
  auto release_path = [&] {
    if (path != nullptr) r->pool->release(r->pool, path, static_cast<std::uint32_t>(std::max(path_length, 1)), 0);
    path = nullptr;
  };
  output_descriptor* d = &p.descriptor;
  // The steps sit in a lambda so that each early return still passes through the release of the
  // path.
  auto step = [&]() -> status_t {
    // The table object must outlast this call: the transfer is ended through it next, and clean_up
    // deletes it later.
    argument_item keep = make_int_item(KEY_DELETE, 0);
    if (status_t st = wobmth(r->result_data, nullptr, OM_TERM, 1, &keep); st_failed(st)) return st;
    argument_item transfer = make_address_item(0, ITEM_ADDRESS, p.transfer);
    if (status_t st = wobmth(r->result_data, nullptr, OM_TERM_TRANSFER, 1, &transfer); st_failed(st)) return st;
    // Each handle is cleared right after it has been ended. If a later step fails, clean_up then
    // skips it instead of ending it a second time.
    p.transfer = nullptr;
    if (status_t st = wobmth(r->sink, nullptr, OM_HELPER_FINISH, 0, nullptr); st_failed(st)) return st;
    argument_item end = reference(0, d);
    if (status_t st = wobmth(p.publication, nullptr, OM_END_OUTPUT, 1, &end); st_failed(st)) return st;
    status_t detached = wobmth(r->sink, nullptr, OM_DETACH, 0, nullptr);
    // The main pass carries on after a failed detach; any other pass reports it. The source's
    // detach below follows the same rule.
    if (!main_pass && st_failed(detached)) return detached;
    argument_item pool = make_address_item(KEY_1863, ITEM_ADDRESS, r->pool);
    wobmth(p.publication, nullptr, OM_DELETE, 1, &pool);
    p.publication = nullptr;
    argument_item finish[2] = {reference(0, p.table_item), make_boolean_item(KEY_2425, true)};
    if (status_t st = wobmth(p.document, nullptr, OM_IDOC_2424, 2, finish); st_failed(st)) return st;
    // The count of 1 passes only the item from the same array; the boolean goes to the previous
    // call alone.
    if (status_t st = wobmth(p.document, nullptr, OM_IDOC_2517, 1, finish); st_failed(st)) return st;
    detached = wobmth(r->source, nullptr, OM_DETACH, 0, nullptr);
    if (!main_pass && st_failed(detached)) return detached;
    if (status_t st = wobmth(p.source_output, nullptr, OM_DELETE, 1, &pool); st_failed(st)) return st;
    p.source_output = nullptr;
    argument_item release = reference(0, p.source_item);
    if (status_t st = wobmth(p.document, nullptr, OM_IDOC_2424, 1, &release); st_failed(st)) return st;
    p.source_item = nullptr;
    // The first two items are filled by the call, with the result item and its output; the other
    // three are inputs.
    argument_item table[5] = {reference(0, nullptr), object_item(0, nullptr),
                              make_text_item(KEY_DOC_NAME, path, static_cast<std::uint16_t>(path_length)),
                              make_address_item(KEY_2561, ITEM_ADDRESS, r->pool),
                              object_item(KEY_STRING_MANAGER, r->string_manager)};
    if (status_t st = wobmth(p.document, nullptr, OM_IDOC_NEW_TABLE, 5, table); st_failed(st)) return st;
    p.result_item = static_cast<document_item*>(table[0].address);
    p.result_output = table[1].address;
    // The table is the item's now: a failure from here on does not release it.
    p.table_item = nullptr;
    return ST_OK;
  };
  status_t st = step();
  release_path();
  return st;
}

void clean_up(exp_op_instance* r, pass_state& p, bool failed, status_t* status) {
  auto keep = [&](status_t st) {
    // The first failure wins: an error from the clean-up is reported only when the run had none
    // before it.
    if (st_failed(st) && !st_failed(*status)) *status = st;
  };
  // These handles need ending only after a failure; on success close_publication has already ended
  // or handed over what they refer to. The operators and buffers further down are released in both
  // cases.
  if (failed) {
    argument_item pool = make_address_item(KEY_1863, ITEM_ADDRESS, r->pool);
    // The transfer is ended before the publication is deleted and while the table object still
    // exists, since it is ended through that table.
    if (p.transfer != nullptr && r->result_data != nullptr) {
      argument_item transfer = make_address_item(0, ITEM_ADDRESS, p.transfer);
      wobmth(r->result_data, nullptr, OM_TERM_TRANSFER, 1, &transfer);
      p.transfer = nullptr;
    }
    if (p.publication != nullptr) {
      if (r->sink != nullptr) keep(wobmth(r->sink, nullptr, OM_DETACH, 0, nullptr));
      wobmth(p.publication, nullptr, OM_DELETE, 1, &pool);
      p.publication = nullptr;
    }
    if (r->source != nullptr) keep(wobmth(r->source, nullptr, OM_DETACH, 0, nullptr));
    if (p.document != nullptr) {
      if (p.table_item != nullptr) {
        argument_item release[2] = {reference(0, p.table_item), make_boolean_item(KEY_2425, true)};
        // An item that has no store yet skips this call and goes straight to the removal below.
        if (p.table_item->store != nullptr) wobmth(p.document, nullptr, OM_IDOC_2424, 2, release);
        wobmth(p.document, nullptr, OM_IDOC_2519, 1, release);
        p.table_item = nullptr;
      }
      if (p.source_item != nullptr) {
        argument_item release = reference(0, p.source_item);
        if (p.source_item->store != nullptr) wobmth(p.document, nullptr, OM_IDOC_2424, 1, &release);
        wobmth(p.document, nullptr, OM_IDOC_2519, 1, &release);
        p.source_item = nullptr;
      }
    }
    // The caller's source output is the run's to end: the call answers 0
    // for it, so nobody else could delete it.
    if (p.source_output != nullptr) {
      wobmth(p.source_output, nullptr, OM_DELETE, 1, &pool);
      p.source_output = nullptr;
    }
  }
  for (exp_op_result* b = r->results; b != nullptr;) {
    // The link is read before the block that holds it is released.
    exp_op_result* next = b->next;
    // The row loop may have ended some of these operators already, so their end routines must
    // tolerate a second call. end_scale does so by clearing the pointer it frees. Scaled values
    // are not ended in the row loop and live until here.
    if (b->code == OPERATOR_BIN) end_bin(r, b);
    if (b->code == OPERATOR_BOX) end_box(r, b);
    end_series(r, b);
    if (b->code == OPERATOR_SCALE) end_scale(r, b);
    if (is_fit_code(b->code)) end_fit(r, b);
    // These values must go before the array that points to them. A counter is one 32-bit integer;
    // the other kind has own doubles, so 10 of them release 80 bytes.
    for (std::int32_t j = 0; j < b->generated_count; ++j) {
      if (b->generated[j].values != nullptr && b->code == OPERATOR_CLAGS)
        r->pool->release(r->pool, b->generated[j].values, sizeof(std::int32_t), 0);
      if (b->generated[j].values != nullptr && b->code == OPERATOR_DROPMISSING)
        r->pool->release(r->pool, b->generated[j].values, static_cast<std::uint32_t>(b->generated[j].own * 8), 0);
    }
    if (b->generated != nullptr)
      r->pool->release(r->pool, b->generated,
                       static_cast<std::uint32_t>(b->generated_count) * sizeof(generated_column_entry), 0);
    r->pool->release(r->pool, b, sizeof(exp_op_result), 0);
    b = next;
  }
  r->results = nullptr;
  // The size must be the one used for the allocation, so the length is reset only after the
  // release.
  if (r->record != nullptr) r->pool->release(r->pool, r->record, static_cast<std::uint32_t>(r->record_length), 0);
  r->record = nullptr;
  r->record_length = 0;
  r->result_columns = nullptr;
  // The table lives on in the document item it was published to.
  if (r->result_data != nullptr) wobmth(r->result_data, nullptr, OM_DELETE, 0, nullptr);
  r->result_data = nullptr;
  // The instance itself is not freed here, so its counts return to zero and no longer describe the
  // released table.
  r->max_rows = 0;
  r->result_column_count = 0;
  r->source_records = 0;
  r->current_record = 0;
}

}  // namespace qis
