#include <string>
#include <vector>

#include "mme/pedigree.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/parser.h"
#include "shell/context.h"

namespace qrv {

std::int32_t QrvPedLev(QrvContext* ctx, Pedigree* out) {
  if (!ctx->pedigree || !ctx->pedigree->dataSet) return 0;
  const DataSetName* name = ctx->pedigree->dataSet;
  const std::string text =
      name->library[0] ? std::string(name->library) + "." + name->member : std::string(name->member);
  DataSet* ds = xdsopen(text);
  if (!ds) return 1012;  // the data service has written why
  static const char* const kVars[3] = {"individual", "sire", "dam"};
  std::int32_t numbers[3] = {0, 0, 0};
  for (int v = 0; v < 3; ++v) {
    xvfind(ds, kVars[v], static_cast<int>(std::char_traits<char>::length(kVars[v])), &numbers[v], 0);
    if (numbers[v] == 0) {
      xoclose(ds, 0);
      return 1;
    }
    VarDescriptor* d = nullptr;
    if (xvname(ds, numbers[v], &d) != 0 || !d || d->type != kNumericVar) {
      // Identifiers are integer keys, so the three variables must be numeric.
      xpslog("pedigree variable %s must be NUMERIC", kVars[v]);
      xoclose(ds, 0);
      return 1012;
    }
  }
  std::vector<double> cols[3];
  xopnt(ds, 0);
  while (xoget(ds, 0) == 0)
    for (int v = 0; v < 3; ++v) {
      double x = 0;
      xvget1f(ds, numbers[v], &x);
      cols[v].push_back(x);
    }
  xoclose(ds, 0);
  const std::int32_t rc = QrvPedigreeBuild(ctx->matrixManager, cols[0].data(), cols[1].data(), cols[2].data(),
                                           static_cast<std::int64_t>(cols[0].size()), out);
  if (rc == 0) ctx->aInverse = out->aInverse;
  return rc;
}

}  // namespace qrv
