// The data set d that the statement-pass tests and the parse records read their variables from.
#pragma once

#include <string_view>

namespace qrv::stmttest {

// c and cy are character variables; all others numeric.
inline constexpr std::string_view kStatementData =
    "y,a,b,c,x,w,s,t,v1,v2,v3,cy,longvariablename_one,longvariablename_two\n"
    "1.5,1,1,p,0.5,1,1,1,1,2,3,u,1,2\n"
    "2.5,2,1,q,1.5,2,2,2,2,1,3,v,2,1\n";

}  // namespace qrv::stmttest
