// where_node: the node of every WHERE expression tree, one record shared by
// kivfiltr, rzqry and kivqis. In memory only (stored trees have their own
// stream format), so it holds native pointers.
//
// Layout: type, length attribute, push kind, function flags, work pointer,
// then a payload chosen by the type. An operator keeps its child count and 15
// child slots; children 15 to 29 lie in the slots of a continuation node (type
// 0) linked from the continuation field, 30 to 44 in its continuation, and so
// on. Only the first node of a chain keeps the count.
#pragma once

#include <cstdint>

enum where_node_type : std::int16_t {
  // Leaves.
  WN_NULL = 0,
  WN_NAME = 1,
  WN_LITN = 2,
  WN_LITC = 3,
  WN_FNAM = 4,
  WN_STAR = 5,
  WN_USER = 6,
  WN_TABL = 7,
  WN_WNAM = 8,
  WN_ANAM = 9,
  WN_LABL = 10,
  WN_HNAM = 11,
  WN_SUBQ = 12,
  WN_SUBP = 13,
  WN_SYM = 14,
  WN_BYNM = 15,
  WN_JTAG = 16,
  WN_UNDO = 17,
  WN_CLR = 18,
  WN_FMT = 19,
  WN_NTGR = 20,
  WN_FUNC = 21,
  WN_DREF = 22,
  WN_SOBT = 23,
  WN_SAY = 24,
  WN_EXTL = 25,
  WN_XNAM = 26,
  WN_EXTQ = 27,
  WN_CMSG = 28,
  WN_CMTN = 29,
  WN_CMTU = 30,
  WN_UNAM = 31,
  WN_LFLO = 0,
  WN_LFHI = 35,
  // Request wrapper.
  WN_SAME = 70,
  // Logical.
  WN_LOR = 220,
  WN_LAND = 221,
  WN_LNOT = 222,
  WN_LGLO = 220,
  WN_LGHI = 222,
  // IS-class.
  WN_INOT = 240,
  WN_IN = 241,
  WN_NIN = 242,
  WN_BETW = 243,
  WN_NBTW = 244,
  WN_LIKE = 245,
  WN_NLKE = 246,
  WN_CONT = 247,
  WN_NCON = 248,
  WN_ISNL = 249,
  WN_NTNL = 250,
  WN_TIN = 251,
  WN_TNIN = 252,
  WN_SDX = 255,
  WN_NSDX = 256,
  WN_ISLO = 240,
  WN_ISHI = 256,
  // Comparisons and their truncated forms.
  WN_CEQ = 260,
  WN_CNE = 261,
  WN_CLT = 262,
  WN_CLE = 263,
  WN_CGT = 264,
  WN_CGE = 265,
  WN_CLO = 260,
  WN_CHI = 265,
  WN_CTEQ = 270,
  WN_CTNE = 271,
  WN_CTLT = 272,
  WN_CTLE = 273,
  WN_CTGT = 274,
  WN_CTGE = 275,
  WN_CTLO = 270,
  WN_CTHI = 275,
  WN_BOLO = 200,
  WN_BOHI = 275,
  // Arithmetic.
  WN_AADD = 280,
  WN_ASUB = 281,
  WN_AMUL = 282,
  WN_ADIV = 283,
  WN_ANEG = 284,
  WN_APOW = 285,
  WN_APOS = 286,
  WN_ARLO = 280,
  WN_ARHI = 286,
  // Other expressions.
  WN_CONC = 300,
  WN_MIN = 305,
  WN_MAX = 306,
  WN_FLST = 320,
  WN_FTRN = 324,
  WN_XLO = 340,
  WN_XHI = 342,
  WN_EXLO = 200,
  WN_EXHI = 382,
  // Transient parse-stack codes for SUBSTRING, UPPER and LOWER.
  WN_PSUBSTR = 325,
  WN_PUPPER = 326,
  WN_PLOWER = 327,
  // Ranges and sets.
  WN_RANB = 360,
  WN_RANL = 361,
  WN_RANH = 362,
  WN_RANN = 363,
  WN_SET = 380,
  WN_ESC = 570,
  WN_OPLO = 100,
  WN_OPHI = 570,
  WN_END_OF_NAMES = 999
};

constexpr int WHERE_SLOTS = 15;
constexpr int WHERE_INLINE_TEXT = 48;  // inline text bytes of LITC, LABL and CMSG (plus a NUL)
constexpr int WHERE_NAME_ROOM = 32;

inline bool where_is_operator(int type) { return type > WN_LFHI; }

struct where_node;

// An option item of a TABL leaf: kind 2 when it holds a value.
struct where_option_item {
  std::int32_t kind;
  std::uint8_t value[8];
};

struct where_node {
  std::int16_t type;
  std::int16_t length_attribute;  // > 0 text length; -w numeric of stored width w; -8 a double
  std::int16_t push_kind;         // kivfiltr: push kind on a WHERE stack; rzqry: evaluation cost
  std::uint32_t function_flags;
  char* work;  // result buffer of character results longer than 48 bytes
  union {
    struct {
      std::int32_t count;
      where_node* child[WHERE_SLOTS];
      where_node* continuation;
    } op;
    struct {  // NAME, FNAM, WNAM, ANAM, HNAM, XNAM, UNAM
      std::uint32_t unused;
      char name[WHERE_NAME_ROOM];
      std::int16_t name_length;
      std::int32_t variable_number;
      std::int16_t value_length;
      std::int32_t offset;
      std::int32_t indirection;
      void* accessor;
      void* accessor_user;
    } name;
    struct {
      double value;
      std::int32_t date_kind;  // 0 number, 1 date, 2 time, 3 datetime
    } litn;
    struct {  // LITC, LABL, CMSG
      char* text;
      std::int32_t length;
      char inline_text[WHERE_INLINE_TEXT + 1];
    } litc;
    struct {
      std::uint32_t unused;
      char table[8];
      char member[WHERE_NAME_ROOM];
      std::int16_t member_length;
      std::int16_t string_length;
      char* string;
      where_option_item* options;  // three items, or null
    } tabl;
    struct {
      std::int32_t first;
      std::int32_t second;
      std::int32_t third;
    } jtag;
    struct {
      char name[34];
      std::int16_t name_length;
      std::int16_t width;
      std::int16_t decimals;
    } fmt;
    struct {
      char name[34];
      std::int16_t name_length;
      void* call_block;
      void* arguments;
      void* result;
      void* handle;
      std::int32_t result_kind;
      std::int32_t error_count;
      std::int32_t error_limit;
    } func;
    struct {
      std::int32_t kind;
      void* address;
      std::intptr_t offset;
      void* callback;
      void* cell;
    } dref;
    struct {
      char first[WHERE_NAME_ROOM];
      char* second;
      std::int16_t first_length;
      std::int16_t second_length;
      std::int32_t value;
    } sobt;
    struct {
      char* first;
      char* second;
      std::uint32_t unused;
      std::int16_t first_length;
      std::int16_t second_length;
      std::uint32_t unused2;
      char* protected_text;
      std::int32_t protected_length;
      char* fourth;
      std::int32_t fourth_length;
    } extl;
  };
};

// The printable name of a node type code (as the tree dumps show it), or
// null for a code that names no node.
inline const char* where_node_name(int type) {
  static const char* const leaves[] = {"NULL", "NAME", "LITN", "LITC", "FNAM", "STAR", "USER", "TABL",
                                       "WNAM", "ANAM", "LABL", "HNAM", "SUBQ", "SUBP", "SYM",  "BYNM",
                                       "JTAG", "UNDO", "CLR",  "FMT",  "NTGR", "FUNC", "DREF", "SOBT",
                                       "SAY",  "EXTL", "XNAM", "EXTQ", "CMSG", "CMTN", "CMTU", "UNAM"};
  if (type >= 0 && type <= WN_UNAM) return leaves[type];
  static const struct {
    std::int16_t code;
    const char* name;
  } ops[] = {{WN_SAME, "SAME"}, {WN_LOR, "LOR"},   {WN_LAND, "LAND"}, {WN_LNOT, "LNOT"}, {WN_INOT, "INOT"},
             {WN_IN, "IN"},     {WN_NIN, "NIN"},   {WN_BETW, "BETW"}, {WN_NBTW, "NBTW"}, {WN_LIKE, "LIKE"},
             {WN_NLKE, "NLKE"}, {WN_CONT, "CONT"}, {WN_NCON, "NCON"}, {WN_ISNL, "ISNL"}, {WN_NTNL, "NTNL"},
             {WN_TIN, "TIN"},   {WN_TNIN, "TNIN"}, {WN_SDX, "SDX"},   {WN_NSDX, "NSDX"}, {WN_CEQ, "CEQ"},
             {WN_CNE, "CNE"},   {WN_CLT, "CLT"},   {WN_CLE, "CLE"},   {WN_CGT, "CGT"},   {WN_CGE, "CGE"},
             {WN_CTEQ, "CTEQ"}, {WN_CTNE, "CTNE"}, {WN_CTLT, "CTLT"}, {WN_CTLE, "CTLE"}, {WN_CTGT, "CTGT"},
             {WN_CTGE, "CTGE"}, {WN_AADD, "AADD"}, {WN_ASUB, "ASUB"}, {WN_AMUL, "AMUL"}, {WN_ADIV, "ADIV"},
             {WN_ANEG, "ANEG"}, {WN_APOW, "APOW"}, {WN_APOS, "APOS"}, {WN_CONC, "CONC"}, {WN_MIN, "MIN"},
             {WN_MAX, "MAX"},   {WN_FLST, "FLST"}, {WN_FTRN, "FTRN"}, {WN_RANB, "RANB"}, {WN_RANL, "RANL"},
             {WN_RANH, "RANH"}, {WN_RANN, "RANN"}, {WN_SET, "SET"},   {WN_ESC, "ESC"}};
  for (const auto& o : ops)
    if (o.code == type) return o.name;
  return nullptr;
}
