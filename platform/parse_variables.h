// Variable lookup and variable-list services of the statement parser: the parse area's
// `varSource` is a VariableSource over the variables of the step's input data set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/parser.h"

namespace qrv {

class VariableSource {
 public:
  // Variable number (from 1, data-set order) of a name, any case; 0 when absent.
  virtual int find(std::string_view name) const = 0;
  virtual int count() const = 0;
  virtual std::string name(int number) const = 0;
  virtual bool isNumeric(int number) const = 0;
  // After an error about a character variable where a number is wanted: notes what made it
  // character when that was a few values among numbers (xvtypnote).
  virtual void noteCharacter(int /*number*/) const {}

 protected:
  ~VariableSource() = default;
};

// Expands a variable range or pattern into `list` (an int list of variable numbers): mode 2
// numbered range a1-a3, 3 positional range a--b, 4 -NUMERIC- range, 5 -CHARACTER- range, 6 name
// prefix, 7 all numeric, 8 all character. With a null source and `elementKind` 7 it lists the
// names of a numbered range (a text list) without looking them up. 0, or a nonzero code that
// zadverr reports.
int zaddvar(VariableSource* source, OptionSlot* list, int elementKind, int reserved, const char* name1, int length1,
            const char* name2, int length2, int mode);
// Reports a failed zaddvar in the supervisor's own words and sets the parse status.
void zadverr(ParseArea* area, VariableSource* source, int reserved, const char* name1, int length1, const char* name2,
             int length2, OptionSlot* list, int reserved2, int mode, int code);
// Grows a list by one element of `elementSize` bytes; its index, or negative on failure.
int zaddlst(OptionSlot* list, int elementSize);

}  // namespace qrv
