/*
 * Turns program files into a text record of what parsing made of them, in a form that can be
 * compared line by line. parseRecords picks the files and the data library, and record splits a
 * file into steps and runs them through QrvParse under runStep. During a step, effect actions and
 * then the statement nodes go into a per-step buffer, the actions by way of gRecordOut. The buffer
 * is written out once the step has ended, followed by the captured messages and the step code.
 */
#include "tests/shell/parse_records.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/log.h"
#include "host/program_steps.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "shell/effect_parser.h"
#include "shell/parse_driver.h"
#include "shell/statements.h"

namespace qrv::stmttest {
namespace {

// Buffer of the step now running, null between steps. The parser's callback signature has no room
// for a stream, so recordEffectAction finds it here.
std::ostringstream* gRecordOut = nullptr;

void recordEffectAction(ParserRecord* parser, const Token* token, const ActionRecord* a) {
  if (gRecordOut) {
    *gRecordOut << "  action " << a->code() << ' ' << a->argument();
    // The token of the actions that read one: names and the number after "@".
    const int code = a->code();
    if (code == 1 || code == 2 || code == 12) *gRecordOut << " '" << tokenText(token) << '\'';
    *gRecordOut << '\n';
  }
  // Forwarding keeps the parse real: zeffect still receives the action, after it has been
  // recorded.
  zeffect(parser, token, a);
}

// Hexadecimal floating point is exact, so values that differ in the last bit give different text;
// 0.5 prints as 0x1p-1 with glibc.
std::string hexDouble(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

void dumpIntList(std::ostream& out, const std::int32_t* v, int n) {
  for (int i = 0; i < n; ++i) out << ' ' << v[i];
}

void dumpEffect(std::ostream& out, const ParsedEffect* e) {
  out << "    effect type=" << e->type << " mark=" << e->mark << " name='" << (e->name ? e->name : "") << "' cont";
  dumpIntList(out, e->contList, e->nCont);
  out << " crossed";
  dumpIntList(out, e->crossed, e->nCrossed);
  out << " nested";
  dumpIntList(out, e->nested, e->nNested);
  out << " valueNested";
  dumpIntList(out, e->valueNested, e->nValueNested);
  for (int i = 0; i < e->nNestValues; ++i) out << " '" << std::string(e->nestValue(i), kNestValueWidth) << '\'';
  out << '\n';
}

// The first switch writes single values and returns with the line finished. The list types share
// the count printed after it and, except for effect lists, the closing newline.
void dumpSlot(std::ostream& out, int k, const OptionSlot& s) {
  out << "  slot " << k << " present=" << int(s.present) << " type=" << int(s.itemType);
  switch (s.itemType) {
    case kItemNumber:
      out << " number=" << hexDouble(s.value.number) << '\n';
      return;
    case kItemText:
      out << " text='" << static_cast<const char*>(s.items) << "' length=" << s.value.list.count << '\n';
      return;
    case kItemDataSet: {
      const auto* d = static_cast<const DataSetName*>(s.value.handle);
      // Default output names count up through the run; only their kind is stable.
      const bool counted = d->isDefault && std::string(d->library) == "WORK";
      out << " dataset='" << d->library << "'.'" << (counted ? "DATAn" : d->member) << "' default=" << d->isDefault << '\n';
      return;
    }
    default:
      break;
  }
  out << " count=" << s.value.list.count;
  switch (s.itemType) {
    case kItemNumberList:
      for (int i = 0; i < s.value.list.count; ++i) out << ' ' << hexDouble(static_cast<const double*>(s.items)[i]);
      break;
    case kItemTextList:
      for (int i = 0; i < s.value.list.count; ++i) {
        const TextItem& t = static_cast<const TextItem*>(s.items)[i];
        out << " '" << std::string(t.text, static_cast<std::size_t>(t.length)) << '\'';
      }
      break;
    case kItemNameList: {
      const char* text = nullptr;
      int length = 0;
      // The loop ends at zgetnmr's first nonzero return, not at the count printed above.
      for (int i = 0; zgetnmr(&s, i, &text, &length) == 0; ++i) out << " '" << std::string(text, static_cast<std::size_t>(length)) << '\'';
      break;
    }
    case kItemIntList:
      dumpIntList(out, static_cast<const std::int32_t*>(s.items), s.value.list.count);
      break;
    case kItemEffectList:
      out << '\n';
      for (int i = 0; i < s.value.list.count; ++i) dumpEffect(out, static_cast<ParsedEffect* const*>(s.items)[i]);
      // dumpEffect has already ended its line, so this skips the shared newline.
      return;
    default:
      out << " value=" << hexDouble(s.value.number);
      break;
  }
  out << '\n';
}

void dumpNodes(std::ostream& out, const StmtNode* first) {
  for (const StmtNode* n = first; n; n = n->next) {
    out << "node '" << std::string(n->stmtName, kStmtNameWidth) << "' slots=" << n->nOptions << " bits=" << n->nOptionBits
        << " line=" << n->line << " set";
    for (int k = 0; k < n->nOptionBits; ++k)
      if (n->bit(k)) out << ' ' << k;
    out << '\n';
    for (int k = 0; k < n->nOptions; ++k)
      if (n->options[k].present || n->options[k].itemType) dumpSlot(out, k, n->options[k]);
  }
}

// Every step of `file`: its statement pass, then the nodes, actions and messages.
void record(const std::filesystem::path& file, std::ostream& out) {
  std::ifstream in(file, std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), {});
  ProgramError error;
  const auto steps = splitProgram(program, &error);
  // Reading through istreambuf_iterator leaves the stream's state alone, so reaching the end of
  // the file does not count as a failure here; a failed open does.
  if (!in || error.message != 0) {
    out << "unreadable " << file.filename().string() << '\n';
    return;
  }
  for (const auto& step : steps) {
    out << "step " << file.filename().string() << ':' << step.firstLine << '\n';
    std::ostringstream body;
    LogCapture log;
    QrvContext ctx{};
    gRecordOut = &body;
    const int code = runStep([&] {
      // ctx, body and log are declared outside the lambda so that they outlive the step and its
      // exit routines.
      xytexit([&ctx] {
        if (ctx.dataSet) xoclose(ctx.dataSet, 0);
        ctx.dataSet = nullptr;
      });
      // As an exit routine this can also dump the nodes of a step that ends inside QrvParse. It is
      // registered before xinit, hence the test for a missing parse area.
      xytexit([&body] {
        if (ParseArea* area = currentParseArea()) dumpNodes(body, area->firstStmt);
      });
      xinit();
      // Must come after xinit, which provides the parse area, and before QrvParse, which triggers
      // the actions.
      currentParseArea()->effectCallback = &recordEffectAction;
      setStepProgram(step.text, step.firstLine);
      QrvParse(&ctx);
      xexit(0);
    });
    // body is destroyed at the end of this iteration, so the global must not keep pointing at it.
    gRecordOut = nullptr;
    out << body.str();
    for (const auto& m : log.messages()) {
      out << "  message " << m.catalog << '/' << m.number;
      for (const auto& i : m.inserts) out << " '" << i << '\'';
      out << '\n';
    }
    out << "  code " << code << '\n';
  }
}

}  // namespace

std::string parseRecords(const std::filesystem::path& source, const std::string& dataDir) {
  std::ostringstream out;
  // Runs before any setDataDirectory call here, so the caller must already have made dataDir the
  // current data library.
  record(source / "tests/data/parse_records/programs.qrv", out);
  std::vector<std::filesystem::path> examples;
  for (const auto& e : std::filesystem::directory_iterator(source / "examples"))
    if (e.path().extension() == ".qrv") examples.push_back(e.path());
  // directory_iterator gives no fixed order; without the sort the same examples could produce
  // differently ordered records.
  std::sort(examples.begin(), examples.end());
  setDataDirectory((source / "examples").string());
  for (const auto& e : examples) record(e, out);
  setDataDirectory(dataDir);
  return out.str();
}

}  // namespace qrv::stmttest
