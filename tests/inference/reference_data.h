// Two classic data sets (Machines, Orthodont) as CSV text, and the Type 3 F statistics and
// covariance parameters of reference REML fits of them (lme4/nlme, sum-to-zero coding).
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace qrv::test {

// The fields of each data line of CSV text (the header skipped).
inline std::vector<std::vector<std::string>> readCsv(const char* text) {
  // The text is split at line ends and then at commas, so "1,A,52" gives {"1", "A", "52"}. Fields
  // stay text, with no trimming and no quoting: a comma inside a value would split it.
  std::istringstream in(text);
  std::string line;
  // The first line is dropped unread, so text without a header would lose its first observation.
  // On empty text this read fails, the loop ends at once and the result has no rows.
  std::getline(in, line);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    // A blank line would otherwise give a row without fields, and callers index the columns
    // without checking the length.
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream f(line);
    // An empty field between two commas is kept as "", but one after a trailing comma is lost,
    // which leaves that row a field short.
    for (std::string x; std::getline(f, x, ',');) fields.push_back(x);
    rows.push_back(fields);
  }
  return rows;
}

// 54 rows: 6 workers by 3 machines by 3 scores, with the response last. The header must directly
// follow the opening parenthesis; a line break there would be dropped as the header, and "score"
// would reach the callers as data. Values such as 52.799999999999997 read back as the same double
// as 52.8.
inline constexpr const char* kMachinesCsv = R"csv(Worker,Machine,score
1,A,52
1,A,52.799999999999997
1,A,53.100000000000001
2,A,51.799999999999997
2,A,52.799999999999997
2,A,53.100000000000001
3,A,60
3,A,60.200000000000003
3,A,58.399999999999999
4,A,51.100000000000001
4,A,52.299999999999997
4,A,50.299999999999997
5,A,50.899999999999999
5,A,51.799999999999997
5,A,51.399999999999999
6,A,46.399999999999999
6,A,44.799999999999997
6,A,49.200000000000003
1,B,62.100000000000001
1,B,62.600000000000001
1,B,64
2,B,59.700000000000003
2,B,60
2,B,59
3,B,68.599999999999994
3,B,65.799999999999997
3,B,69.700000000000003
4,B,63.200000000000003
4,B,62.799999999999997
4,B,62.200000000000003
5,B,64.799999999999997
5,B,65
5,B,65.400000000000006
6,B,43.700000000000003
6,B,44.200000000000003
6,B,43
1,C,67.5
1,C,67.200000000000003
1,C,66.900000000000006
2,C,61.5
2,C,61.700000000000003
2,C,62.299999999999997
3,C,70.799999999999997
3,C,70.599999999999994
3,C,71
4,C,64.099999999999994
4,C,66.200000000000003
4,C,64
5,C,72.099999999999994
5,C,72
5,C,71.099999999999994
6,C,62
6,C,61.399999999999999
6,C,60.5
)csv";

// 108 rows: 27 subjects (16 male, 11 female) at ages 8, 10, 12 and 14. Here the response comes
// first, unlike in the Machines text, and callers pick columns by position, so the column order
// must stay.
inline constexpr const char* kOrthodontCsv = R"csv(distance,age,Subject,Sex
26,8,M01,Male
25,10,M01,Male
29,12,M01,Male
31,14,M01,Male
21.5,8,M02,Male
22.5,10,M02,Male
23,12,M02,Male
26.5,14,M02,Male
23,8,M03,Male
22.5,10,M03,Male
24,12,M03,Male
27.5,14,M03,Male
25.5,8,M04,Male
27.5,10,M04,Male
26.5,12,M04,Male
27,14,M04,Male
20,8,M05,Male
23.5,10,M05,Male
22.5,12,M05,Male
26,14,M05,Male
24.5,8,M06,Male
25.5,10,M06,Male
27,12,M06,Male
28.5,14,M06,Male
22,8,M07,Male
22,10,M07,Male
24.5,12,M07,Male
26.5,14,M07,Male
24,8,M08,Male
21.5,10,M08,Male
24.5,12,M08,Male
25.5,14,M08,Male
23,8,M09,Male
20.5,10,M09,Male
31,12,M09,Male
26,14,M09,Male
27.5,8,M10,Male
28,10,M10,Male
31,12,M10,Male
31.5,14,M10,Male
23,8,M11,Male
23,10,M11,Male
23.5,12,M11,Male
25,14,M11,Male
21.5,8,M12,Male
23.5,10,M12,Male
24,12,M12,Male
28,14,M12,Male
17,8,M13,Male
24.5,10,M13,Male
26,12,M13,Male
29.5,14,M13,Male
22.5,8,M14,Male
25.5,10,M14,Male
25.5,12,M14,Male
26,14,M14,Male
23,8,M15,Male
24.5,10,M15,Male
26,12,M15,Male
30,14,M15,Male
22,8,M16,Male
21.5,10,M16,Male
23.5,12,M16,Male
25,14,M16,Male
21,8,F01,Female
20,10,F01,Female
21.5,12,F01,Female
23,14,F01,Female
21,8,F02,Female
21.5,10,F02,Female
24,12,F02,Female
25.5,14,F02,Female
20.5,8,F03,Female
24,10,F03,Female
24.5,12,F03,Female
26,14,F03,Female
23.5,8,F04,Female
24.5,10,F04,Female
25,12,F04,Female
26.5,14,F04,Female
21.5,8,F05,Female
23,10,F05,Female
22.5,12,F05,Female
23.5,14,F05,Female
20,8,F06,Female
21,10,F06,Female
21,12,F06,Female
22.5,14,F06,Female
21.5,8,F07,Female
22.5,10,F07,Female
23,12,F07,Female
25,14,F07,Female
23,8,F08,Female
23,10,F08,Female
23.5,12,F08,Female
24,14,F08,Female
20,8,F09,Female
21,10,F09,Female
22,12,F09,Female
21.5,14,F09,Female
16.5,8,F10,Female
19,10,F10,Female
19,12,F10,Female
19.5,14,F10,Female
24.5,8,F11,Female
25,10,F11,Female
28,12,F11,Female
28,14,F11,Female
)csv";

}  // namespace qrv::test
