// The run record's default data access on the input data set: read vectors built once per step,
// the values of the current observation copied out of their buffers, and the passes over the BY
// group (or over the whole data set for designs that span BY groups).
#include <cstddef>
#include <cstring>

#include "levelize/levelize.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {

// Where each value of an observation lies in a read vector's buffer, and the variable lists the
// layout was made for (designs share the fixed design's lists; another list means a new layout).
struct ReadLayout {
  std::int64_t size;
  std::int64_t cont;
  std::int64_t extraDesign;  // -1: none
  std::int64_t responses;
  std::int64_t extraResp1;
  std::int64_t extraResp2;
  std::int64_t weights;
  std::int64_t freq;
  std::int64_t* classText;  // per CLASS variable; -1: none
  std::int64_t* classRaw;   // per CLASS variable; -1: none
  const ClassVarRec* classVars;
  std::int32_t nClass;
  const ContVarRec* contVars;
  std::int32_t nCont;
};

namespace {

constexpr std::int32_t kZeroed = 0x3006 | kPoolNoFail;

bool hasNumber(const ClassVarRec* v) { return v && v->var && v->var->number > 0; }

// Compares list addresses and counts, not contents. A list grown by zlevAddContVars or
// zlevAddToClassList fails the test because its count has changed, and a null layout never fits.
bool layoutFits(const ReadLayout* l, const LevContext* d) {
  return l && l->classVars == d->classVars && l->nClass == d->nClass && l->contVars == d->contVars && l->nCont == d->nCont;
}

// Only a negative status is an error here. Zero and positive codes return, so callers such as
// runGetNextAcrossBy can still tell them apart.
void check(int status) {
  if (status < 0) {
    xofprc(status, 1);
    xexit(1012);
  }
}

// Builds one read vector with its buffer and layout; `formatted` adds the formatted CLASS values.
void buildVector(LevRunContext* run, bool formatted) {
  LevDataRec* data = run->data;
  LevContext* d = run->design;
  ReadVector*& vector = formatted ? data->readFmt : data->readRaw;
  char*& buffer = formatted ? data->bufFmt : data->bufRaw;
  ReadLayout*& layout = formatted ? data->layoutFmt : data->layoutRaw;
  if (vector) xvgett(vector);
  if (buffer) vmfree_handler(stepPool(), buffer, -1, 4);
  vector = nullptr;
  buffer = nullptr;
  if (!layout) layout = poolRecord<ReadLayout>(stepPool(), kZeroed);
  ReadLayout& l = *layout;
  // The arrays are kept while the CLASS count stays the same. At least one element is allocated,
  // so a design without CLASS variables does not look unallocated at the next build.
  if (l.nClass != d->nClass || !l.classText) {
    if (l.classText) vmfree_handler(stepPool(), l.classText, -1, 4);
    if (l.classRaw) vmfree_handler(stepPool(), l.classRaw, -1, 4);
    const std::size_t n = static_cast<std::size_t>(d->nClass > 0 ? d->nClass : 1);
    l.classText = poolArray<std::int64_t>(stepPool(), n, kZeroed);
    l.classRaw = poolArray<std::int64_t>(stepPool(), n, kZeroed);
  }
  l.classVars = d->classVars;
  l.nClass = d->nClass;
  l.contVars = d->contVars;
  l.nCont = d->nCont;

  // Offsets in layout order, counting the values the vector describes.
  std::int64_t at = 0;
  // xvgeti takes this total, so it has to be known before the first xvgetd. Example for the
  // formatted layout with two continuous variables, one response, one numeric CLASS variable of
  // width 5, one weight and no extras: responses at 16, text at 24, weights at 29, freq at 37, raw
  // value at 45, size 53.
  int described = 0;
  l.cont = at;
  for (int j = 0; j < d->nCont; ++j) described += d->contVars[j].var != nullptr;
  at += 8 * static_cast<std::int64_t>(d->nCont);
  l.extraDesign = run->extraDesign ? at : -1;
  if (run->extraDesign) at += 8, described += hasNumber(run->extraDesign);
  l.responses = at;
  // A character response keeps its 8-byte slot, so later responses stay at 8 * k, but it is
  // neither counted nor described.
  for (int k = 0; k < run->nResponse; ++k) described += hasNumber(&run->responses[k]) && run->responses[k].var->type == kNumericVar;
  at += 8 * static_cast<std::int64_t>(run->nResponse);
  l.extraResp1 = run->extraResp1 ? at : -1;
  if (run->extraResp1) at += 8, described += hasNumber(run->extraResp1);
  l.extraResp2 = run->extraResp2 ? at : -1;
  if (run->extraResp2) at += 8, described += hasNumber(run->extraResp2);
  for (int i = 0; i < d->nClass; ++i) {
    const ClassVarRec& c = d->classVars[i];
    l.classText[i] = formatted && c.var ? at : -1;
    if (formatted && c.var) at += c.width, ++described;
  }
  l.weights = at;
  for (int k = 0; k < run->nWeight; ++k) described += hasNumber(&run->weights[k]);
  at += 8 * static_cast<std::int64_t>(run->nWeight > 0 ? run->nWeight : 1);
  l.freq = at;
  at += 8;
  described += hasNumber(run->freq);
  for (int i = 0; i < d->nClass; ++i) {
    const ClassVarRec& c = d->classVars[i];
    l.classRaw[i] = c.var ? at : -1;
    if (c.var) at += c.var->type == kNumericVar ? 8 : c.var->length, ++described;
  }
  l.size = at;

  buffer = poolArray<char>(stepPool(), static_cast<std::size_t>(at > 0 ? at : 1), kZeroed);
  DataSet* ds = data->dataSet;
  check(xvgeti(ds, described, &vector));
  auto raw = [&](const ClassVarRec* v, std::int64_t offset) {
    if (hasNumber(v)) check(xvgetd(vector, v->var->number, offset, v->var->type == kNumericVar ? 8 : v->var->length, kValueRaw));
  };
  for (int j = 0; j < d->nCont; ++j)
    if (d->contVars[j].var) check(xvgetd(vector, d->contVars[j].var->number, l.cont + 8 * j, 8, kValueRaw));
  if (run->extraDesign) raw(run->extraDesign, l.extraDesign);
  // This is the same test as in the count above; the two have to change together.
  for (int k = 0; k < run->nResponse; ++k)
    if (hasNumber(&run->responses[k]) && run->responses[k].var->type == kNumericVar) raw(&run->responses[k], l.responses + 8 * k);
  if (run->extraResp1) raw(run->extraResp1, l.extraResp1);
  if (run->extraResp2) raw(run->extraResp2, l.extraResp2);
  for (int i = 0; i < d->nClass; ++i) {
    ClassVarRec& c = d->classVars[i];
    if (!c.var) continue;
    // The raw layout's numeric values are formatted later, so their cut is announced here too.
    if (formatted || c.var->type == kNumericVar) warnClassTruncation(c);
    if (!formatted) continue;
    check(xffile(ds, 70, &c.var->number, 1));
    check(xvgetd(vector, c.var->number, l.classText[i], c.width, kValueFormatted));
  }
  for (int k = 0; k < run->nWeight; ++k) raw(&run->weights[k], l.weights + 8 * k);
  raw(run->freq, l.freq);
  for (int i = 0; i < d->nClass; ++i) raw(&d->classVars[i], l.classRaw[i]);
  check(xvgete(vector));
}

// Copies the bytes instead of casting the pointer: CLASS texts of arbitrary width come before the
// weights, so an offset such as 29 is not aligned for a double.
double slot(const char* buffer, std::int64_t offset) {
  double v;
  std::memcpy(&v, buffer + offset, 8);
  return v;
}

// Has to run before SetupXV, since nWeight decides how many weight slots are laid out and later
// divides the weight sum. Weight records with a count of 0 mean one weight.
void consistentWeights(LevRunContext* run) {
  if (!run->weights) run->nWeight = 0;
  else if (run->nWeight == 0) run->nWeight = 1;
}

}  // namespace

// Builds only what is absent or no longer fits the design's lists. A formatted request prepares
// the raw vector as well, while a raw request leaves the formatted one alone.
int SetupXV(LevRunContext* run, int formatted) {
  LevDataRec* data = run->data;
  const LevContext* d = run->design;
  if (formatted && (!data->readFmt || !layoutFits(data->layoutFmt, d))) buildVector(run, true);
  if (!data->readRaw || !layoutFits(data->layoutRaw, d)) buildVector(run, false);
  return 0;
}

// Clears each pointer after freeing it, so a repeated call does nothing and a later SetupXV builds
// from scratch.
void releaseReadVectors(LevDataRec* data) {
  if (!data) return;
  for (ReadVector** v : {&data->readFmt, &data->readRaw}) {
    if (*v) xvgett(*v);
    *v = nullptr;
  }
  for (char** b : {&data->bufFmt, &data->bufRaw}) {
    if (*b) vmfree_handler(stepPool(), *b, -1, 4);
    *b = nullptr;
  }
  for (ReadLayout** l : {&data->layoutFmt, &data->layoutRaw}) {
    if (*l) {
      if ((*l)->classText) vmfree_handler(stepPool(), (*l)->classText, -1, 4);
      if ((*l)->classRaw) vmfree_handler(stepPool(), (*l)->classRaw, -1, 4);
      vmfree_handler(stepPool(), *l, -1, 4);
    }
    *l = nullptr;
  }
}

namespace {

// Reads the current observation into the buffer once, then copies out just the values the request
// points to; null members are skipped.
int fetchValues(LevRunContext* run, const ValueRequest& r, bool formatted) {
  LevDataRec* data = run->data;
  LevContext* d = run->design;
  consistentWeights(run);
  if (!data->dataSet) return 1;
  // This call may replace the vector, buffer and layout, so the three are picked up only
  // afterwards.
  SetupXV(run, formatted ? 1 : 0);
  ReadVector* vector = formatted ? data->readFmt : data->readRaw;
  char* buf = formatted ? data->bufFmt : data->bufRaw;
  const ReadLayout& l = formatted ? *data->layoutFmt : *data->layoutRaw;
  check(xyvget(vector, buf));

  if (r.cont && d->nCont > 0) std::memcpy(r.cont, buf + l.cont, 8 * static_cast<std::size_t>(d->nCont));
  // numRaw and charRaw are packed by type, while classText is indexed by CLASS position. For
  // numeric, character, numeric variables the third value goes to numRaw[1]. searchLevels and
  // lookUpLevels count the same way.
  int nNum = 0, nChar = 0;
  for (int i = 0; i < d->nClass; ++i) {
    const ClassVarRec& c = d->classVars[i];
    if (!c.var) continue;
    // Offsets are -1 in the raw layout, so a raw read leaves the texts untouched.
    if (r.classText && l.classText[i] >= 0) std::memcpy(r.classText[i], buf + l.classText[i], static_cast<std::size_t>(c.width));
    if (c.var->type == kNumericVar) {
      if (r.numRaw) r.numRaw[nNum] = slot(buf, l.classRaw[i]);
      ++nNum;
    } else {
      if (r.charRaw) {
        CharRaw& to = r.charRaw[nChar];
        // Cuts or blank-pads to the receiver's length: a 5-byte value in an 8-byte buffer gets 3
        // blanks, and a 12-byte value keeps its first 8 bytes.
        const int n = to.length < c.var->length ? to.length : c.var->length;
        std::memcpy(to.buffer, buf + l.classRaw[i], static_cast<std::size_t>(n > 0 ? n : 0));
        if (to.length > n) std::memset(to.buffer + n, ' ', static_cast<std::size_t>(to.length - n));
      }
      ++nChar;
    }
  }
  if (r.y)
    for (int k = 0; k < run->nResponse; ++k) r.y[k] = slot(buf, l.responses + 8 * k);
  if (r.w && run->nWeight > 0) {
    // The result is the mean of the weights, so 2 and 4 give 3. One missing weight makes the
    // result missing and ends the loop.
    double sum = 0.0;
    for (int k = 0; k < run->nWeight && !isMissing(sum); ++k) {
      const double v = slot(buf, l.weights + 8 * k);
      sum = isMissing(v) ? missingValue() : sum + v;
    }
    *r.w = isMissing(sum) ? sum : sum / run->nWeight;
  }
  if (r.f && run->freq) *r.f = slot(buf, l.freq);
  // The extra variables have no place in the request; their values go into the records, where
  // zlevValueStatus and zlevrgd test them.
  if (run->extraDesign) run->extraDesign->value = slot(buf, l.extraDesign);
  if (run->extraResp1) run->extraResp1->value = slot(buf, l.extraResp1);
  if (run->extraResp2) run->extraResp2->value = slot(buf, l.extraResp2);
  return 1;
}

}  // namespace

int runGetVals(LevRunContext* run, const ValueRequest& r) { return fetchValues(run, r, r.classText || run->wantFormatted); }

int runGetRawVals(LevRunContext* run, const ValueRequest& r) { return fetchValues(run, r, false); }

int runGetInit(LevRunContext* run) {
  int rc = xbyrwnd(run->data->dataSet, 66);
  // A pass that started anywhere but at the group's first observation would lose data.
  check(rc);
  // Negative codes have already gone to check, so 1 reports a positive status from the rewind.
  return rc != 0 ? 1 : 0;
}

int runGetNext(LevRunContext* run) {
  if (!run->data || !run->data->dataSet) return 0;
  return xybyget(run->data->dataSet);
}

int runGetInitAcrossBy(LevRunContext* run) {
  if (run->data && run->data->dataSet) check(xopnt(run->data->dataSet, 1));
  return 0;
}

int runGetNextAcrossBy(LevRunContext* run) {
  if (!run->data || !run->data->dataSet) return 0;
  int rc = xoget(run->data->dataSet, 11);
  check(rc);
  // A non-negative code other than kDataOk also yields 0, so callers see 1 for an observation read
  // and 0 otherwise.
  return rc == kDataOk ? 1 : 0;
}

}  // namespace qrv
