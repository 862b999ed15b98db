/*
 * Turns string inserts into the platform's message arguments and writes them under the data
 * catalog; the fatal form writes first and exits second, because the exit does not return.
 */
#include "host/data/data_log.h"

#include "platform/messages.h"
#include "platform/supervisor.h"

namespace qrv::datalog {

void write(int number, const std::vector<std::string>& inserts) {
  std::vector<MsgArg> args;
  args.reserve(inserts.size());
  for (const std::string& s : inserts) args.emplace_back(std::string_view(s));
  xpmlogv(kDataCatalog, number, MsgArgs(args.data(), args.size()));
}

void fatal(int code, int number, const std::vector<std::string>& inserts) {
  write(number, inserts);
  xexit(code);
}

}  // namespace qrv::datalog
