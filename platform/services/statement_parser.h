// The stand-in's statement parser engine (host table 31: ysstmti, ysrstmt,
// ysstmt, ysstmte). It drives a grammar record's LL(1) tables: a stack of
// symbols starting from the first nonterminal; a nonterminal is replaced by
// the production the prediction table gives for the look-ahead token, a
// terminal must match the look-ahead and consumes it, and an action slot
// calls the semantic routine with the action and the look-ahead token.
//
// A word token that carries an alternate class (a word that is a keyword
// only in some places, or a keyword that may be a name) is read as the
// alternate where the table has no place for its own class.
//
// Errors: the engine stops at the first error, sets the record's
// syntax-error byte and writes the error with its position to the log.
// A semantic action that sets PARSE_RESCAN in the record's parse flags makes
// the engine read the look-ahead token again.
#pragma once

#include "host/statement.h"
