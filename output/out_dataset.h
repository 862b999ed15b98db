// The OUTPUT data set: one observation per input observation of a BY group, with predictions,
// residuals and their statistics in the conditional (with z'u) and marginal (x'b) forms.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
struct DataSetName;
class DataSet;
class OutputDefs;

// Writes the rows of the current BY group; fitted 0 writes every statistic missing. 0, or 9 after
// a failed write (the step code is raised). Nothing without an OUTPUT statement or OUT= data set.
std::int32_t QrvOutput(QrvContext* ctx, std::int32_t fitted);

// Defines the OUT= data set (once per step). 0.
std::int32_t outputSetup(QrvContext* ctx);

// Creates the output data set a statement names ("lib.member" or "member"); null after a
// logged failure.
DataSet* createOutputDataSet(const DataSetName* name);

// Copies the copied variables of the current input observation and writes one observation with
// the cells as they stand. 0, or 9 after a failure, which is reported and raises the step code:
// the data set would lack observations, so it is not kept.
std::int32_t writeOutputRow(QrvContext* ctx, OutputDefs* record);

}  // namespace qrv
