// Binding the fixed design's variables to another data set for an observed-margins pass of the
// LS-means rows, and restoring the run record afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "levelize/run_context.h"

namespace qrv {

struct VarDescriptor;

// What a pass over another data set changes in the run record.
struct LsmDataSave {
  LevDataRec* data = nullptr;
  std::int32_t nCont = 0;
  std::int32_t nResponse = 0;
  std::int32_t nWeight = 0;
  ClassVarRec* weights = nullptr;
  ClassVarRec* freq = nullptr;
  std::vector<VarDescriptor*> classBinding;  // per CLASS variable of the design
  std::vector<VarDescriptor*> contBinding;   // per continuous variable of the design
  LevDataAccess access{};
};

LsmDataSave SaveData(const LevRunContext* run);

// 0 when the two descriptors name the same variable (case-insensitive) of the same type.
int CompareNstr(const VarDescriptor* a, const VarDescriptor* b);

// Compares a model variable with its namesake in another data set, so that both give the same
// formatted levels: 1008 for different types (error written); when only the model variable has a
// format it is given to the other (0, or 4 with a warning when it does not fit); 4 with a warning
// for different formats or when only the other is formatted; otherwise 0.
int zlevlsmCompareNameStr(const VarDescriptor* model, VarDescriptor* other);

// Rebinds one variable to its namesake in `ds`: 0 bound, 2 absent and optional (the slot is
// kept), 1 absent or of another type (error written).
int VSet(VarDescriptor** slot, DataSet* ds, int optional);

// Binds the design's CLASS and continuous variables to `ds` (each must exist with the same type;
// CLASS formats are reconciled), rebinds the weight and frequency variables that `ds` has and
// drops the others (the run record then points at copies from the step pool), and releases the
// read vectors. 0, or 1 when there is no data set or a variable is refused; the caller restores
// the run record with ResetData either way.
int CheckData(LevRunContext* run, DataSet* ds);

// Restores what SaveData kept: the counts, weights, frequency, data access and data record, and
// the variable binding (through the run's reset hook when it has one). A data record installed
// for the pass has its read vectors released.
void ResetData(LevRunContext* run, const LsmDataSave& saved);

// The CLASS variables of the design that are response variables and appear in no model effect:
// a pass that reads no response leaves them out.
std::vector<std::int32_t> zlevlsmFindYOnClass(const LevRunContext* run);

}  // namespace qrv
