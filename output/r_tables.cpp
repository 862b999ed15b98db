/*
 * Prints the residual covariance block of selected subjects, and its correlations, Cholesky
 * factor, inverse and inverse factor, as tables. QrvTableR merges the kinds' subject lists and
 * reads the utility data file forward, subject by subject and GROUP level by GROUP level, noting
 * the block position of each row. For a listed subject it picks those rows and columns out of the
 * R blocks, and SubjectTables prints one table per requested kind from the picked parts.
 * LevelColumns supplies the cells that name each row by its REPEATED level. Table columns are
 * bound to buffers that are refilled before each row is emitted, so those buffers must stay in
 * place while a table is open.
 */
#include "output/r_tables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "levelize/design.h"
#include "mme/equations.h"
#include "mme/equations_internal.h"
#include "mme/ginverse.h"
#include "mme/group_memory.h"
#include "mme/matrix_status.h"
#include "mme/util_rows.h"
#include "output/effect_names.h"
#include "output/table_kit.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

using namespace tables;

// The tables in the order one subject prints them.
struct RTableKind {
  const char* name;
  int title;
  const char* templateName;
  // Pointer to the RepeatedSpec member that lists the subjects of this kind, so one loop can serve
  // the five requests.
  std::int32_t* RepeatedSpec::*list;
};
// Indexed by Kind: the order here and in the enum must stay the same.
constexpr RTableKind kKinds[] = {
    {"R", 635, "Stat.Quorvel.R", &RepeatedSpec::rList},
    {"RCorr", 643, "Stat.Quorvel.RCorr", &RepeatedSpec::rcorrList},
    {"CholR", 639, "Stat.Quorvel.CholR", &RepeatedSpec::rcList},
    {"InvR", 637, "Stat.Quorvel.InvR", &RepeatedSpec::riList},
    {"InvCholR", 641, "Stat.Quorvel.InvCholR", &RepeatedSpec::rciList},
};
enum Kind { kR, kRCorr, kCholR, kInvR, kInvCholR };

// list[0] is the count and the zero-based subject numbers follow. They must ascend for the binary
// search; a null list names no subject.
bool listed(const std::int32_t* list, std::int64_t s) {
  return list && std::binary_search(list + 1, list + 1 + list[0], static_cast<std::int32_t>(s));
}

// Reads a symmetric matrix held as its lower triangle by rows. Indices above the diagonal are
// swapped: (1,2) reads a[2*3/2 + 1] = a[4].
double packed(const double* a, std::int64_t i, std::int64_t j) { return i >= j ? a[i * (i + 1) / 2 + j] : a[j * (j + 1) / 2 + i]; }

// The subject's label: its number, or the SUBJECT= effect's level text.
std::string subjectLabel(QrvContext* ctx, const RepeatedSpec& rep, std::int64_t level) {
  const EffectRec* effect = rep.subjectEffectRec;
  // Without a design, or with a continuous variable in the effect, there is no level text to show,
  // so the zero-based level is printed as a number from 1.
  if (!effect || effect->nCont > 0 || !ctx->subjectDesign) return "Subject " + std::to_string(level + 1);
  std::vector<char> text(static_cast<std::size_t>(ctx->subjectDesign->sumWidth) + 300);
  const std::int32_t length = EffectName(text.data(), ctx->subjectDesign, effect, level, 0);
  // The length is capped at the buffer's size, so the string is never built from beyond it.
  return std::string(trimRight(text.data(), std::min<std::int32_t>(length, static_cast<std::int32_t>(text.size()))));
}

// The level of the REPEATED effect that each row of a table holds, in one column per CLASS
// variable of the effect before Row, as the tables of the equations name their rows: the rows
// follow the subject's observations, whose positions (UN(i,j), the lags of AR(1)) are their
// levels' places in the order of the levels.
class LevelColumns {
 public:
  explicit LevelColumns(const QrvContext* ctx) {
    const RepeatedSpec& rep = *ctx->repeated;
    effect_ = rep.effectRec;
    design_ = effect_ ? effect_->design : nullptr;
    // Returning here leaves slots_ empty, which is the sign addColumns and load test: the tables
    // then have no level columns and start with Row.
    if (!design_ || effect_->nCont > 0 || effect_->nParts > 0 || effect_->nAllClass < 1 || !effect_->allClass) return;
    const std::int32_t c = design_->nClass;
    slotWidth_ = 1;
    // One common slot width lets variable v start at v * slotWidth_ in slots_, whatever its own
    // width.
    for (std::int32_t v = 0; v < c; ++v) slotWidth_ = std::max(slotWidth_, design_->classVars[v].width);
    name_.assign(static_cast<std::size_t>(design_->sumWidth) + 300, ' ');
    slots_.assign(static_cast<std::size_t>(c) * static_cast<std::size_t>(slotWidth_), ' ');
    lengths_.assign(static_cast<std::size_t>(c), 0);
    raw_.assign(static_cast<std::size_t>(c), 0.0);
    widths_.assign(static_cast<std::size_t>(c), 1);
    // A trial pass over the effect's levels finds the longest text of each variable, so column
    // widths are known before a table is opened and are the same for each subject.
    for (std::int64_t position = 0; position < effect_->nColumns; ++position) {
      load(position);
      for (std::int32_t i = 0; i < effect_->nAllClass; ++i) {
        const std::int32_t v = effect_->allClass[i];
        widths_[static_cast<std::size_t>(v)] = std::max(widths_[static_cast<std::size_t>(v)], lengths_[static_cast<std::size_t>(v)]);
      }
    }
  }

  // Binds the columns to the addresses of raw_ and slots_. The vectors must not be resized
  // afterwards, as load writes the next row's cells into the same storage.
  void addColumns(TableContext* tc) {
    if (slots_.empty()) return;
    for (std::int32_t i = 0; i < effect_->nAllClass; ++i) {
      const std::int32_t v = effect_->allClass[i];
      const OutputVariable var = outputVariable(design_->classVars[v].var);
      const std::int32_t width = widths_[static_cast<std::size_t>(v)];
      if (var.numeric)
        QrvAddColumnV(tc, 0, &var, &raw_[static_cast<std::size_t>(v)], width, "NumVar", 1);
      else
        QrvAddColumnV(tc, 0, &var, slots_.data() + static_cast<std::ptrdiff_t>(v) * slotWidth_, width, "Var", 1);
    }
  }

  // The cells of the row at this position of the block.
  void load(std::int64_t position) {
    if (slots_.empty()) return;
    EffectNam1(name_.data(), slots_.data(), lengths_.data(), raw_.data(), design_, effect_, position, slotWidth_, 0);
  }

 private:
  const EffectRec* effect_ = nullptr;
  const LevContext* design_ = nullptr;
  std::int32_t slotWidth_ = 0;
  std::vector<char> name_, slots_;
  std::vector<std::int32_t> lengths_, widths_;
  std::vector<double> raw_;
};

// One table of one subject: T rows of the blocks of the subject's groups, each block at its offset.
class SubjectTables {
 public:
  SubjectTables(QrvContext* ctx, std::int64_t groups, MatrixObject** blocks, const std::vector<std::vector<std::int64_t>>& positions,
                LevelColumns& levels, double* copy, double* row)
      : ctx_(ctx), groups_(groups), blocks_(blocks), positions_(positions), levels_(levels), copy_(copy), row_(row) {
    // The blocks must already have the subject's size: groups with 3 and 2 rows give a table of 5
    // rows and columns.
    for (std::int64_t g = 0; g < groups; ++g) total_ += blocks[g]->order;
  }

  void print(Kind kind, const std::string& label) {
    const RTableKind& k = kKinds[kind];
    TableContext* tc = ctx_->tables;
    std::array<char, 512> title{};
    const int length = std::max(xpmstr(std::span<char>(title), kCatalog, k.title, label), 0);
    QrvSetUpTable(tc, k.name, title.data(), length, 0);
    std::int64_t rowNumber = 0;
    levels_.addColumns(tc);
    QrvAddColumnL(tc, "Row", &rowNumber, 265);
    for (std::int64_t c = 1; c <= total_; ++c) {
      const std::string name = "Col" + std::to_string(c);
      QrvAddColumnDG(tc, name.substr(0, 8).c_str(), &row_[c - 1], nullptr, 266, c, "Col");
    }
    endColumns(tc);
    QrvOutputTable(tc, k.templateName);
    std::int64_t offset = 0;
    for (std::int64_t g = 0; g < groups_; ++g) {
      MatrixObject& block = *blocks_[g];
      const std::int64_t n = block.order;
      double* m = block.packedData;
      // R and RCorr read the block itself; the other kinds read copy_, which has to be filled
      // before the block's first row.
      if (kind == kCholR || kind == kInvR || kind == kInvCholR) derive(kind, m, n);
      for (std::int64_t i = 0; i < n; ++i) {
        // Rows of different GROUP levels are uncorrelated, so columns outside this block show 0.
        // With blocks of 3 and 2 rows, the second has offset 3 and fills columns 4 and 5.
        std::fill(row_, row_ + total_, 0.0);
        double* cells = row_ + offset;
        for (std::int64_t j = 0; j < n; ++j) {
          switch (kind) {
            case kR: cells[j] = packed(m, i, j); break;
            case kRCorr: cells[j] = correlation(m, i, j); break;
            case kInvR: cells[j] = packed(copy_, i, j); break;
            case kCholR:
            // The factors are lower triangular. Without the test, packed would mirror the lower
            // part into the cells above the diagonal.
            case kInvCholR: cells[j] = j <= i ? packed(copy_, i, j) : 0.0; break;
          }
        }
        rowNumber = offset + i + 1;
        levels_.load(positions_[static_cast<std::size_t>(g)][static_cast<std::size_t>(i)]);
        emitRow(tc);
      }
      offset += n;
    }
    QrvCloseTable(tc);
  }

 private:
  // A variance not above the SINGULAR= tolerance gives a missing correlation, though the diagonal
  // is 1 regardless. Variances 4 and 9 with covariance 3 give 3 / sqrt(36) = 0.5.
  double correlation(double* m, std::int64_t i, std::int64_t j) const {
    if (i == j) return 1.0;
    const double tol = ctx_->singular;
    const double di = packed(m, i, i), dj = packed(m, j, j);
    if (!(di > tol) || !(dj > tol)) return missingValue();
    return packed(m, i, j) / std::sqrt(di * dj);
  }

  // The factor, inverse or inverse factor of one block, in the copy. What a block that is not
  // positive definite leaves there is what the table shows.
  void derive(Kind kind, const double* m, std::int64_t n) {
    // The block itself must stay R, because the subject's later tables start from it again.
    std::copy(m, m + n * (n + 1) / 2, copy_);
    double logDet = 0;
    std::int64_t rank = 0;
    std::int16_t pd = 1;
    if (n == 0) return;
    if (kind == kInvR) {
      QrvGinverse4(copy_, n, &logDet, &rank, 0, kPackLowerByRows, ctx_->singChol, &pd);
      return;
    }
    QrvGinverse4(copy_, n, &logDet, &rank, 1, kPackLowerByRows, ctx_->singChol, &pd);
    // The inverse factor takes two steps in place: the root is formed first, then inverted, each
    // with its own tolerance.
    if (kind == kInvCholR) QrvGinverse3(copy_, n, &logDet, &rank, 1, kPackLowerByRows, ctx_->singRes);
  }

  QrvContext* ctx_;
  std::int64_t groups_;
  MatrixObject** blocks_;
  const std::vector<std::vector<std::int64_t>>& positions_;  // of each block's rows, by GROUP level
  LevelColumns& levels_;
  // Both buffers belong to QrvTableR: copy_ has room for one full block's triangle, row_ for the
  // full order of each group's block.
  double* copy_;
  double* row_;
  std::int64_t total_ = 0;
};

}  // namespace

// Adds a counted list to *merged by insertion, keeping it ascending; the added list may be in any
// order and duplicates stay. {2,1,4} with {2,4,0} becomes {4,0,1,4,4}. The old array is freed and
// replaced, so no other pointer to it may be kept.
void QrvMergeList(const std::int32_t* list, std::int32_t** merged) {
  if (!list) return;
  const std::int32_t add = list[0];
  const std::int32_t old = *merged ? (*merged)[0] : 0;
  auto* block = poolArray<std::int32_t>(stepPool(), static_cast<std::size_t>(old) + add + 1, 0x3004);
  if (!block) xexit(1016);
  if (*merged) {
    std::copy(*merged, *merged + old + 1, block);
    vmfree_handler(stepPool(), *merged, -1, 4);
  }
  block[0] = old + add;
  std::int32_t count = old;
  for (std::int32_t k = 1; k <= add; ++k) {
    const std::int32_t v = list[k];
    std::int32_t at = count;
    // Entries above v move up one place from the end; the new array was sized for both lists, so
    // there is room.
    while (at > 0 && block[at] > v) {
      block[at + 1] = block[at];
      --at;
    }
    block[at + 1] = v;
    ++count;
  }
  *merged = block;
}

std::int32_t QrvTableR(QrvContext* ctx) {
  if (!ctx->printFlags.rAny || !ctx->repeated) return 0;
  if (!ctx->namesMeasured) MaxName(ctx);
  RepeatedSpec& rep = *ctx->repeated;
  UtilFile* file = rewindUtData(ctx);
  const std::int64_t n = rep.blockOrder, G = rep.groupCount;
  if (n <= 0 || G <= 0) return 0;
  const std::int64_t width = ctx->maxRowNonzeros + 2;
  // The product is checked in floating point before the integer one sizes the buffers, where it
  // could overflow.
  checkElementCount(static_cast<double>(n) * static_cast<double>(width));
  AllocatorScratch<std::int64_t> rowIndex(ctx, n * width);
  AllocatorScratch<double> rowValue(ctx, n * width), row(ctx, G * n), copy(ctx, n * (n + 1) / 2);
  // The positions of the current subject's rows, by GROUP level.
  std::vector<std::vector<std::int64_t>> positions(static_cast<std::size_t>(G));
  LevelColumns levels(ctx);

  MatrixManager* manager = ctx->matrixManager;
  // One block per GROUP= level holds the current subject's rows and columns of it.
  std::vector<MatrixObject*> objects(static_cast<std::size_t>(G), nullptr);
  // Releases the blocks on the early return below as well as at the end; declared after the
  // vector, it runs while the pointers still exist.
  struct Release {
    MatrixManager* manager;
    std::vector<MatrixObject*>& objects;
    ~Release() {
      for (MatrixObject*& o : objects)
        if (o) manager->releaseObject(&o);
    }
  } release{manager, objects};
  for (MatrixObject*& o : objects) qrvMatrixCheck(manager->createDense(&o, n));

  std::int32_t* merged = nullptr;
  for (const RTableKind& k : kKinds) QrvMergeList(rep.*k.list, &merged);
  if (!merged) return 0;
  // The greatest listed subject is the last entry, so reading can stop there. With 10 subjects, a
  // greatest entry of 3 gives last = 3 and one of 20 gives 9; an empty list gives -1 and no pass.
  const std::int64_t last =
      merged[0] > 0 ? std::min<std::int64_t>(rep.subjectCount, std::int64_t{merged[merged[0]]} + 1) - 1 : -1;
  QrvBuildRmat(ctx, 0);

  // Unlisted subjects are passed through too: their rows must be read to bring the file to the
  // next subject.
  for (std::int64_t s = 0; s <= last; ++s) {
    const bool wanted = listed(merged, s);
    for (std::int64_t g = 0; g < G; ++g) {
      const std::int64_t rows = rep.blockRows[s * G + g];
      // Positions outside the block (a level the design does not have) are read past, not shown.
      std::vector<std::int64_t>& at = positions[static_cast<std::size_t>(g)];
      at.clear();
      for (std::int64_t a = 0; a < rows; ++a) {
        std::int64_t count = 0;
        const std::int64_t k = static_cast<std::int64_t>(at.size());
        // The slot is held at n - 1, so rows beyond a full block are still read without running
        // past the buffer.
        std::int64_t* index = &rowIndex[std::min(k, n - 1) * width];
        QrvReadData(file, fitOrigin(ctx), &count, index, &rowValue[std::min(k, n - 1) * width]);
        // The position is the second entry after the row's nonzeros, which is why width has 2
        // added.
        const std::int64_t p = index[count + 1];
        if (p >= 0 && p < n && k < n) at.push_back(p);
      }
      const std::int64_t k = static_cast<std::int64_t>(at.size());
      MatrixObject& object = *objects[static_cast<std::size_t>(g)];
      // The block's order carries the number of kept rows to SubjectTables; a group without rows
      // gets order 0 and adds nothing to the table.
      if (object.order != k) qrvMatrixCheck(object.resize(k));
      std::fill(object.packedData, object.packedData + k * (k + 1) / 2, 0.0);
      if (!wanted || k == 0) continue;
      const double* r = qrvMatrixObject(rep.blockObjects ? rep.blockObjects[g] : nullptr).packedData;
      // Kept positions 0 and 2 take r[0], r[3] and r[5], the entries (0,0), (2,0) and (2,2). Going
      // through packed also serves rows whose positions do not ascend.
      for (std::int64_t a = 0; a < k; ++a)
        for (std::int64_t b = 0; b <= a; ++b) object.packedData[a * (a + 1) / 2 + b] = packed(r, at[a], at[b]);
    }
    if (!wanted) continue;
    // The lists count subjects in file order, while the label needs the SUBJECT= level, taken from
    // the subject's first group entry.
    const std::string label = subjectLabel(ctx, rep, rep.subjectIds ? rep.subjectIds[s * G] : s);
    SubjectTables subject(ctx, G, objects.data(), positions, levels, copy.get(), row.get());
    for (int kind = kR; kind <= kInvCholR; ++kind)
      if (listed(rep.*kKinds[kind].list, s)) subject.print(static_cast<Kind>(kind), label);
  }
  vmfree_handler(stepPool(), merged, -1, 4);
  return 0;
}

}  // namespace qrv
