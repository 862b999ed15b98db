// The generated parse tables of the statement grammar (tools/grammar_tables writes their
// definitions at build time from the grammar in shell/grammar.cpp), in the coding of
// platform/parse_tables.h.
#pragma once

#include <cstdint>

#include "platform/parse_tables.h"

namespace qrv::tables {

struct Counts {
  std::int16_t productions;   // entries of lhstbl and prdndx
  std::int16_t prdlst;        // entries of prdlst
  std::int16_t prslst;        // entries of prslst
  std::int16_t nonterminals;  // entries of prsndx and insndx
  std::int16_t actions;       // entries of actmap and argndx
  std::int16_t argtbl;        // entries of argtbl
  std::int16_t instbl;        // entries of instbl
  std::int16_t symtbl;        // bytes of symtbl
};

extern const Counts counts;
extern const std::int16_t prdlst[];
extern const std::int16_t prdndx[];
extern const std::int16_t lhstbl[];
extern const std::int16_t prslst[];
extern const std::int16_t prsndx[];
extern const std::int16_t actmap[];
extern const std::int16_t argndx[];
extern const std::int16_t argtbl[];
extern const unsigned char symtbl[];
extern const std::int16_t symndx[];
extern const std::int16_t symmap[];
extern const unsigned char delcost[];
extern const unsigned char inscost[];
extern const std::int16_t insndx[];
extern const std::int16_t instbl[];

}  // namespace qrv::tables
