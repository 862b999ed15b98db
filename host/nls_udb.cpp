// The character database extension "jznlsudb" and lookups over its generated tables.
#include <algorithm>

#include "host/nls.h"
#include "host/nls_udb_tables.h"

namespace qrv {
namespace host {

// Finds the first run whose high end is not below c. It holds c only if its low end is not above
// c; otherwise c lies in a gap. With runs 10-20 and 30-40, 25 finds the second and is unassigned.
// Runs must be ascending and must not overlap.
std::uint32_t udbCategoryBit(JzChar c) {
  constexpr std::uint32_t kUnassigned = 1u << 16;
  const CategoryRun* end = kUdbCategoryRuns + kUdbCategoryRunCount;
  const CategoryRun* it =
      std::lower_bound(kUdbCategoryRuns, end, c, [](const CategoryRun& r, JzChar v) { return r.high < v; });
  return it != end && it->low <= c ? 1u << it->category : kUnassigned;
}

namespace {

// The pairs must be ascending by from for the binary search. A character without a pair comes back
// unchanged.
JzChar lookup(const CasePair* pairs, std::size_t n, JzChar c) {
  const CasePair* end = pairs + n;
  const CasePair* it = std::lower_bound(pairs, end, c, [](const CasePair& p, JzChar v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

class UnicodeDatabase final : public JzUnicodeDatabase {
 public:
  std::uint32_t categoryBit(JzChar c) const override { return udbCategoryBit(c); }
};

}  // namespace

JzChar udbUpper(JzChar c) { return lookup(kUdbUpperPairs, kUdbUpperPairCount, c); }
JzChar udbLower(JzChar c) { return lookup(kUdbLowerPairs, kUdbLowerPairCount, c); }

}  // namespace host

std::unique_ptr<JzExtension> makeUnicodeDatabaseExtension() { return std::make_unique<host::UnicodeDatabase>(); }

}  // namespace qrv
