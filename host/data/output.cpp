// Output data sets, read vectors and thread-private format instances.
#include <cstring>

#include "host/data/data_log.h"
#include "host/data/dataset.h"
#include "host/data/names.h"
#include "host/step.h"
#include "runtime/missing_value.h"

namespace qrv {

void recordCreated(const DataSet* ds);
int formatValue(const DataSet* ds, const VarDescriptor& d, std::int64_t obs, int width, char* buffer);

// The variables of one output, gathered between xvputi and xvpute and then used to write each row.
// The DataSet owns the object; callers hold a plain pointer that is good only as long as the data
// set lives.
class OutputDefs {
 public:
  struct Var {
    VarDescriptor desc;
    // The caller's own memory, read again at each xoput, so it must stay valid until the last row
    // is written.
    const void* cell = nullptr;     // bound variable
    DataSet* input = nullptr;       // copied variable: its input and number there
    std::int32_t inputNumber = 0;
    // The value xyvput last took from the input. It is held here so that moving the input on does
    // not change the row still to be put.
    double copiedNumber = 0;
    std::vector<char> copiedText;
  };
  DataSet* out = nullptr;
  int mode = kPutPlain;
  int capacity = 0;
  // Set once the header row is written; the list of variables must not change after that, or rows
  // and header would disagree.
  bool ended = false;
  std::vector<Var> vars;
};

// An output that is not completed leaves nothing behind (the writer discards its file).
DataSet::DataSet() = default;
// Defined here, where OutputDefs is complete, because deleting the defs member needs the full
// type.
DataSet::~DataSet() {
  forgetInput(this);
  endGroupLabel(this);
}

namespace {

// Reports the first failure of an output, once; the output is never completed after it.
void writeFailure(DataSet* out, const std::string& reason) {
  if (out->writeFailed) return;
  out->writeFailed = true;
  datalog::write(8, {out->displayName(), reason, out->path});
}

bool nameTaken(const OutputDefs& defs, std::string_view name) {
  for (const auto& v : defs.vars) {
    if (sameName(v.desc.nameView(), name)) return true;
  }
  return false;
}

// Adds a variable under its own name, or under the first free numbered form of it in unique mode.
int addVar(OutputDefs& defs, OutputDefs::Var var) {
  if (defs.ended || static_cast<int>(defs.vars.size()) >= defs.capacity) {
    datalog::write(9, {defs.out->displayName(), std::string(var.desc.nameView())});
    return kDataBadArgument;
  }
  std::string name(var.desc.nameView());
  if (!isValidVarName(name)) {
    datalog::write(10, {defs.out->displayName(), name});
    return kDataBadName;
  }
  if (nameTaken(defs, name)) {
    if (defs.mode != kPutUniqueNames) {
      datalog::write(11, {defs.out->displayName(), name});
      return kDataBadName;
    }
    // The base is cut so that base and suffix together keep within the limit: a 32-byte name loses
    // its last byte for "1" and its last two for "10". With "x" and "x1" taken, the result is
    // "x2".
    for (int k = 1;; ++k) {
      std::string suffix = std::to_string(k);
      std::string base = name.substr(0, std::min(name.size(), static_cast<std::size_t>(kMaxNameLength) - suffix.size()));
      if (!nameTaken(defs, base + suffix)) {
        name = base + suffix;
        break;
      }
    }
    std::memset(var.desc.name, 0, sizeof var.desc.name);
    std::memcpy(var.desc.name, name.data(), name.size());
    var.desc.nameLength = static_cast<std::int16_t>(name.size());
  }
  // Numbers start at 1 and follow the order of adding, which is also the column order of the
  // header and of each row.
  var.desc.number = static_cast<std::int32_t>(defs.vars.size() + 1);
  defs.vars.push_back(std::move(var));
  return kDataOk;
}

}  // namespace

int xvputi(DataSet* out, int count, int mode, OutputDefs** defs, int) {
  if (defs) *defs = nullptr;
  // A second call for the same output is refused, since replacing the definitions would leave the
  // first caller's pointer dangling.
  if (out == nullptr || !out->output || out->defs || count < 0 || defs == nullptr) return kDataBadArgument;
  out->defs = std::make_unique<OutputDefs>();
  out->defs->out = out;
  out->defs->mode = mode == kPutUniqueNames ? kPutUniqueNames : kPutPlain;
  out->defs->capacity = count;
  *defs = out->defs.get();
  return kDataOk;
}

// A null numbers takes every variable of the input, in its own order; a count of 0 with a list
// given takes none. An error stops the loop, and variables added before it stay in the
// definitions.
int xvputcv(OutputDefs* defs, DataSet* input, const std::int32_t* numbers, int count, int) {
  if (defs == nullptr || input == nullptr || input->output) return kDataBadArgument;
  std::vector<std::int32_t> list;
  if (numbers == nullptr) list = input->allNumbers;
  else if (count > 0) list.assign(numbers, numbers + count);
  for (std::int32_t n : list) {
    const VarDescriptor* d = input->var(n);
    if (d == nullptr) return kDataBadArgument;
    OutputDefs::Var v;
    v.desc = *d;
    // The descriptor is copied from the input, but the format instance it may point at belongs to
    // whoever took it there, so the output does not carry it.
    v.desc.formatHandle = nullptr;
    v.desc.formatInstance = nullptr;
    v.input = input;
    v.inputNumber = n;
    // Sized once to the full width, which is the size xyvput fills. A row put before any xyvput
    // gets a missing number or an empty text.
    if (d->type == kCharVar) v.copiedText.assign(static_cast<std::size_t>(d->length), ' ');
    else v.copiedNumber = missingValue();
    int rc = addVar(*defs, std::move(v));
    if (rc != kDataOk) return rc;
  }
  return kDataOk;
}

void xvnamei(VarDescriptor* d) {
  if (d != nullptr) *d = VarDescriptor{};
}

int xvputd(OutputDefs* defs, const VarDescriptor* descriptor, const void* cell) {
  if (defs == nullptr || descriptor == nullptr || cell == nullptr) return kDataBadArgument;
  if (descriptor->type == kCharVar && (descriptor->length < 1 || descriptor->length > kMaxCharLength))
    return kDataBadArgument;
  OutputDefs::Var v;
  v.desc = *descriptor;
  // The length is worked out from the name itself, whatever the caller left in the field; the
  // bound covers a name that fills the array with no terminator.
  v.desc.nameLength = static_cast<std::int16_t>(strnlen(v.desc.name, kMaxNameLength));
  if (v.desc.type == kNumericVar) v.desc.length = 8;
  v.desc.formatHandle = nullptr;
  v.desc.formatInstance = nullptr;
  v.cell = cell;
  return addVar(*defs, std::move(v));
}

// The file is first created here, so an output that is defined but never ended has nothing to
// commit. If creation fails, ended stays false and xoput refuses rows, while writeFailed makes
// completeOutput fail the step.
int xvpute(OutputDefs* defs) {
  if (defs == nullptr || defs->ended) return kDataBadArgument;
  DataSet* out = defs->out;
  if (!out->writer.create(out->path)) {
    writeFailure(out, out->writer.reason());
    return kDataWriteFailed;
  }
  for (const auto& v : defs->vars) out->writer.text(v.desc.nameView());
  out->writer.endRow();
  defs->ended = true;
  return kDataOk;
}

// Copies the input's current observation into the held values. Call it after positioning the input
// and before xoput, which never looks at the input; without a new call, the next row repeats the
// old values.
int xyvput(OutputDefs* defs) {
  if (defs == nullptr) return kDataBadArgument;
  for (auto& v : defs->vars) {
    if (v.input == nullptr) continue;
    DataSet* in = v.input;
    if (in->current < 0 || in->current >= in->nobs) return kDataBadArgument;
    // No range check is needed: xvputcv accepted only numbers for which the input has a variable.
    const VarDescriptor& d = *in->vars[static_cast<std::size_t>(v.inputNumber - 1)];
    if (d.type == kNumericVar) {
      v.copiedNumber = in->numbers[static_cast<std::size_t>(d.number - 1)][static_cast<std::size_t>(in->current)];
    } else {
      in->copyText(d, in->current, v.copiedText.data(), v.copiedText.size());
    }
  }
  return kDataOk;
}

int xoput(OutputDefs* defs) {
  if (defs == nullptr || !defs->ended) return kDataBadArgument;
  DataSet* out = defs->out;
  if (out->writeFailed) return kDataWriteFailed;
  for (const auto& v : defs->vars) {
    if (v.desc.type == kNumericVar) {
      double x;
      // Copied bytewise because the cell is an untyped pointer that need not be aligned for a
      // double.
      if (v.input != nullptr) x = v.copiedNumber;
      else std::memcpy(&x, v.cell, sizeof x);
      out->writer.number(storedValue(x));
    } else {
      const char* src = v.input != nullptr ? v.copiedText.data() : static_cast<const char*>(v.cell);
      // A text ends at its first zero byte or at the variable's length, whichever comes first, so
      // a caller may pass a terminated string or a full-width field.
      std::size_t n = strnlen(src, static_cast<std::size_t>(v.desc.length));
      // As held, without the blanks that fill the variable's width: other programs would see
      // "ab  " as a value of its own.
      while (n > 0 && src[n - 1] == ' ') --n;
      out->writer.text(std::string_view(src, n));
    }
  }
  out->writer.endRow();
  // Checked once per row, after its end, so a failed row is not counted in written.
  if (out->writer.failed()) {
    writeFailure(out, out->writer.reason());
    return kDataWriteFailed;
  }
  ++out->written;
  return kDataOk;
}

std::string outputVariableName(const OutputDefs* defs, int position) {
  if (defs == nullptr || position < 1 || position > static_cast<int>(defs->vars.size())) return {};
  return std::string(defs->vars[static_cast<std::size_t>(position - 1)].desc.nameView());
}

// A data set that cannot be completed fails the step too: its result is missing.
int completeOutput(DataSet* ds) {
  if (!ds->writeFailed && !ds->writer.active()) return kDataOk;  // nothing was defined: nothing to write
  if (ds->writeFailed || !ds->writer.commit()) {
    // Does nothing when the failure was reported during writing, so only a failing commit adds a
    // message here.
    writeFailure(ds, ds->writer.reason());
    ds->writer.discard();
    recordStepCode(1012);
    return kDataWriteFailed;
  }
  // Recorded only after the commit has succeeded, so a failed output is not listed as created.
  recordCreated(ds);
  datalog::write(12, {ds->displayName(), std::to_string(ds->written),
                      std::to_string(ds->defs ? ds->defs->vars.size() : 0)});
  return kDataOk;
}

// ----- read vectors -----

class ReadVector {
 public:
  // One value to place in the caller's buffer: which variable, at what byte offset, how many bytes
  // wide, and raw or formatted.
  struct Item {
    std::int32_t number;
    std::int64_t offset;
    int length;
    int kind;
    const double* numbers;  // raw numeric values: the variable's column
    bool rawNumber;
  };
  DataSet* ds = nullptr;
  int capacity = 0;
  bool ended = false;
  std::vector<Item> items;
};

int xvgeti(DataSet* ds, int count, ReadVector** vector) {
  if (vector) *vector = nullptr;
  if (ds == nullptr || ds->output || count < 0 || vector == nullptr) return kDataBadArgument;
  // The caller owns the vector and frees it with xvgett; it keeps a plain pointer to the data set,
  // which must stay open while the vector is used.
  auto* v = new ReadVector;
  v->ds = ds;
  v->capacity = count;
  *vector = v;
  return kDataOk;
}

int xvgetd(ReadVector* v, std::int32_t number, std::int64_t offset, int length, int kind) {
  if (v == nullptr || v->ended || static_cast<int>(v->items.size()) >= v->capacity || offset < 0) return kDataBadArgument;
  const VarDescriptor* d = v->ds->var(number);
  if (d == nullptr || (kind != kValueRaw && kind != kValueFormatted)) return kDataBadArgument;
  // A raw number is always a whole double, so the length passed in is ignored for it.
  if (kind == kValueRaw && d->type == kNumericVar) length = 8;
  if (length < 1 || length > kMaxCharLength) return kDataBadArgument;
  // The columns of an open data set stay where they are while it is open.
  const bool rawNumber = kind == kValueRaw && d->type == kNumericVar;
  const double* numbers = rawNumber ? v->ds->numbers[static_cast<std::size_t>(number - 1)].data() : nullptr;
  v->items.push_back({number, offset, length, kind, numbers, rawNumber});
  return kDataOk;
}

int xvgete(ReadVector* v) {
  if (v == nullptr || v->ended) return kDataBadArgument;
  v->ended = true;
  return kDataOk;
}

// Fills the buffer from the current observation, item by item. The buffer must reach the largest
// offset plus length among the items, and bytes no item covers are left as they were.
int xyvget(ReadVector* v, void* buffer) {
  if (v == nullptr || !v->ended || buffer == nullptr) return kDataBadArgument;
  DataSet* ds = v->ds;
  if (ds->current < 0 || ds->current >= ds->nobs) return kDataBadArgument;
  auto* base = static_cast<char*>(buffer);
  for (const auto& it : v->items) {
    char* dst = base + it.offset;
    if (it.rawNumber) {
      std::memcpy(dst, it.numbers + ds->current, 8);
      continue;
    }
    // Looked up for each row rather than kept in the item, because ownVar can put this open's own
    // copy in place of the shared descriptor.
    const VarDescriptor& d = *ds->vars[static_cast<std::size_t>(it.number - 1)];
    if (it.kind == kValueFormatted) {
      formatValue(ds, d, ds->current, it.length, dst);
    } else {
      // The value is cut or blank-filled to the item's length: a variable of length 4 read into 10
      // bytes gives 4 bytes and 6 blanks, and one of length 8 read into 3 gives its first 3.
      const std::size_t n = static_cast<std::size_t>(std::min(it.length, d.length));
      ds->copyText(d, ds->current, dst, n);
      std::memset(dst + n, ' ', static_cast<std::size_t>(it.length) - n);
    }
  }
  return kDataOk;
}

void xvgett(ReadVector* v) { delete v; }

// ----- format instances -----

int xfrfilet(DataSet* ds, int, const std::int32_t* numbers, int count, int inputKind, int outputKind,
             JzFormatService* service) {
  if (ds == nullptr || count < 0 || (count > 0 && numbers == nullptr)) return kDataBadArgument;
  // All numbers are checked before the first instance is made, so a bad one changes nothing, and
  // the ownVar result below can be used without a null test.
  for (int k = 0; k < count; ++k) {
    if (ds->var(numbers[k]) == nullptr) return kDataBadArgument;
  }
  for (int k = 0; k < count; ++k) {
    // The instance is attached to this open's own copy; the shared descriptor is seen by other
    // opens of the same contents.
    VarDescriptor& d = *ds->ownVar(numbers[k]);
    FormatSpec spec = d.format;
    // Without this, jzefmtCreateInstance would fall back to the default numeric width, even for a
    // character variable.
    if (spec.width <= 0) spec.width = d.formattedWidth();
    // The instance belongs to the thread that takes it; the descriptor only points at the last.
    FormatInstance* instance = service != nullptr ? service->createInstance(d.type, spec, inputKind, outputKind)
                                                  : jzefmtCreateInstance(d.type, spec, inputKind, outputKind);
    if (instance == nullptr) return kDataBadArgument;
    d.formatInstance = instance;
    d.formatHandle = instance;
  }
  return kDataOk;
}

int xfrdel(VarDescriptor* d) {
  if (d == nullptr) return kDataBadArgument;
  // Only detaches the descriptor. The instance is not freed here; that is left to the thread that
  // took it, through the instance's release function.
  d->formatHandle = nullptr;
  d->formatInstance = nullptr;
  return kDataOk;
}

}  // namespace qrv
