#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "effects/constructed.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

constexpr int kDetailCatalog = 848;

std::int32_t call(YdlObject* obj, std::int32_t method, std::initializer_list<MethodArg> args) {
  std::vector<MethodArg> a(args);
  const std::int32_t status = wobmth(obj, nullptr, method, static_cast<std::int32_t>(a.size()), a.empty() ? nullptr : a.data());
  return status < 0 ? zydlexit(status) : status;
}

void end(YdlObject* obj) {
  const YdlDirectOp& op = obj->cls->destroy;
  const std::int32_t status = op.descriptor && op.descriptor->fn ? op.descriptor->fn(obj, op.data, kYdlEndCode, 0, nullptr) : kYdlUnknownMethod;
  if (status < 0) zydlexit(status);
}

TextHandle text(std::string_view s) { return ydltxt(s.data(), static_cast<std::int32_t>(s.size())); }

// A catalog-848 message with the statement name as its insert, as a text object.
TextHandle named(int number, std::string_view name) {
  std::array<char, 512> buffer{};
  const int length = xpmstr(buffer, kDetailCatalog, number, name);
  return ydltxt(buffer.data(), std::max(length, 0));
}

YdlObject* create(YdlObject* manager, const char* kind, const char* name, TextHandle label, TextHandle second) {
  YdlObject* table = nullptr;
  call(manager, kYdlCreate,
       {argCounted(kKeyFamily, "ydl"), argCounted(kKeyKind, kind), argObjectSlot(kKeyCreated, &table), argInt(kKeyParent, -1),
        argText(kKeyName, ydltxt(name, -1)), argText(kKeyLabel, label), argText(kKeySecondText, second)});
  return table;
}

void header(YdlObject* table, TextHandle label) {
  call(table, kYdlSetDynamics, {argText(kKeyDynamicName, ydltxt("Header", -1)), argText(kKeyDynamicValue, label)});
}

// The levels of a multimember or collection effect: their count and their names joined by the
// delimiter, cut after 253 characters with the delimiter and "...".
void levelInfo(YdlObject* manager, const EftRec& x) {
  const bool mm = x.kind == 1;
  const TextHandle label = named(mm ? 906 : 908, eftStatementName(x));
  YdlObject* table = create(manager, "data", mm ? "MMLevelInfo" : "CollectionLevelInfo", label, ydlmsg(kDetailCatalog, 907));
  std::string values;
  const char delimiter = x.delimiter ? x.delimiter : ' ';
  for (int c = 0; c < x.nColumns && x.levelNames; ++c) {
    const std::string name(x.levelNames[c] ? x.levelNames[c] : "", static_cast<std::size_t>(x.levelNameLens ? x.levelNameLens[c] : 0));
    if (c == 0) {
      values = name;
      if (values.size() > 253) values.clear();
    } else if (values.size() + 1 + name.size() < 253) {
      values += delimiter + name;
    } else {
      values += delimiter;
      values += "...";
      break;
    }
  }
  std::int32_t levels = x.nColumns;
  call(table, kYdlAddColumn, {argInt(kKeyDataType, kColInt32), argCell(kKeyCell, &levels), argText(kKeyName, ydltxt("Levels", -1))});
  const auto a = static_cast<std::int32_t>(values.size());
  if (a > 0)
    call(table, kYdlAddColumn, {argInt(kKeyDataType, kColChar), argCell(kKeyCell, values.data()), argInt(kKeyLength, a),
                                argText(kKeyName, ydltxt("Values", -1))});
  call(table, kYdlSetDynamics, {argText(kKeyDynamicName, ydltxt("WD", -1)), argInt(kKeyDynamicValue, std::min(a, 50))});
  call(table, kYdlEndColumns, {});
  header(table, label);
  YdlObject* output = nullptr;
  call(manager, kYdlBindTemplate,
       {argObjectSlot(kKeyObject, &output), argObject(kKeyObject, table), argText(kKeyTemplate, ydltxt("Stat.KVTSELECT.LevelInfo", -1))});
  call(table, kYdlEmitRow, {});
  call(table, kYdlClose, {});
  call(manager, kYdlFinishOutput, {argObject(kKeyObject, output)});
}

void factoidRow(YdlObject* factoid, int number, MethodArg value) {
  call(factoid, kYdlFactoidRow, {argText(kKeyLabel, ydlmsg(kDetailCatalog, number)), value});
}

void polynomialDetails(YdlObject* manager, const EftRec& x) {
  const EftPolyRec* p = x.poly;
  const TextHandle label = named(950, eftStatementName(x));
  YdlObject* f = create(manager, "factoid", "PolynomialDetails", label, ydlmsg(kDetailCatalog, 963));
  factoidRow(f, 951, argInt(kKeyDynamicValue, p->nVars));
  factoidRow(f, 952, argInt(kKeyDynamicValue, p->degree));
  if (p->mDegree != p->degree) factoidRow(f, 953, argInt(kKeyDynamicValue, p->mDegree));
  factoidRow(f, 954, argInt(kKeyDynamicValue, p->nTerms));
  if (p->standardize != kStdNone) {
    const int method = p->method == kStdMoments ? 956 : p->method == kStdWMoments ? 957 : 958;
    factoidRow(f, 955, argText(kKeyDynamicValue, ydlmsg(kDetailCatalog, method)));
    factoidRow(f, 959, argText(kKeyDynamicValue, ydlmsg(kDetailCatalog, 959 + p->standardize)));
  }
  end(f);
}

void lagInfo(YdlObject* manager, const LevContext* d, const EftRec& x) {
  const EftLagRec* lag = x.lag;
  auto name = [&](const VarDescriptor* v) { return v ? text(v->nameView()) : ydltxt("", 0); };
  YdlObject* f = create(manager, "factoid", "LagInfo", named(980, eftStatementName(x)), ydlmsg(kDetailCatalog, 981));
  factoidRow(f, 982, argInt(kKeyDynamicValue, lag->nLag));
  factoidRow(f, 983, argText(kKeyDynamicValue, name(d->classVars[lag->periodVar].var)));
  factoidRow(f, 984, argText(kKeyDynamicValue, name(d->classVars[lag->lagVar].var)));
  if (lag->roleVar >= 0) factoidRow(f, 985, argText(kKeyDynamicValue, name(d->contVars[lag->roleVar].var)));
  if (lag->nWithin == 1) {
    factoidRow(f, 986, argText(kKeyDynamicValue, name(d->classVars[lag->within[0]].var)));
  } else {
    for (int i = 0; i < lag->nWithin; ++i)
      call(f, kYdlFactoidRow, {argText(kKeyLabel, ydlmsgs(kDetailCatalog, 987, i + 1)),
                               argText(kKeyDynamicValue, name(d->classVars[lag->within[i]].var))});
  }
  end(f);
}

}  // namespace

void zlevPrintEftDetails(YdlObject* manager, const LevContext* d) {
  bool any = false;
  for (int k = 0; k < d->nEft; ++k) any |= d->efts[k].details != 0;
  if (!any) return;
  YdlObject* info = nullptr;
  call(manager, kYdlCreateGroup,
       {argObjectSlot(kKeyCreated, &info), argText(kKeyName, ydltxt("ConstructedEffectInfo", -1)), argInt(kKeyGroupFlag, 0),
        argText(kKeyLabel, ydlmsg(kDetailCatalog, 905))});
  for (int k = 0; k < d->nEft; ++k) {
    const EftRec& x = d->efts[k];
    if (!x.details || !x.stmtFirst) continue;
    const std::string_view name = eftStatementName(x);
    YdlObject* group = nullptr;
    call(manager, kYdlCreateGroup,
         {argObjectSlot(kKeyCreated, &group), argText(kKeyName, ydltxts("%*s", 3, static_cast<std::int32_t>(name.size()), name.data())),
          argInt(kKeyGroupFlag, 1), argText(kKeySecondText, ydltxt("ConstructedEffect", -1))});
    switch (x.kind) {
      case 1:
      case 2: levelInfo(manager, x); break;
      case 4: polynomialDetails(manager, x); break;
      case 5: lagInfo(manager, d, x); break;
      default: break;  // the spline and lag-design tables are not written yet
    }
    end(group);
  }
  end(info);
}

}  // namespace qrv
