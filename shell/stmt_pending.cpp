// Statement routines whose statements are not read yet: each accepts its statements unread.
#include "shell/statements.h"

namespace qrv {

// Gives each of these statement and check routines a body that reads nothing, changes nothing and
// returns 0. QrvParse can therefore call its routines in order, and a caller that tests CheckEft
// for nonzero takes the effect as accepted.
int ParseRandom(QrvContext*) { return 0; }
int ParseRepeated(QrvContext*) { return 0; }
int ParseParms(QrvContext*) { return 0; }
int ParseTest(QrvContext*) { return 0; }
int ParseContrast(QrvContext*) { return 0; }
int ParseEstimate(QrvContext*) { return 0; }
int ParseLSMeans(QrvContext*) { return 0; }
int ParseOutput(QrvContext*) { return 0; }
int CheckOutputType(QrvContext*, int, StmtNode*) { return 0; }
int AddToOutputList(QrvContext*, int, int, int, OutputName*, int) { return 0; }
int WarnNameCollision(QrvContext*, const char*, int, int) { return 0; }
int CheckEft(EffectRec*, int) { return 0; }
int CheckEftList(StmtNode*, int) { return 0; }
int PostParseInit(QrvContext*) { return 0; }

}  // namespace qrv
