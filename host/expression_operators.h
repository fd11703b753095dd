// The expression operators of a graph template, as the template's
// expression compiler (outside the output module) builds them and the
// expression-operator object reads them. In memory only: native fields in
// the order the compiler fills them. Texts are text handles of the
// session's string manager (const void* here; the module reads them as its
// text_handle).
//
// exp_op_operator
//   code            operator code 1-87 (SORT 2, NUMERATE 5, LAGS 6, ...)
//   result_name     name of the generated column or scalar
//   level           computation level; a run handles only its own level
//   argument_count  entries of arguments
//   arguments       the operator's arguments
//   label           label of the generated column, 0 for none
//   result          the run's result block for the operator (set by the run)
//
// exp_op_argument
//   name    keyword of a keyword argument ("Max", ...), 0 when positional
//   kind    1 number, 2 dynamic reference (a name looked up among scalars
//           and column properties), 4 reference (a column or scalar name),
//           5 column (a column name); other kinds are keyword texts
//   value   kind 1: a double (missing: its high 16 bits all ones);
//           kinds 2, 4, 5: a text handle in `handle`
//   column  the input column the argument names (set by the run)
//
// The expression list handed to a run is a collection of operators:
// OM_NEW_ITERATOR {object out}, OM_GET_ATTRIBUTES KEY_COUNT, OM_REMOVE
// {KEY_SCALAR by reference: the operator}, which never disturbs an
// iterator; its iterators answer KEY_OPERATOR (by reference: the current
// operator) and KEY_AT_END, and take OM_NEXT and OM_RESET.
#pragma once

#include <cstdint>

struct exp_op_result;

struct exp_op_argument {
  const void* name;
  std::int32_t kind;
  union {
    double number;
    const void* handle;
  } value;
  void* column;
};

struct exp_op_operator {
  std::int32_t code;
  const void* result_name;
  std::int32_t level;
  std::int32_t argument_count;
  exp_op_argument* arguments;
  const void* label;
  exp_op_result* result;
};

// Argument kinds.
constexpr std::int32_t ARGUMENT_NUMBER = 1;
constexpr std::int32_t ARGUMENT_DYNAMIC = 2;
constexpr std::int32_t ARGUMENT_REFERENCE = 4;
constexpr std::int32_t ARGUMENT_COLUMN = 5;

// Operator codes used by name.
constexpr std::int32_t OPERATOR_RANK = 1;
constexpr std::int32_t OPERATOR_SORT = 2;
constexpr std::int32_t OPERATOR_DSORT = 3;
constexpr std::int32_t OPERATOR_DRANK = 4;
constexpr std::int32_t OPERATOR_NUMERATE = 5;
constexpr std::int32_t OPERATOR_LAGS = 6;
constexpr std::int32_t OPERATOR_CLAGS = 7;
constexpr std::int32_t OPERATOR_BIN = 8;
constexpr std::int32_t OPERATOR_WHERE = 9;
constexpr std::int32_t OPERATOR_EXISTS = 85;
constexpr std::int32_t OPERATOR_BOX = 86;
constexpr std::int32_t OPERATOR_DROPMISSING = 87;
constexpr std::int32_t OPERATOR_ELLIPSE = 39;
constexpr std::int32_t OPERATOR_ACF = 40;
constexpr std::int32_t OPERATOR_WNLPROB = 57;
constexpr std::int32_t OPERATOR_CCF = 58;
constexpr std::int32_t OPERATOR_CCFLPROB = 63;
constexpr std::int32_t OPERATOR_DCOMP = 65;
constexpr std::int32_t OPERATOR_PCSA = 74;

// The summary statistics (codes 10 to 38: one scalar each), SCALE and the
// density fits (78 is the Johnson SB kind, which has no keyword).
constexpr std::int32_t OPERATOR_CSS = 10;
constexpr std::int32_t OPERATOR_CV = 11;
constexpr std::int32_t OPERATOR_KURTOSIS = 12;
constexpr std::int32_t OPERATOR_LCLM = 13;
constexpr std::int32_t OPERATOR_MAX = 14;
constexpr std::int32_t OPERATOR_MEAN = 15;
constexpr std::int32_t OPERATOR_MIN = 16;
constexpr std::int32_t OPERATOR_N = 17;
constexpr std::int32_t OPERATOR_NMISS = 18;
constexpr std::int32_t OPERATOR_P1 = 19;
constexpr std::int32_t OPERATOR_P5 = 20;
constexpr std::int32_t OPERATOR_P25 = 21;
constexpr std::int32_t OPERATOR_P50 = 22;
constexpr std::int32_t OPERATOR_P75 = 23;
constexpr std::int32_t OPERATOR_P90 = 24;
constexpr std::int32_t OPERATOR_P95 = 25;
constexpr std::int32_t OPERATOR_P99 = 26;
constexpr std::int32_t OPERATOR_PROBT = 27;
constexpr std::int32_t OPERATOR_QRANGE = 28;
constexpr std::int32_t OPERATOR_RANGE = 29;
constexpr std::int32_t OPERATOR_SKEWNESS = 30;
constexpr std::int32_t OPERATOR_STDDEV = 31;
constexpr std::int32_t OPERATOR_STDERR = 32;
constexpr std::int32_t OPERATOR_SUM = 33;
constexpr std::int32_t OPERATOR_SUMWGT = 34;
constexpr std::int32_t OPERATOR_T = 35;
constexpr std::int32_t OPERATOR_UCLM = 36;
constexpr std::int32_t OPERATOR_USS = 37;
constexpr std::int32_t OPERATOR_VAR = 38;
constexpr std::int32_t OPERATOR_SCALE = 64;
constexpr std::int32_t OPERATOR_BETA = 75;
constexpr std::int32_t OPERATOR_EXPONENTIAL = 76;
constexpr std::int32_t OPERATOR_GAMMA = 77;
constexpr std::int32_t OPERATOR_JOHNSONSB = 78;
constexpr std::int32_t OPERATOR_JOHNSONSU = 79;
constexpr std::int32_t OPERATOR_KERNEL = 80;
constexpr std::int32_t OPERATOR_LOGNORMAL = 81;
constexpr std::int32_t OPERATOR_NORMAL = 82;
constexpr std::int32_t OPERATOR_WEIBULL = 83;
constexpr std::int32_t OPERATOR_WEIBULL2 = 84;
