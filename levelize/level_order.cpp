/*
 * Puts the levels of a CLASS variable in their final order and derives what depends on it. zlevlls
 * turns the level tree into a list, copies texts and raw values into pool arrays and calls
 * zlevror, which packs one sort key per level, sorts the keys with ShellSort and applies the
 * permutation to texts and raw values together. zlevror then resolves the reference level in the
 * sorted order, may move it last, and builds the coding matrix. Only then does zlevlls fill the
 * index caches and a text-ordered view of the levels.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "levelize/run_context.h"
#include "levelize/threaded_set.h"
#include "numerics/qr_bspline.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

constexpr std::int32_t kPlain = 0x3004 | kPoolNoFail;

}  // namespace

// The result is exactly -1, 0 or 1, because ShellSort tests it for equality with a direction.
// Missing doubles sort below numbers and equal each other. Codes other than 'D' and 'L' compare
// `length` bytes as unsigned characters.
int SortKeyCompare(const void* va, const void* vb, char code, int length) {
  const char* a = static_cast<const char*>(va);
  const char* b = static_cast<const char*>(vb);
  if (code == 'D') {
    double x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (isMissing(x)) return isMissing(y) ? 0 : -1;
    if (isMissing(y)) return 1;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (code == 'L') {
    std::int64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  int c = std::memcmp(a, b, static_cast<std::size_t>(length));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

struct KeyCode {
  int direction;
  char letter;
};
// "-L" gives {-1, 'L'}. A null or empty code gives a blank letter, which SortKeyCompare handles as
// plain bytes.
KeyCode parseCode(const char* code) {
  if (!code || !*code) return {1, ' '};
  if (code[0] == '-') return {-1, code[1]};
  return {1, code[0]};
}

// Bytes an exchange moves: the key, or for "X" the first 8 bytes and the secondary part.
int swapSize(const KeyCode& p, const KeyCode& s, int keySize) {
  const int secondSize = (s.letter == 'D' || s.letter == 'L') ? 8 : keySize - 8;
  return p.letter == 'X' ? 8 + secondSize : (p.letter == 'D' || p.letter == 'L' ? 8 : keySize);
}

void swapRecords(char* a, char* b, int size, char* tmp) {
  std::memcpy(tmp, a, static_cast<std::size_t>(size));
  std::memcpy(a, b, static_cast<std::size_t>(size));
  std::memcpy(b, tmp, static_cast<std::size_t>(size));
}

}  // namespace

// Each exchange is repeated in perm, so a perm that starts as 0..n-1 ends with perm[k] naming the
// record now at place k; it may be null. The sort is not stable: keys 2, 2, 1, 3 exchange the
// first and third at gap 2, which reverses the two equal ones.
void ShellSort(void* records, std::int64_t n, std::int64_t* perm, const char* primary, const char* secondary,
               int keySize, int stride) {
  const KeyCode p = parseCode(primary), s = parseCode(secondary);
  char* base = static_cast<char*>(records);
  const int secondSize = (s.letter == 'D' || s.letter == 'L') ? 8 : keySize - 8;
  std::vector<char> tmp(static_cast<std::size_t>(keySize > 8 ? keySize : 8));
  auto rec = [&](std::int64_t k) { return base + k * stride; };
  // A pair is exchanged only when the comparison equals the direction, so equal keys stay put. For
  // 'X' the second part decides ties alone, with its own direction: "-X" with "S" puts large
  // counts first and equal counts in ascending text order.
  auto outOfOrder = [&](const char* a, const char* b) {
    if (p.letter == 'X') {
      int c = SortKeyCompare(a, b, 'L', 8);
      if (c != 0) return c == p.direction;
      return SortKeyCompare(a + 8, b + 8, s.letter, secondSize) == s.direction;
    }
    return SortKeyCompare(a, b, p.letter, keySize) == p.direction;
  };
  const int size = swapSize(p, s, keySize);
  // The gaps halve down to 1 (5, 2, 1 for n = 10); the last pass is a plain insertion sort, which
  // guarantees the full order.
  for (std::int64_t gap = n / 2; gap > 0; gap /= 2) {
    for (std::int64_t i = gap; i < n; ++i) {
      for (std::int64_t j = i - gap; j >= 0 && outOfOrder(rec(j), rec(j + gap)); j -= gap) {
        swapRecords(rec(j), rec(j + gap), size, tmp.data());
        if (perm) std::swap(perm[j], perm[j + gap]);
      }
    }
  }
}

void SortRecordSwap(void* a, void* b, const char* primary, const char* secondary, int keySize) {
  const int size = swapSize(parseCode(primary), parseCode(secondary), keySize);
  std::vector<char> tmp(static_cast<std::size_t>(size > 0 ? size : 1));
  // memcpy must not get overlapping regions, so a record is not exchanged with itself.
  if (a != b) swapRecords(static_cast<char*>(a), static_cast<char*>(b), size, tmp.data());
}

namespace {

// The same gap sequence over text pointers compared over `width` bytes.
void sortTexts(char** texts, std::int32_t* index, int n, int width) {
  for (int gap = n / 2; gap > 0; gap /= 2)
    for (int i = gap; i < n; ++i)
      for (int j = i - gap; j >= 0 && std::memcmp(texts[j], texts[j + gap], static_cast<std::size_t>(width)) > 0; j -= gap) {
        std::swap(texts[j], texts[j + gap]);
        std::swap(index[j], index[j + gap]);
      }
}

}  // namespace

// The index is reset first, so on return index[k] is the original place of the text now at k.
int SortLevels(char** texts, std::int32_t* index, int n, int length) {
  for (int k = 0; k < n; ++k) index[k] = k;
  sortTexts(texts, index, n, length);
  return 0;
}

namespace {

bool isOrderLetter(std::int32_t l) { return std::strchr("DFIMXYZ", static_cast<char>(l)) != nullptr && l != 0; }

// Moves texts and raw values so that new level k is old level from[k].
void permuteLevels(char** levels, RawLevel* raw, const std::int64_t* from, int n, int width) {
  // Both arrays are copied first because a place written early may be the source of a later one.
  // The pointers in `levels` stay while the characters beneath them change.
  std::vector<char> texts(static_cast<std::size_t>(n) * static_cast<std::size_t>(width));
  std::vector<RawLevel> raws(raw, raw + n);
  for (int k = 0; k < n; ++k) std::memcpy(&texts[static_cast<std::size_t>(k) * width], levels[k], static_cast<std::size_t>(width));
  for (int k = 0; k < n; ++k) {
    std::memcpy(levels[k], &texts[static_cast<std::size_t>(from[k]) * width], static_cast<std::size_t>(width));
    raw[k] = raws[static_cast<std::size_t>(from[k])];
  }
}

// Mode 'T' draws nodes from ztreord until it returns null; otherwise the left links are followed,
// which needs ztrelst to have run. The nodes must run parallel to the caller's texts, since
// zlevror permutes those by node position.
std::vector<LevelNode*> nodesInListOrder(LevState* s, int i, char mode, int n) {
  std::vector<LevelNode*> nodes;
  nodes.reserve(static_cast<std::size_t>(n));
  if (mode == 'T') {
    for (TreeNode* t = ztreord(s->levelTree[i]); t; t = ztreord(s->levelTree[i])) nodes.push_back(asLevel(t));
  } else {
    for (TreeNode* t = s->levelTree[i]; t; t = t->left) nodes.push_back(asLevel(t));
  }
  return nodes;
}

// Coding matrix of the full-rank parameterizations: n x (n - 1), columns centred, orthonormalised
// and scaled so that each non-zero column has mean 0 and sum of squares n.
void buildCoding(MemPool* pool, ClassVarRec& c, int n) {
  c.coding = nullptr;
  const int code = c.paramCode;
  if (code == 0 || code == 2 || code == 4 || code == 7 || code == 9 || n < 2) return;
  // The size is worked out in double so that the check itself cannot overflow an integer.
  if (static_cast<double>(n - 1) * static_cast<double>(n) * 8.0 > 9007199254740992.0) {
    xpmlog(172, 405);
    xexit(1012);
  }
  const std::int64_t cols = n - 1;
  std::vector<double> m(static_cast<std::size_t>(n * cols), 0.0);
  auto at = [&](std::int64_t i, std::int64_t j) -> double& { return m[static_cast<std::size_t>(i * cols + j)]; };
  const int r = c.refIndex;
  for (int i = 0; i < n; ++i) {
    switch (code) {
      case 1:
      case 3:
        // Levels after the reference shift one column left, as the reference has no column. With
        // three levels and reference 1, rows 0 and 2 are (1, 0) and (0, 1); row 1 is (-1, -1)
        // under code 1 and stays zero under code 3.
        if (i < r) at(i, i) = 1.0;
        else if (i > r) at(i, i - 1) = 1.0;
        else if (code == 1)
          for (std::int64_t j = 0; j < cols; ++j) at(i, j) = -1.0;
        break;
      case 5: {
        // Column j holds power j + 1 of the level's number. Character levels get even steps from
        // -1 to 1 instead: -1, 0, 1 for n = 3. A zero row is already in place.
        const double x = c.var->type == kNumericVar ? c.rawValues[i].number
                                                    : (2.0 * i - n + 1) / static_cast<double>(n - 1);
        if (x != 0.0)
          for (std::int64_t j = 0; j < cols; ++j) at(i, j) = std::pow(x, static_cast<double>(j + 1));
        break;
      }
      case 8:
        // Row i starts with i ones: four levels give 000, 100, 110 and 111.
        for (std::int64_t j = 0; j < i && j < cols; ++j) at(i, j) = 1.0;
        break;
      case 10: {
        const double nd = n;
        const double k = std::sqrt(1.5 * nd / (nd * nd - 1.0));
        for (std::int64_t j = 0; j < cols; ++j) at(i, j) = j < i ? k : -k;
        break;
      }
      default: break;
    }
  }
  // Centring must come before zgsorth, whose columns combine these and so keep mean zero. For two
  // levels under code 8, (0, 1) becomes (-0.5, 0.5), then entries of size 0.7071, and size 1 after
  // scaling by sqrt(2).
  for (std::int64_t j = 0; j < cols; ++j) {
    double mean = 0.0;
    for (int i = 0; i < n; ++i) mean += at(i, j);
    mean /= n;
    for (int i = 0; i < n; ++i) at(i, j) -= mean;
  }
  c.coding = poolArray<double>(pool, static_cast<std::size_t>(n * cols), 0x3006 | kPoolNoFail);
  std::vector<double> rfac(static_cast<std::size_t>(cols * (cols + 1) / 2));
  zgsorth(n, static_cast<Count32>(cols), m.data(), c.coding, rfac.data());
  const double scale = std::sqrt(static_cast<double>(n));
  for (std::int64_t k = 0; k < n * cols; ++k) c.coding[k] *= scale;
}

}  // namespace

void zlevror(MemPool* pool, LevState* s, LevContext* d, int i, char** levels, char mode) {
  ClassVarRec& c = d->classVars[i];
  const int n = s->levelCount[i];
  const int w = c.width;
  if (!isOrderLetter(c.orderLetter)) c.orderLetter = d->orderLetter;
  // An index out of range that is none of the three markers falls back to the last level. A valid
  // index is kept and counts in the sorted order.
  if (c.refIndex != kRefQuoted && c.refIndex != kRefLast && c.refIndex != kRefFirst && (c.refIndex < 0 || c.refIndex >= n))
    c.refIndex = kRefLast;
  if (c.descending != 0 && c.descending != 1) c.descending = 0;
  const bool desc = c.descending == 1;
  const bool numeric = c.var->type == kNumericVar;

  char letter = static_cast<char>(c.orderLetter);
  // Numbers without a format are sorted by value, since as text "-1" comes before "-2". Only the
  // local letter changes; c.orderLetter stays 'M'.
  const bool converted = letter == 'M' && numeric && !c.var->hasFormat();
  if (converted) letter = 'I';
  if (n > 1 && (letter != 'M' || desc)) {
    std::vector<LevelNode*> nodes = nodesInListOrder(s, i, mode, n);
    // The first node's length serves for all of them, so a character variable's raw values must
    // share one length.
    const int rawLen = numeric ? 8 : nodes[0]->raw.length;
    int keySize = 8, stride = 8;
    const char* primary = desc ? "-L" : "L";
    const char* secondary = "";
    switch (letter) {
      case 'F': primary = desc ? "L" : "-L"; break;
      case 'I':
        primary = numeric ? (desc ? "-D" : "D") : (desc ? "-S" : "S");
        keySize = stride = rawLen;
        break;
      case 'M': primary = desc ? "-S" : "S"; keySize = stride = w; break;
      // The stride rounds w + 8 up to a multiple of 8: w = 5 gives a 13-byte key in a 16-byte
      // record.
      case 'X': primary = desc ? "X" : "-X"; secondary = desc ? "-S" : "S"; keySize = w + 8; stride = (w + 15) / 8 * 8; break;
      case 'Y': primary = desc ? "X" : "-X"; secondary = desc ? "-L" : "L"; keySize = stride = 16; break;
      case 'Z':
        primary = desc ? "X" : "-X";
        secondary = numeric ? (desc ? "-D" : "D") : (desc ? "-S" : "S");
        keySize = rawLen + 8;
        stride = (rawLen + 15) / 8 * 8;
        break;
      default: break;  // 'D'
    }
    std::vector<char> records(static_cast<std::size_t>(n) * static_cast<std::size_t>(stride), 0);
    std::vector<std::int64_t> perm(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      char* r = &records[static_cast<std::size_t>(k) * stride];
      const LevelNode* node = nodes[static_cast<std::size_t>(k)];
      perm[static_cast<std::size_t>(k)] = k;
      auto rawBytes = [&](char* to) {
        if (numeric) std::memcpy(to, &node->raw.number, 8);
        else std::memcpy(to, node->raw.bytes, static_cast<std::size_t>(rawLen));
      };
      switch (letter) {
        case 'D': std::memcpy(r, &node->firstSeen, 8); break;
        case 'F': std::memcpy(r, &node->freq, 8); break;
        case 'I': rawBytes(r); break;
        case 'M': std::memcpy(r, node->text, static_cast<std::size_t>(w)); break;
        case 'X': std::memcpy(r, &node->freq, 8); std::memcpy(r + 8, node->text, static_cast<std::size_t>(w)); break;
        case 'Y': std::memcpy(r, &node->freq, 8); std::memcpy(r + 8, &node->firstSeen, 8); break;
        case 'Z': std::memcpy(r, &node->freq, 8); rawBytes(r + 8); break;
        default: break;
      }
    }
    std::vector<char> before;
    if (converted) before = records;
    ShellSort(records.data(), n, perm.data(), primary, secondary, keySize, stride);
    // The flag is raised only when sorting by value really changed the order in which the levels
    // came in.
    if (converted && records != before && !desc && !d->flags.noOrderNote && c.orderChanged == 0) c.orderChanged = 1;
    permuteLevels(levels, c.rawValues, perm.data(), n, w);
  }

  // This waits for the sort because the index found is a place in the sorted order. Trimmed
  // lengths must agree as well as bytes, so a level that merely begins with the reference text
  // does not match.
  if (c.refIndex == kRefQuoted) {
    // The same justified and cut form as the level texts and the driver's check.
    const std::string ref = refLevelText(c);
    const int refLen = trimmedLength(ref.data(), static_cast<int>(ref.size()));
    int found = -1;
    for (int k = 0; k < n && found < 0; ++k)
      if (trimmedLength(levels[k], w) == refLen && std::memcmp(levels[k], ref.data(), static_cast<std::size_t>(refLen)) == 0) found = k;
    if (found < 0) {
      xpmlog(172, 394, c.var->nameView());
      xexit(3000);
    }
    c.refIndex = found;
  } else if (c.refIndex == kRefLast) {
    c.refIndex = n - 1;
  } else if (c.refIndex == kRefFirst) {
    c.refIndex = 0;
  }
  c.ownPlace = nullptr;
  // Moves the reference last and records where each level stood: four levels with reference 1 give
  // 0, 2, 3, 1, so new level 3 had place 1. zlevOrderKey reads ownPlace for the variable's own
  // order; null there means nothing moved.
  if (!d->flags.fullRank && c.refIndex != n - 1 && c.refInPlace == 0) {
    std::vector<std::int64_t> from;
    for (int k = 0; k < n; ++k)
      if (k != c.refIndex) from.push_back(k);
    from.push_back(c.refIndex);
    permuteLevels(levels, c.rawValues, from.data(), n, w);
    c.ownPlace = poolArray<std::int32_t>(pool, static_cast<std::size_t>(n), 0x3006 | kPoolNoFail);
    for (int k = 0; k < n; ++k) c.ownPlace[k] = static_cast<std::int32_t>(from[static_cast<std::size_t>(k)]);
  }
  buildCoding(pool, c, n);
}

std::int32_t zlevlls(MemPool* pool, LevState* s, LevContext* d, int i, char*** levelsOut) {
  ClassVarRec& c = d->classVars[i];
  ztrelst(&s->levelTree[i]);
  const int n = s->levelCount[i];
  const int w = c.width;
  const bool numeric = c.var->type == kNumericVar;
  char** levels = poolArray<char*>(pool, static_cast<std::size_t>(n), kPlain);
  char* texts = poolArray<char>(pool, static_cast<std::size_t>(n) * static_cast<std::size_t>(w), kPlain);
  c.sortedLevels = poolArray<char*>(pool, static_cast<std::size_t>(n), kPlain);
  c.sortedIndex = poolArray<std::int32_t>(pool, static_cast<std::size_t>(n), kPlain);
  c.levelCache = nullptr;
  c.rawValues = poolArray<RawLevel>(pool, static_cast<std::size_t>(n), 0x3006 | kPoolNoFail);
  int k = 0;
  for (TreeNode* t = s->levelTree[i]; t && k < n; t = t->left, ++k) {
    LevelNode* node = asLevel(t);
    // The texts share one block and have no terminators, so they must be read with the width.
    levels[k] = texts + static_cast<std::size_t>(k) * w;
    std::memcpy(levels[k], node->text, static_cast<std::size_t>(w));
    if (!c.keepBlanks) justifyLeft(levels[k], w);
    if (numeric) {
      c.rawValues[k].number = node->raw.number;
    } else {
      c.rawValues[k].length = node->raw.length;
      c.rawValues[k].bytes = poolArray<char>(pool, static_cast<std::size_t>(node->raw.length > 0 ? node->raw.length : 1), kPlain);
      std::memcpy(c.rawValues[k].bytes, node->raw.bytes, static_cast<std::size_t>(node->raw.length));
    }
  }
  *levelsOut = levels;
  // Must run before the caches and sorted arrays are made: it rewrites the texts beneath the
  // pointers in `levels`, and pointers sorted earlier would no longer be in text order.
  zlevror(pool, s, d, i, levels, 'L');
  threadedIndexCaches(s, d, i, levels);
  // sortedIndex leads from text order back to the level number: levels b, a, c give a, b, c with
  // 1, 0, 2.
  for (int j = 0; j < n; ++j) {
    c.sortedLevels[j] = levels[j];
    c.sortedIndex[j] = j;
  }
  sortTexts(c.sortedLevels, c.sortedIndex, n, w);
  return n;
}

}  // namespace qrv
