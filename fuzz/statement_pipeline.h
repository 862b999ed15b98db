// The path of a step program from text to the design rows: the parser, every statement routine
// and, per BY group of a small data set, the levelization of the MODEL, RANDOM and REPEATED
// designs with the status and row of every observation. The statements fuzz target drives it,
// and a test replays the target's regression inputs through it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/log.h"
#include "host/parser/variables.h"
#include "host/step.h"
#include "levelize/levelize.h"
#include "platform/datasets.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "shell/context.h"
#include "shell/parse_driver.h"
#include "shell/statements.h"

namespace qrv::fuzzing {

// The data set d: BY variable g, CLASS candidates a (character), b, s and t, continuous x1 and x2,
// response y, weight w; with missing values and a sparse crossing.
inline std::string writeDataSet() {
  std::string dir = (std::filesystem::temp_directory_path() / "qrv-stmtfuzz-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  std::FILE* f = std::fopen((dir + "/d.csv").c_str(), "w");
  std::fputs("g,a,b,s,t,x1,x2,y,w\n"
             "1,p,1,1,1,0.5,2,1.5,1\n"
             "1,q,2,1,2,1.5,,2.5,2\n"
             "1,p,2,2,1,2.0,1,3.0,0\n"
             "1,,1,2,2,3.5,4,4.5,1\n"
             "2,q,1,1,1,1.0,5,,1\n"
             "2,r,3,3,2,2.0,6,6.5,1\n"
             "2,r,3,1,1,-1,7,7.0,.\n"
             "3,p,1,2,2,0,0,8.0,1\n",
             f);
  std::fclose(f);
  return dir;
}

// One design of the group: levels, combinations, and every observation's status and row.
inline void levelizeDesign(LevRunContext* run, LevContext* design) {
  if (!design) return;
  zlevtrm(run, kTrmBuffers);
  run->design = design;
  if (zlevrgi(run) != kLevOk) return;
  std::vector<double> row(static_cast<std::size_t>(design->nColumns) + 1);
  std::vector<double> y(static_cast<std::size_t>(run->nResponse) + 1);
  double w = 0;
  run->access.getInit(run);
  while (run->access.getNext(run)) {
    zlevrgd(run, y.data(), &w, nullptr);
    zlevrgx(run, nullptr, nullptr, row.data());
  }
}


// Runs one program as a step over the data set d (written once, in a directory of its own);
// returns the step code.
inline int runStatementPipeline(std::string_view program) {
  static const std::string dir = writeDataSet();
  setDataDirectory(dir);
  useDataSetVariables();
  LogCapture quiet;
  QrvContext ctx{};
  return runStep([&] {
    xytexit([&ctx] {
      zlevtrm(&ctx.levRun, -1);
      if (ctx.dataSet) xoclose(ctx.dataSet, 0);
    });
    xinit();
    setStepProgram(program);
    QrvParse(&ctx);
    LevContext* fixed = ctx.levRun.design;
    bool first = true;
    while (ctx.dataSet && fixed && xbynext(ctx.dataSet)) {
      if (!first) zlevtrm(&ctx.levRun, -17);
      first = false;
      ctx.levRun.data->levelPool = xmpoolc(0, 1024, 0x1006);
      levelizeDesign(&ctx.levRun, fixed);
      levelizeDesign(&ctx.levRun, ctx.randomDesign);
      levelizeDesign(&ctx.levRun, ctx.repeatedDesign);
      ctx.levRun.design = fixed;
    }
  });
}

}  // namespace qrv::fuzzing

