// Variable lists over a real data set with numeric and character variables: every zaddvar mode
// in data-set order, and its failures as zadverr reports them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data_fixture.h"
#include "host/log.h"
#include "host/parser/variables.h"
#include "host/step.h"
#include "platform/parse_variables.h"

namespace qrv {
namespace {

using VariableLists = testing::DataDir;

std::vector<int> numbers(const OptionSlot& list) {
  const auto* items = static_cast<const std::int32_t*>(list.items);
  return std::vector<int>(items, items + list.count());
}

TEST_F(VariableLists, EveryModeInDataSetOrderAndItsFailures) {
  // 1 id, 2 name, 3 x1, 4 x2, 5 city, 6 x3, 7 X10, 8 age, 9 xtra
  writeFile("mixed.csv", "id,name,x1,x2,city,x3,X10,age,xtra\n1,ann,1,2,rome,3,4,30,q\n");
  auto old = setVariableSourceOpener({});
  useDataSetVariables();
  runStep([&] {
    DataSetName dsName{};
    std::strcpy(dsName.member, "mixed");
    std::string error;
    auto vars = openParseVariables(dsName, error);
    ASSERT_NE(vars, nullptr) << error;
    auto* source = static_cast<VariableSource*>(vars->handle());

    struct Case {
      int mode;
      const char* first;
      const char* second;
      std::vector<int> want;  // empty: the expansion fails
      const char* why;        // part of zadverr's text
    };
    const Case cases[] = {
        {2, "x1", "x3", {3, 4, 6}, ""},               // numbered range, in the range's order
        {2, "X1", "x2", {3, 4}, ""},                  // names in any case
        {3, "name", "x3", {2, 3, 4, 5, 6}, ""},       // positional range
        {4, "name", "X10", {3, 4, 6, 7}, ""},         // numeric between
        {5, "id", "age", {2, 5}, ""},                 // character between
        {6, "x", nullptr, {3, 4, 6, 7, 9}, ""},       // prefix, any case
        {7, nullptr, nullptr, {1, 3, 4, 6, 7, 8}, ""},
        {8, nullptr, nullptr, {2, 5, 9}, ""},
        {2, "x3", "x1", {}, "backwards"},
        {2, "x1", "y3", {}, "same stem"},
        {2, "x1", "x5", {}, "x4 is not in the data set"},
        {3, "age", "id", {}, "comes before"},
        {3, "id", "nosuch", {}, "nosuch is not in the data set"},
        {4, "name", "name", {}, "no numeric variables"},
        {5, "x1", "x2", {}, "no character variables"},
        {6, "zz", nullptr, {}, "begins with zz"},
        {1, "id", nullptr, {}, "unknown"},
        {9, nullptr, nullptr, {}, "unknown"},
    };
    for (const Case& c : cases) {
      const std::string label = std::to_string(c.mode) + " " + (c.first ? c.first : "") + " " + (c.second ? c.second : "");
      OptionSlot list{};
      const int n1 = c.first ? static_cast<int>(std::strlen(c.first)) : 0;
      const int n2 = c.second ? static_cast<int>(std::strlen(c.second)) : 0;
      const int code = zaddvar(source, &list, 3, 0, c.first, n1, c.second, n2, c.mode);
      if (!c.want.empty()) {
        EXPECT_EQ(code, 0) << label;
        EXPECT_EQ(list.itemType, kItemIntList) << label;
        EXPECT_EQ(numbers(list), c.want) << label;
        continue;
      }
      EXPECT_NE(code, 0) << label;
      EXPECT_EQ(list.count(), 0) << label;
      LogCapture log;
      ParseArea area{};
      StmtNode stmt;
      std::memset(stmt.stmtName, ' ', kStmtNameWidth);
      std::memcpy(stmt.stmtName, "MODEL", 5);
      stmt.line = 4;
      area.currentStmt = &stmt;
      zadverr(&area, source, 0, c.first, n1, c.second, n2, &list, 0, c.mode, code);
      EXPECT_EQ(area.parseStatus, 2000) << label;
      ASSERT_TRUE(log.has(kVariableListCatalog, kVariableListMessage)) << label;
      const auto& inserts = log.find(kVariableListCatalog, kVariableListMessage).inserts;
      ASSERT_EQ(inserts.size(), 3u);
      EXPECT_EQ(inserts[0], "MODEL");
      EXPECT_EQ(inserts[1], "4");
      EXPECT_NE(inserts[2].find(c.why), std::string::npos) << label << ": " << inserts[2];
    }

    // Without a data set, a numbered range only lists its names (zero padding kept).
    OptionSlot names{};
    ASSERT_EQ(zaddvar(nullptr, &names, 7, 0, "q08", 3, "q11", 3, 2), 0);
    ASSERT_EQ(names.count(), 4);
    const auto* texts = static_cast<const TextItem*>(names.items);
    EXPECT_EQ(std::string(texts[0].text, static_cast<std::size_t>(texts[0].length)), "q08");
    EXPECT_EQ(std::string(texts[3].text, static_cast<std::size_t>(texts[3].length)), "q11");
    EXPECT_NE(zaddvar(nullptr, &names, 3, 0, "q1", 2, "q3", 2, 2), 0);  // only names of numbered ranges
  });
  setVariableSourceOpener(std::move(old));
}

}  // namespace
}  // namespace qrv
