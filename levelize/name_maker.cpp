/*
 * Builds the names and labels of design columns from fixed-width, blank-padded texts. zmnalcl
 * hands out naming records with preset defaults; once the caller has chained the levels, zmnprcl
 * works out each level's label and name piece in place, and zmname joins these into the texts of
 * each column. zmname reads what zmnprcl has written, so zmnprcl must run first, and only once per
 * record. zmnsuff can then alter finished names, and two dump functions write the records to the
 * log.
 */
#include "levelize/name_maker.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "runtime/strings.h"

namespace qrv {
namespace {

// zmname and zmnduef use a literal 3 as its length, so text and length must change together.
constexpr const char* kDefaultJoiner = " * ";

void blank(char* text, int length) {
  if (length > 0) std::memset(text, ' ', static_cast<std::size_t>(length));
}

// VALIDVARNAME is read for every text: the option may change between steps.
bool anyNamesAllowed() {
  // An unreadable or short value counts as not allowed, so texts are then cleaned. The first three
  // letters decide, in either case.
  std::string value;
  if (xyrcgef("VALIDVARNAME", value) != 0 || value.size() < 3) return false;
  for (int k = 0; k < 3; ++k)
    if (std::toupper(static_cast<unsigned char>(value[static_cast<std::size_t>(k)])) != "ANY"[k]) return false;
  return true;
}

// A text made only of digits, signs, points and E (not leading) is a number: its signs and
// points become letters so that the text can stand in a name.
void cleanNumberLike(char* text, int length) {
  if (anyNamesAllowed()) return;
  const int t = wzstrip(text, length);
  if (t <= 0 || text[0] == 'E') return;
  // The whole text is checked before anything changes, so "1 2" stays as it is. strchr also finds
  // the closing zero, hence the separate test. "-1.5E+3" becomes "N1D5EP3".
  for (int k = 0; k < t; ++k)
    if (!std::strchr("1234567890.-+E", text[k]) || text[k] == '\0') return;
  for (int k = 0; k < t; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (std::isalnum(c) || c == '_') continue;
    text[k] = c == '+' ? 'P' : c == '-' ? 'N' : c == '.' ? 'D' : '_';
  }
}

// Left-aligns `length` characters and blanks everything from the first zero byte on.
void alignAndCut(char* text, int length) {
  int first = 0;
  while (first < length && text[first] == ' ') ++first;
  int end = first;
  while (end < length && text[end] != '\0') ++end;
  const int count = end - first;
  std::memmove(text, text + first, static_cast<std::size_t>(count));
  blank(text + count, length - count);
}

// By rule the level keeps max(nfl, 2) characters and the name gets the rest: nameLimit 20 and nfl
// 8 leave 12, which drops to 9 for "treatment" because trailing blanks are not counted. An nfl at
// or above the limit leaves no prefix.
int prefixLength(const ClassInfoName& r, int n) {
  const int e = (r.nameLimit < 1 || r.nameLimit > n) ? n : r.nameLimit;
  int prefix = r.cprefix >= 0 ? std::min(r.cprefix, n) : e - std::min(e, std::max(r.nfl, 2));
  if (prefix != 0) prefix = std::min(prefix, wzstrip(r.name, n));
  return prefix;
}

// The label prefix (P characters), the separator and the level text (L characters), fitted into
// one label field.
void fitLabel(char* out, const char* prefix, int P, const char* sep, int S, const char* text, int L, int lprefix) {
  P = std::clamp(P, 0, kLabelField);
  S = std::clamp(S, 0, kLabelField);
  L = std::clamp(L, 0, kLabelField);
  if (P == 0) {
    S = 0;
  } else if (P + S + L > kLabelField) {
    if (lprefix == -1) {
      // By rule the prefix gives way first: P = 200, S = 1 and L = 100 cut P to 155. With L above
      // 128 - S, both may be cut: P = 200 and L = 150 end as 128 and 127.
      if (L > 128 - S) {
        P = std::min(P, 128);
        L = std::max(kLabelField - P - S, 0);
      } else {
        P = kLabelField - L - S;
      }
    } else {
      // With a set prefix length the longer part loses one character at a time, down to 8, and
      // equal parts shrink together: 200 + 1 + 200 ends as 127 + 1 + 127. The separator shrinks
      // only while it is longer than both.
      while (P + S + L > kLabelField) {
        const int before = P + S + L;
        if (P >= L) {
          if (P > 8) --P;
          if (P <= L && L > 8) --L;
        } else if (L > 8) {
          --L;
        }
        if (S > P && S > L && S > 8) --S;
        if (P + S + L == before) break;  // nothing may shrink further: cut below
      }
    }
  }
  // Built in a local buffer because zmnprcl passes the same field as `text` and `out`.
  char result[kLabelField];
  blank(result, kLabelField);
  int at = 0;
  auto put = [&](const char* from, int count) {
    count = std::min(count, kLabelField - at);
    if (count > 0) std::memcpy(result + at, from, static_cast<std::size_t>(count));
    at += std::max(count, 0);
  };
  put(prefix, P);
  put(sep, S);
  put(text, L);
  std::memcpy(out, result, kLabelField);
}

}  // namespace

// Bounded by kNameField, as callers copy n characters into buffers of that size.
int zmnNameLength() { return std::clamp(zvnamlen(), 1, kNameField); }

ClassInfoName* zmnalcl(int count, MemPool* pool) {
  if (count <= 0) return nullptr;
  auto* records = static_cast<ClassInfoName*>(vmalcp_handler(pool, sizeof(ClassInfoName) * static_cast<std::size_t>(count), kPoolZeroFill));
  if (!records) return nullptr;
  const int n = zmnNameLength();
  // Fields not set here stay zero, which has a meaning: nameLimit 0 makes prefixLength use n, and
  // a null sepnv gives one blank.
  for (int k = 0; k < count; ++k) {
    ClassInfoName& r = records[k];
    blank(r.name, n);
    blank(r.spareName, n);
    blank(r.workText, kLabelField);
    blank(r.label, kLabelField);
    r.cprefix = r.lprefix = -1;
  }
  return records;
}

void zmzname(int mode, char* text, int length, int flag) {
  if (flag) {
    zname(mode, text, length);
    return;
  }
  // Alignment must come first, because cleanNumberLike gives up at a leading blank. `mode` plays
  // no part on this path.
  alignAndCut(text, length);
  cleanNumberLike(text, length);
}

void zmnconc(char* out, const char* a, const char* b, int outLen, int aLen, int bLen) {
  if (outLen <= 0) return;
  // The result is built in a separate string, so `out` may be one of the inputs, as with zmname's
  // running name. A null input counts as empty.
  std::string joined(a ? a : "", static_cast<std::size_t>(a ? std::max(wzstrip(a, aLen), 0) : 0));
  if (b) joined.append(b, static_cast<std::size_t>(std::max(wzstrip(b, bLen), 0)));
  joined.resize(static_cast<std::size_t>(outLen), ' ');
  std::memcpy(out, joined.data(), static_cast<std::size_t>(outLen));
}

// The accumulator must arrive blank-padded, since its end is found from its trailing blanks. An
// empty text adds no separator either.
int zmnlcon(char* acc, const char* text, int accLen, int textLen, const char* sep, int sepLen) {
  const int T = text ? std::max(wzstrip(text, textLen), 0) : 0;
  if (T == 0) return 0;
  int at = std::max(wzstrip(acc, accLen), 0);
  if (at > 0)
    for (int k = 0; k < sepLen && at < accLen; ++k) acc[at++] = sep[k];
  for (int k = 0; k < T && at < accLen; ++k) acc[at++] = text[k];
  return T;
}

void zmncomp(char* out, const char* a, const char* b, int outLen, int aLen, int bLen) {
  if (outLen <= 0) return;
  // `out` is cleared before the inputs are read, so it must not overlap them. Inner blanks go as
  // well: "a b" and "c" give "abc".
  blank(out, outLen);
  int at = 0;
  for (int k = 0; k < aLen && at < outLen; ++k)
    if (a[k] != ' ') out[at++] = a[k];
  for (int k = 0; k < bLen && at < outLen; ++k)
    if (b[k] != ' ') out[at++] = b[k];
}

void zmnjust(const char* source, char* out) {
  const int n = zmnNameLength();
  char text[kNameField];
  std::memcpy(text, source, static_cast<std::size_t>(n));
  alignAndCut(text, n);
  std::memcpy(out, text, static_cast<std::size_t>(n));
}

void zmnprcl(ClassInfoName* records, int count) {
  const int n = zmnNameLength();
  for (int r = 0; r < count; ++r) {
    ClassInfoName& rec = records[r];
    if (rec.numeric) {
      // The smallest indent of the level labels is removed from each: "  5" and " 10" lose one
      // blank and stay right-aligned. If it is still kLabelField, no label has any text and
      // nothing moves.
      int shared = kLabelField;
      for (LevelNameNode* v = rec.firstLevel; v; v = v->next) {
        int lead = 0;
        while (lead < kLabelField && v->label[lead] == ' ') ++lead;
        shared = std::min(shared, lead);
      }
      if (shared > 0 && shared < kLabelField)
        for (LevelNameNode* v = rec.firstLevel; v; v = v->next) {
          std::memmove(v->label, v->label + shared, static_cast<std::size_t>(kLabelField - shared));
          blank(v->label + kLabelField - shared, shared);
        }
    }
    const int prefix = prefixLength(rec, n);
    int P = std::max(wzstrip(rec.label, kLabelField), 0);
    if (rec.lprefix >= 0 && rec.lprefix < P) P = rec.lprefix;
    const char* sep = rec.sepnv ? rec.sepnv : " ";
    const int S = rec.sepnv ? rec.sepnvLen : 1;
    const int nameLen = std::min(prefix, std::max(wzstrip(rec.name, n), 0));
    for (LevelNameNode* v = rec.firstLevel; v; v = v->next) {
      // Overwrites the level's label with prefix, separator and text, so a second run would put
      // the prefix in twice.
      fitLabel(v->label, rec.label, P, sep, S, v->label, wzstrip(v->label, kLabelField), rec.lprefix);
      const int codedLen = v->codedLabel[0] == '\0' ? 0 : wzstrip(v->codedLabel, kLabelField);
      fitLabel(v->codedLabel, rec.label, P, sep, S, v->codedLabel, codedLen, rec.lprefix);
      if (v->codedName[0] != '\0') zmzname(0, v->codedName, n, 0);

      char level[kNameField];
      // Works on a copy, leaving cls unchanged. For name "dose" and level "1.5", cleaning gives
      // "1D5" and the joined piece is "dose1D5", unless VALIDVARNAME starts with ANY; zname is
      // applied last.
      std::memcpy(level, v->cls, static_cast<std::size_t>(n));
      alignAndCut(level, n);
      cleanNumberLike(level, n);
      blank(v->namePart, kNameField);
      zmnconc(v->namePart, rec.name, level, n, nameLen, n);
      zname(0, v->namePart, n);
    }
  }
}

void zmname(ColumnNameRec* records, int count) {
  const int n = zmnNameLength();
  for (int c = 0; c < count; ++c) {
    ColumnNameRec& col = records[c];
    const char* sep = col.sepint ? col.sepint : kDefaultJoiner;
    const int sepLen = col.sepint ? col.sepintLen : 3;

    char cls[kNameField], clsLabel[kLabelField];
    blank(cls, kNameField);
    blank(clsLabel, kLabelField);
    for (int j = 0; j < col.nways; ++j) {
      const LevelNameNode* v = col.levelNodes[j];
      if (!v) continue;
      char piece[kNameField];
      const char* source;
      // Coded parts are joined here from the owner's prefix and codedName, so they need `owner`;
      // the others take the piece zmnprcl prepared.
      if (j < col.ncoded) {
        zmnconc(piece, v->owner->name, v->codedName, n, prefixLength(*v->owner, n), n);
        source = v->codedLabel;
      } else {
        std::memcpy(piece, v->namePart, kNameField);
        source = v->label;
      }
      zmnconc(cls, cls, piece, n, n, n);
      zmnlcon(clsLabel, source, kLabelField, kLabelField, sep, sepLen);
    }

    char cont[kNameField], contLabel[kLabelField];
    blank(cont, kNameField);
    blank(contLabel, kLabelField);
    const int clsLen = wzstrip(cls, n);
    for (int j = 0; j < col.nquant; ++j) {
      const QuantNameRec* q = col.quantNames[j];
      // Each later variable keeps room for at least one character.
      const int room = n + j + 1 - col.nquant - clsLen - wzstrip(cont, n);
      if (room > 0) zmnconc(cont, cont, q->name, n, n, std::min(room, n));
      if (wzstrip(q->label, kLabelField) > 0)
        zmnlcon(contLabel, q->label, kLabelField, kLabelField, sep, sepLen);
      else if (col.nquant > 1 || col.nways > 0)
        zmnlcon(contLabel, q->name, kLabelField, n, sep, sepLen);
    }

    blank(col.name, kNameField);
    if (col.quantFirst) zmnconc(col.name, cont, cls, n, n, n);
    else zmnconc(col.name, cls, cont, n, n, n);
    const char* first = col.quantFirst ? contLabel : clsLabel;
    const char* second = col.quantFirst ? clsLabel : contLabel;
    std::memcpy(col.label, first, kLabelField);
    zmnlcon(col.label, second, kLabelField, kLabelField, sep, sepLen);
  }
}

void zmnsuff(ColumnNameRec* records, int count, int maxLen, const char* suffix, int suffixLen, int atEnd) {
  const int n = zmnNameLength();
  if (maxLen < 1 || maxLen > n) maxLen = n;
  if (!suffix || suffixLen <= 0) return;
  suffixLen = std::min(suffixLen, maxLen);
  for (int c = 0; c < count; ++c) {
    char* name = records[c].name;
    const int t = std::min(wzstrip(name, n), maxLen);
    int start;
    // With suffix "_x", atEnd turns "dose12" into "dose_x". Otherwise the suffix is appended,
    // giving "dose12_x", or moved left to fit: maxLen 7 gives "dose1_x".
    if (atEnd) start = std::max(t - suffixLen, 0);
    else start = suffixLen + t < maxLen ? t : maxLen - suffixLen;
    std::memcpy(name + start, suffix, static_cast<std::size_t>(suffixLen));
  }
}

namespace {

void dashes() {
  xpfmtcr('-', 51);
  xpsn();
}

std::string_view field(const char* text, int width) {
  return {text, static_cast<std::size_t>(std::max(wzstrip(text, width), 0))};
}

}  // namespace

void zmnducl(const ClassInfoName* records, int count) {
  const int n = zmnNameLength();
  // The value returned here is given back to xpselec at the end, so a return in between would
  // leave the selection changed.
  const int previous = xpselec(0, -1);
  for (int r = 0; r < count; ++r) {
    const ClassInfoName& c = records[r];
    dashes();
    xpslog("name     = %*s.", n, std::string_view(c.name, static_cast<std::size_t>(n)));
    const bool noReference = wzstrip(c.reflev, n) == 0;
    xpslog("reflev   = %*s.", noReference ? -1 : n, std::string_view(c.reflev, static_cast<std::size_t>(n)));
    xpslog("label    = %*s.", field(c.label, kLabelField));
    xpslog("nfl      = %d.", c.nfl);
    xpslog("nflen    = %d.", c.nflen);
    xpslog("cprefix  = %d.", c.cprefix);
    xpslog("lprefix  = %d.", c.lprefix);
    xpslog("sepnv    = %*s.", c.sepnv ? c.sepnvLen : 0, std::string_view(c.sepnv ? c.sepnv : "", static_cast<std::size_t>(c.sepnv ? c.sepnvLen : 0)));
    xpslog("order    = %c.", c.order ? c.order : ' ');
    xpslog("varnum   = %d.", c.varnum);
    xpslog("nclasses = %d.", c.nclasses);
    xpslog("classnum = %d.", c.classnum);
    xpslog("index    = %d.", c.index);
    xpslog("numeric  = %d.", c.numeric);
    xpslog("reflevfound= %d.", c.reflevfound);
    xpslog("firstinfun= %d.", c.firstinfun);
    xpslog("orthcoding= %d.", c.orthcoding);
    for (const LevelNameNode* v = c.firstLevel; v; v = v->next) {
      dashes();
      xpslog("  class    = %*s.", n, std::string_view(v->cls, static_cast<std::size_t>(n)));
      xpslog("  label    = %*s.", field(v->label, kLabelField));
      xpslog("  freq     = %g.", v->freq);
      xpslog("   addflag = %d.", v->addflag);
      xpslog("  next     = %p.", static_cast<const void*>(v->next));
    }
  }
  dashes();
  xpoflsh();
  xpselec(0, previous);
}

// A column with both kinds of parts writes a CLASS line and a QUANT line. Names are added at their
// full width n, blanks included.
void zmnduef(const ColumnNameRec* records, int count) {
  const int n = zmnNameLength();
  const int previous = xpselec(0, -1);
  if (count >= 2) {
    dashes();
    xpslog("Name (func num,effect num,nways) -> vars -> levels");
    dashes();
  }
  for (int c = 0; c < count; ++c) {
    const ColumnNameRec& r = records[c];
    const std::string_view name(r.name, static_cast<std::size_t>(n));
    if (r.nways > 0) {
      std::string line = "CLASS: " + std::string(name) + " (" + std::to_string(r.funcNum) + "," + std::to_string(r.effectNum) + "," +
                         std::to_string(r.nways) + ") ->";
      for (int j = 0; j < r.nways; ++j) line += " " + std::string(r.levelNodes[j]->owner->name, static_cast<std::size_t>(n));
      line += " ->";
      for (int j = 0; j < r.nways; ++j) line += " " + std::string(r.levelNodes[j]->cls, static_cast<std::size_t>(n));
      xpslog("%*s", std::string_view(line));
    }
    if (r.nquant > 0) {
      std::string line = "QUANT: " + std::string(name) + " (" + std::to_string(r.funcNum) + "," + std::to_string(r.effectNum) + "," +
                         std::to_string(r.nquant) + ") ->";
      for (int j = 0; j < r.nquant; ++j) line += " " + std::string(r.quantNames[j]->name, static_cast<std::size_t>(n));
      xpslog("%*s", std::string_view(line));
    }
    const char* joiner = r.sepint ? r.sepint : kDefaultJoiner;
    const int joinerLen = r.sepint ? r.sepintLen : 3;
    xpslog("sepint   = %*s.", joinerLen, std::string_view(joiner, static_cast<std::size_t>(joinerLen)));
    if (count > 1) dashes();
  }
  xpoflsh();
  xpselec(0, previous);
}

}  // namespace qrv
