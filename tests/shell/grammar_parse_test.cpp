// The grammar and the statement parser together: option blocks, effect-list actions, errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/datasets.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/parser/variables.h"
#include "host/settings.h"
#include "host/step.h"
#include "platform/parser.h"
#include "runtime/missing_value.h"
#include "shell/effect_parser.h"
#include "shell/grammar.h"
#include "shell/grammar_tables.h"
#include "shell/parse_driver.h"

namespace qrv {
namespace {

struct Action {
  int code;
  int argument;
  std::string token;
  bool operator==(const Action&) const = default;
};
// Global because the callback is a plain function without context. SetUp empties it, and a test
// that compares several programs clears it between them.
std::vector<Action> gActions;

// The ends of effects and items and the operators read no token: they are recorded without one.
void recordAction(ParserRecord*, const Token* token, const ActionRecord* a) {
  const int code = a->code();
  const bool readsToken = code != 4 && code != 5 && code != 6 && code != 10;
  gActions.push_back({code, a->argument(), readsToken ? std::string(tokenText(token)) : std::string()});
}

// Variables of the test data set: numeric unless named c*, in this order.
const std::vector<std::pair<std::string, bool>> kVars = {
    {"y", true}, {"a", true}, {"b", true}, {"c1", false}, {"x1", true}, {"x2", true}, {"x3", true},
    {"s", true}, {"d", true}, {"abc1", true}, {"abc2", true}, {"t", true}, {"w", true}};

// Gives each test a fixed list of variables and a default data set named last. Variable numbers in
// the expected values are places in that list: y 1, a 2, b 3, c1 4, x1 to x3 5 to 7, s 8, d 9,
// abc1 and abc2 10 and 11, t 12, w 13.
class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = setVariableSourceOpener([](const DataSetName& n, std::string& error) -> std::unique_ptr<ParseVariables> {
      // The name missing stands for a data set that cannot be opened: null and an error text make
      // the parse end with status 1008.
      if (std::string(n.member) == "missing") {
        error = "data set missing does not exist";
        return nullptr;
      }
      return makeListVariables(kVars);
    });
    DataSetName d{};
    std::strcpy(d.member, "last");
    setDefaultDataSet(&d);
    gActions.clear();
  }
  void TearDown() override {
    setVariableSourceOpener(std::move(old_));
    setDefaultDataSet(nullptr);
    resetHostSettings();
  }

  // Parses `program` inside a step and runs `check` on the result while the step is alive.
  int parse(std::string_view program, const std::function<void(ParseArea&, int)>& check = {},
            ParseOptionBlock* callbacks = nullptr) {
    // Stays -1 if the step ends before xsparse returns, so an early exit is not taken for a
    // successful parse.
    int status = -1;
    int code = runStep([&] {
      xinit();
      ParseArea* area = currentParseArea();
      // The area is fetched after xinit has made it current, and the recorder must be hooked in
      // before parsing starts.
      area->effectCallback = &recordAction;
      setStepProgram(program);
      ParseOptionBlock none{};
      status = xsparse(quorvelg(), callbacks ? callbacks : &none);
      if (check) check(*area, status);
    });
    // A statement the parser refuses is logged as an ERROR, which raises the step's code.
    EXPECT_EQ(code, status == 0 ? 0 : kLoggedTroubleCode) << status;
    return status;
  }

  // FindStmt matches by the beginning of the keyword and hands back the last match; earlier
  // statements of the same kind are reached through the next links of an earlier node. The result
  // is null when there is none.
  static StmtNode* stmt(std::string_view keyword) {
    StmtNode* node = nullptr;
    FindStmt(keyword, &node);
    return node;
  }
  static std::vector<int> ints(const StmtNode* n, int k) {
    const OptionSlot* s = n->slot(k);
    EXPECT_EQ(s->itemType, kItemIntList) << "slot " << k;
    auto* v = static_cast<const std::int32_t*>(s->items);
    return std::vector<int>(v, v + s->count());
  }
  static std::vector<double> numbers(const StmtNode* n, int k) {
    const OptionSlot* s = n->slot(k);
    EXPECT_EQ(s->itemType, kItemNumberList) << "slot " << k;
    auto* v = static_cast<const double*>(s->items);
    return std::vector<double>(v, v + s->count());
  }
  static std::vector<std::string> texts(const StmtNode* n, int k) {
    std::vector<std::string> out;
    for (int i = 0;; ++i) {
      int len = 0;
      const char* t = zparm(n->slot(k), i, &len);
      if (!t) break;
      out.emplace_back(t, static_cast<std::size_t>(len));
    }
    return out;
  }
  // zgetnmr returns nonzero past the last name, which ends the loop without a count.
  static std::vector<std::string> names(const StmtNode* n, int k) {
    std::vector<std::string> out;
    const char* t = nullptr;
    int len = 0;
    for (int i = 0; zgetnmr(n->slot(k), i, &t, &len) == 0; ++i) out.emplace_back(t, static_cast<std::size_t>(len));
    return out;
  }
  // Numeric values and keyword choices share this field: DDFM=RES is read back as the code 2. The
  // presence check separates a stored 0 from an option that was not given.
  static double num(const StmtNode* n, int k) {
    EXPECT_TRUE(n->slot(k)->present) << "slot " << k;
    return n->slot(k)->value.number;
  }
  static std::string member(const StmtNode* n, int k) {
    return static_cast<const DataSetName*>(n->slot(k)->value.handle)->member;
  }

  VariableSourceOpener old_;
};

// A terminal's code is its place in this string, counted from 1. ENDJB is 1, the opening
// parenthesis follows the 19 token classes and is 20, the bar is 392 and $$$ closes the list as
// 393. Inserting or moving a word would shift the codes used in the generated tables.
TEST(Grammar, KeywordTableHasTheTerminalsInCodeOrder) {
  const std::string expected =
      "ENDJB NAMEX QS INT NBR COMPOUND FMT DATE TIME DATETIME MISSING VLITERAL CATNAME VOKDS RESERVED1 "
      "RESERVED2 RESERVED3 RESERVED4 RESERVED5 ( ) * + , - / : = @ ABSCONV ABSFCONV ABSFTOL$ ABSGCONV "
      "ABSGTOL$ ABSTOL$ ABSXCONV ABSXTOL$ ALL ALLSTATS ALPHA ALT ANOM AR ASING$ ASINGULAR AUTOREG$ BASIS "
      "BFGS BLUP BSPLINE BY CD CENTER CENTERSCALE CG$ CHAR CHARACTER CHISQ CHOL CHOLESKY$ CL CLASS "
      "CLASSES$ COLLECTION COMPOUND$ CONGRA CONTRAST CONTROL CONTROLL CONTROLU CORR COV COVFUZZ CS CSH "
      "DAMPSTEP DATA DATABOUNDARY DBFGS DBLDOG DD$ DDF DDFM DDFP DEACTOL$ DEGREE DELIMITER DESCENDING "
      "DESIGNROLE DETAILS DF DFP DIAHES DIFF DIFFS DIRECT DIVISOR DS$ DUD$ E E3 EFFECT EIII EMREML$ "
      "ENDLEVEL$ ENDSCALE EPSILON$ EQCONS EQUAL EST$ ESTIMATE EXPAND EXPONENT FCONV FCONV2 FIRST "
      "FORMATTED FR FREQ FSIZE FTOL$ FTOL2$ GCONV GCONV2 GROUP GRP$ GTOL$ GTOL2$ HESCAL HESLOAD$ "
      "HESSFIDI$ HISTORY HOLD HOLDALL$ HQN$ HS$ HTYPE HYQUAN IC ID INCLUDENAME INFOCRIT INFSTEP$ INHESS$ "
      "INHESSIAN INSTEP INT$ INTERCEPT INTERNAL IOC IOD ITDETAILS ITPRINT KNOTMAX KNOTMETHOD KNOTMIN "
      "LABELSTYLE LAG LAST LCD$ LCDEACT LCE$ LCEPS$ LCEPSILON LCL LCP$ LCS$ LCSING$ LCSINGULAR LDCTOL$ "
      "LEVELIZEONLY LEVELS LEVMAR LICOMP LINESEARCH LIS$ LIST LISTWITHBOUNDARY LM$ LOGNOTE LONG LOWER "
      "LOWERB LOWERTAILED LSMEAN$ LSMEANS LSP$ LSPRECISION MARQUARDT$ MAXCLPRINT MAXFU$ MAXFUNC MAXIT$ "
      "MAXITER MAXSTEP MAXTIME MDEGREE METHOD MINIT$ MINITER MIVQUE$ MM MMEQ MODEL MOMENTS "
      "MONOMIALDEGREE MSING$ MSINGULAR MULTIMEMBER MULTISCALE NAMELEN NATURAL NATURALCUBIC NEWRAP NLAG "
      "NLOPTIONS NLPRINT NM2$ NMS$ NMSIM2$ NMSIMP NO$ NOBLUP NOBOUND$ NOCLPRINT NOEFFECT NOFIT NOFULLZ "
      "NOINFO NOINT NOITER NOITPRINT NOMISS NON$ NONE NOP$ NOPOWERS NOPRINT NOPROFILE NOSEPARATE "
      "NOTSORTED NOUNIQUE NOVAR NRA$ NREST$ NRESTART$ NRR$ NRRIDG NUMERIC OLDRAP$ OM$ OMETHOD$ ONR$ ORDER "
      "OUT OUTPUT P PALL PARMS PARMSDATA PB PDATA$ PDIFF PEARSON PERCENTILELIST PERCENTILES PERFORMANCE "
      "PERIOD PHIS$ PHISTORY PHISTPARMS PLONG PNUMDER$ POLY POLYNOMIAL PQ PR PRED PREDICTED PREFIX "
      "PRODUCTSYMBOL PSH$ PSHORT PSUM$ PSUMMARY Q QAS$ QN$ QUADAS QUANEW QUORVEL R RADIUS$ RANDOM RANGE "
      "RANGEFRACTIONS RANK$ RANKS RC RCI RCORR REF REFERENCE REML REPEATED RES RESID RESIDUAL REST$ "
      "RESTART RESTRICTED RI ROOT$ ROWSTD S$ SALPHA_$ SCALE SEPARATE SHORT SIMPLE SING$ SINGCHOL SINGRES "
      "SINGULAR SLICE SM$ SMETHOD$ SOCKET SOLUTION SP$ SPARSITY$ SPL SPLINE SPLIT SPRECISION$ "
      "STANDARDIZE STARTLEVEL STARTSCALE$ STD STDERR STDIZE STUDENT SUB$ SUBJECT SUMMARY_$ TECH$ "
      "TECHNIQUE TEST THREADLEVELIZE TO TOEP$ TOEPLITZ$ TOL TOLERANCE TPF TR$ TRUNCATE TRUREG TYPE UC UCH "
      "UCL UN UNSTRUCTURED$ UPD$ UPDATE UPPER UPPERB UPPERTAILED VAR VARIABLES$ VARIANCE VARS$ VC "
      "VERSION VMCWD$ VS$ VSING$ VSINGULAR WEIGHT WEIGHTS$ WITHIN WMOMENTS XCONV XSIZE XTOL$ ZETA _ALL_ "
      "_CHARACTER_ _CHAR_ _NUMERIC_ | $$$";
  std::string generated;
  for (auto t : terminalTexts()) generated += (generated.empty() ? "" : " ") + std::string(t);
  EXPECT_EQ(generated, expected);
  EXPECT_EQ(terminalCode("|"), 392);
  EXPECT_EQ(terminalCode("("), 20);

  int code = runStep([] {
    ParseControlBlock* b = quorvelg();
    EXPECT_EQ(b->format, 1);
    EXPECT_EQ(b->firstNonterminal, 394);
    EXPECT_EQ(b->terminalCount, 393);
    EXPECT_EQ(b->parseListEntries, tables::counts.prslst);
    EXPECT_EQ(b->noRepairCost, 127);
    EXPECT_EQ(b->header130, 63);
    EXPECT_EQ(b->insertionEntries, tables::counts.instbl);
    EXPECT_EQ(b->tokenClassTerminals, 19);
    // symtbl: a length byte and the text of each terminal, 2765 bytes in all.
    int last = b->symndx[392];
    // The last terminal's offset, its length byte and its length must add up to the end of the
    // text table, which ties the offsets to the table's size.
    EXPECT_EQ(last + 1 + b->symtbl[last], 2765);
    // symmap and delcost are indexed from 0 while codes begin at 1, so the cost of code 20, the
    // opening parenthesis, is read at index 19.
    EXPECT_EQ(b->symmap[0], 1);
    EXPECT_EQ(b->symmap[392], 393);
    EXPECT_EQ(b->delcost[1], 50);   // NAMEX
    EXPECT_EQ(b->delcost[19], 10);  // "("
    EXPECT_EQ(b->delcost[392], 127);
  });
  EXPECT_EQ(code, 0);
}

// The generated tables keep the coding of the table format: right-hand sides stored right to left
// with terminal codes, nonterminals from 394 and actions as -a - 1; every parse-table cell of a
// row predicts a production of that row's nonterminal; the costs and insertion strings agree.
TEST(Grammar, GeneratedTablesKeepTheirCoding) {
  using namespace tables;
  const int nT = kTerminalCount, nN = counts.nonterminals;
  for (int p = 0; p < counts.productions; ++p) {
    ASSERT_GE(lhstbl[p], 0);
    ASSERT_LT(lhstbl[p], nN);
    // An entry starts with the length of the right-hand side, so it takes 1 + length cells; the
    // next check keeps the loop inside the table.
    const std::int16_t* entry = prdlst + prdndx[p];
    ASSERT_LE(prdndx[p] + 1 + entry[0], counts.prdlst);
    for (int i = 1; i <= entry[0]; ++i) {
      const int s = entry[i];
      // The three ranges cannot overlap: terminals are 1 to 393, nonterminals start at 394, and
      // action 0 is stored as -1, action 1 as -2, which keeps 0 free.
      EXPECT_TRUE((s >= 1 && s <= nT) || (s >= kFirstNonterminal && s < kFirstNonterminal + nN) ||
                  (s < 0 && -s - 1 < counts.actions))
          << "production " << p << " symbol " << s;
    }
  }
  // The rows of the parse table share one array, and zero cells are empty. A filled cell names a
  // production, counted from 1 and with either sign, whose left-hand side tells the row it belongs
  // to. The cell index minus that row's base must then be a terminal code; a result outside 1 to
  // 393 means that the row and the production do not agree.
  for (int i = 0; i < counts.prslst; ++i) {
    const int v = prslst[i];
    if (v == 0) continue;
    ASSERT_LE(std::abs(v), counts.productions);
    const int k = lhstbl[std::abs(v) - 1];
    const int t = i - prsndx[k];
    EXPECT_TRUE(t >= 1 && t <= nT) << "cell " << i << " of nonterminal " << k;
  }
  // start -> statement ENDJB $$$
  const std::int16_t* start = prdlst + prdndx[0];
  EXPECT_EQ(lhstbl[0], kStartNonterminal);
  // Length 3, then the symbols from right to left: 393 is $$$, 1 is ENDJB, and the statement
  // nonterminal comes last although it is parsed first.
  EXPECT_EQ(std::vector<int>(start, start + 4),
            (std::vector<int>{3, 393, 1, kFirstNonterminal + kStatementNonterminal}));
  for (int a = 0; a < counts.actions; ++a) {
    EXPECT_GT(actmap[a], 0);
    if (argndx[a] >= 0) { EXPECT_LE(argndx[a] + 1 + argtbl[argndx[a]], counts.argtbl); }
  }
  // Deletion and insertion costs of the terminals.
  const std::vector<std::pair<int, int>> insertion = {{1, 10}, {2, 1},  {3, 2},   {4, 2},  {5, 4},
                                                      {6, 5},  {7, 3},  {8, 50},  {11, 50}, {20, 10},
                                                      {393, 127}};
  for (auto [t, cost] : insertion) EXPECT_EQ(inscost[t - 1], cost) << "terminal " << t;
  for (int t = 1; t <= nT; ++t) {
    // Leaving out a name, a number or another token of codes 2 to 11 costs 50, five times as much
    // as a keyword or sign, so the cheapest repair tends to drop the latter. The end mark has 127,
    // the value the control block gives as noRepairCost.
    const int want = t == 393 ? 127 : (t >= 2 && t <= 11) ? 50 : 10;
    EXPECT_EQ(delcost[t - 1], want) << "terminal " << t;
  }
  // A nonterminal's insertion cost is the cost of its insertion string; the start symbol has none.
  EXPECT_EQ(inscost[nT + kStartNonterminal], 127);
  int entries = 0;
  for (int k = 0; k < nN; ++k) {
    const std::int16_t* str = instbl + insndx[k];
    // Counted before the skip below, because a string whose nonterminal has no usable cost still
    // takes up table space.
    entries += 1 + str[0];
    if (inscost[nT + k] == 127) continue;
    int sum = 0;
    for (int i = 1; i <= str[0]; ++i) sum += inscost[str[i] - 1];
    EXPECT_EQ(sum, inscost[nT + k]) << "nonterminal " << k;
  }
  EXPECT_EQ(entries, counts.instbl);
}

// MAXITER= is written twice and lands in two slots: inside METHOD= it sets slot 42 to 50, inside
// BLUP it sets slot 50 to 10. The list an option stands in decides where it goes.
TEST_F(ParseTest, ProcedureStatementOptions) {
  parse(
      "quorvel data=work.d order=data noclprint maxclprint=5 noprint rank method=emreml(xconv=1e-4 maxiter=50)"
      " singular=1e-20 namelen=40 ic=pq blup(method=iod maxiter=10 tol=1e-6)=outb;"
      "model y = a;",
      [](ParseArea&, int status) {
        ASSERT_EQ(status, 0);
        StmtNode* p = stmt("QUORVEL");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(member(p, 11), "d");
        EXPECT_STREQ(static_cast<const DataSetName*>(p->slot(11)->value.handle)->library, "WORK");
        EXPECT_EQ(num(p, 22), 1);
        EXPECT_EQ(num(p, 9), 0);
        EXPECT_EQ(num(p, 10), 5);
        EXPECT_TRUE(p->bit(71));
        EXPECT_TRUE(p->bit(35));
        EXPECT_FALSE(p->bit(72));
        EXPECT_EQ(num(p, 6), 3);
        EXPECT_EQ(num(p, 44), 1e-4);
        EXPECT_EQ(num(p, 42), 50);
        EXPECT_EQ(num(p, 14), 1e-20);
        EXPECT_EQ(num(p, 12), 40);
        EXPECT_EQ(num(p, 41), 2);
        EXPECT_TRUE(p->bit(51));
        EXPECT_EQ(num(p, 49), 3);
        EXPECT_EQ(num(p, 50), 10);
        EXPECT_EQ(num(p, 52), 1e-6);
        EXPECT_EQ(member(p, 48), "outb");
      });
}

TEST_F(ParseTest, ByClassIdWeightWriteIntoTheProcedureBlock) {
  parse(
      "quorvel; by descending a b notsorted; class a b c1 (ref='x') / truncate=4 ref=last; id x1-x3; "
      "weight w; model y = a;",
      [](ParseArea&, int status) {
        ASSERT_EQ(status, 0);
        StmtNode* p = stmt("QUORVEL");
        EXPECT_EQ(member(p, 11), "last");  // the default data set
        // Set because no DATA= was written; the name itself comes from SetUp.
        EXPECT_TRUE(static_cast<const DataSetName*>(p->slot(11)->value.handle)->isDefault);
        // An entry is the variable number with flag bits added. DESCENDING applies to a alone, the
        // variable after it, while NOTSORTED at the end of the statement marks both entries.
        EXPECT_EQ(ints(p, 0), (std::vector<int>{2 | kByDescendingFlag | kByNotSortedFlag, 3 | kByNotSortedFlag}));
        EXPECT_EQ(ints(p, 2), (std::vector<int>{2, 3, 4}));
        // Slots 53 to 55 describe REF='x' of c1: 3 is its place among the CLASS variables, not its
        // variable number 4, -3 stands for a value given as text, and the text is in slot 55. The
        // REF=LAST behind the slash goes to slot 56 as -2.
        EXPECT_EQ(ints(p, 53), (std::vector<int>{3}));
        EXPECT_EQ(ints(p, 54), (std::vector<int>{-3}));
        EXPECT_EQ(texts(p, 55), (std::vector<std::string>{"x"}));
        EXPECT_EQ(ints(p, 56), (std::vector<int>{-2}));
        EXPECT_TRUE(p->bit(32));
        EXPECT_EQ(num(p, 13), 4);
        EXPECT_EQ(ints(p, 3), (std::vector<int>{5, 6, 7}));
        EXPECT_EQ(ints(p, 4), (std::vector<int>{13}));
        // Only QUORVEL and MODEL make nodes.
        EXPECT_EQ(FindStmt("", nullptr), 2);
      });
}

TEST_F(ParseTest, ModelRandomRepeatedParmsTest) {
  parse(
      "quorvel; class a b; model y = a / s cl alpha=0.1 ddfm=res df=-1 3 zeta=1e-9;"
      "random int a / type=ar(1) subject=s group=b solution alpha=0.2 nofullz;"
      "random a / type=un; random b / type=toep; random b / type=toep(2);"
      "repeated t / type=ar subject=s r=3 1 rcorr;"
      "parms (1) (2 3) / hold=1 2 lowerb=0 0 noiter;"
      "test a / htype=3 e chisq df=4;",
      [](ParseArea&, int status) {
        ASSERT_EQ(status, 0);
        StmtNode* m = stmt("MODEL");
        EXPECT_EQ(ints(m, 2), (std::vector<int>{1}));
        EXPECT_TRUE(m->bit(12));
        EXPECT_TRUE(m->bit(11));
        EXPECT_EQ(num(m, 15), 0.1);
        EXPECT_EQ(num(m, 13), 2);
        EXPECT_EQ(numbers(m, 23), (std::vector<double>{-1, 3}));
        EXPECT_EQ(num(m, 22), 1e-9);

        StmtNode* r = nullptr;
        ASSERT_EQ(FindStmt("RANDOM", &r), 4);
        // FindStmt counted four statements but handed back the last. The first is reached from
        // QUORVEL: CLASS leaves no node, so MODEL and then this RANDOM follow it.
        StmtNode* r1 = stmt("QUORVEL")->next->next;
        EXPECT_EQ(num(r1, 4), 4);
        EXPECT_EQ(num(r1, 8), 1);
        EXPECT_TRUE(r1->bit(6));
        EXPECT_TRUE(r1->bit(16));
        EXPECT_EQ(num(r1, 5), 0.2);
        EXPECT_TRUE(r1->slot(2)->present);
        StmtNode* r2 = r1->next;
        EXPECT_EQ(num(r2, 4), 3);
        // TYPE= stores its structure and its order apart. -999 marks an order that was not
        // written, which keeps plain TOEP distinct from TOEP(2), whose slot 8 holds 2.
        EXPECT_EQ(num(r2, 8), -999);
        EXPECT_EQ(num(r2->next, 4), 6);
        EXPECT_EQ(num(r2->next, 8), -999);
        EXPECT_EQ(num(r2->next->next, 8), 2);

        StmtNode* rep = stmt("REPEATED");
        EXPECT_EQ(num(rep, 4), 4);
        EXPECT_FALSE(rep->slot(8)->present);
        EXPECT_TRUE(rep->bit(1));
        EXPECT_EQ(numbers(rep, 5), (std::vector<double>{3, 1}));
        EXPECT_TRUE(rep->bit(4));
        EXPECT_FALSE(rep->slot(10)->present);

        StmtNode* parms = stmt("PARMS");
        // The values of the groups (1) and (2 3) run on in one list; slot 2 keeps the sizes 1 and
        // 2, from which the groups can be found again.
        EXPECT_EQ(numbers(parms, 1), (std::vector<double>{1, 2, 3}));
        EXPECT_EQ(numbers(parms, 2), (std::vector<double>{1, 2}));
        EXPECT_TRUE(parms->bit(1));
        EXPECT_TRUE(parms->bit(6));
        EXPECT_EQ(numbers(parms, 4), (std::vector<double>{1, 2}));
        EXPECT_EQ(numbers(parms, 5), (std::vector<double>{0, 0}));
        EXPECT_TRUE(parms->bit(2));

        StmtNode* test = stmt("TEST");
        EXPECT_EQ(num(test, 3), 3);
        EXPECT_TRUE(test->bit(1));
        EXPECT_TRUE(test->bit(3));
        EXPECT_EQ(num(test, 2), 4);
      });
}

// A range counts by its expanded values: (0 to 1 by 0.5) (2) gives 0, 0.5, 1 and 2 with the group
// sizes 3 and 1. Values without parentheses form one group, just like (1 2 3), so bit 1 stays off
// for both.
TEST_F(ParseTest, ParmsGroupsAndValueRanges) {
  struct Case {
    const char* parms;
    std::vector<double> values;
    std::vector<double> groups;
    bool severalGroups;
  };
  const Case cases[] = {{"parms (1) (2) (3);", {1, 2, 3}, {1, 1, 1}, true},
                        {"parms 1 2 3;", {1, 2, 3}, {3}, false},
                        {"parms (1 2 3);", {1, 2, 3}, {3}, false},
                        {"parms (0 to 1 by 0.5) (2);", {0, 0.5, 1, 2}, {3, 1}, true},
                        {"parms (.) (-2);", {missingValue(), -2}, {1, 1}, true}};
  for (const auto& c : cases) {
    parse(std::string("quorvel; model y = a;") + c.parms, [&](ParseArea&, int status) {
      ASSERT_EQ(status, 0) << c.parms;
      StmtNode* p = stmt("PARMS");
      auto v = numbers(p, 1);
      ASSERT_EQ(v.size(), c.values.size()) << c.parms;
      for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_TRUE(v[i] == c.values[i] || (isMissing(v[i]) && isMissing(c.values[i]))) << c.parms;
      EXPECT_EQ(numbers(p, 2), c.groups) << c.parms;
      EXPECT_EQ(p->bit(1), c.severalGroups) << c.parms;
    });
  }
}

TEST_F(ParseTest, ContrastEstimateLsmeansOutputNloptions) {
  parse(
      "quorvel; class a b; model y = a b; random b;"
      "contrast 'c' a 1 -1 | b 1, a 0 1 / e chisq singular=1e-3 df=5 subject 1 0;"
      "estimate 'e1' a 1 (divisor=2), 'e2' a -1 / divisor=3 cl alpha=0.1 lower;"
      "lsmeans a / diff=controlu('1') cl cov slice=b; lsmean b / pdiff;"
      "output out=o pred=p1 pred(noblup)=p2 std(blup noblup) / allstats alpha=0.1;"
      "nloptions technique=nrridg update=bfgs maxiter=missing 5 gconv=1e-8 2 socket=conn;",
      [](ParseArea&, int status) {
        ASSERT_EQ(status, 0);
        StmtNode* c = stmt("CONTRAST");
        EXPECT_EQ(std::string(static_cast<const char*>(c->slot(5)->items)), "c");
        EXPECT_EQ(c->slot(5)->value.list.count, 2);  // length + 1
        // The coefficients of both rows run on in one list: 1 -1 from the first row and 0 1 from
        // the second. Slot 3 gives the count for each effect and slot 4 the number of effects in
        // each row, so a reader takes one effect with two values per row.
        EXPECT_EQ(numbers(c, 2), (std::vector<double>{1, -1, 0, 1}));
        EXPECT_EQ(ints(c, 3), (std::vector<int>{2, 2}));
        EXPECT_EQ(ints(c, 4), (std::vector<int>{1, 1}));
        // The part behind the bar has lists of its own, built the same way. Its effects per row
        // are 1 and 0, as the second row has no bar; without the 0 the rows of the two parts would
        // no longer line up.
        EXPECT_EQ(numbers(c, 12), (std::vector<double>{1}));
        EXPECT_EQ(ints(c, 13), (std::vector<int>{1}));
        EXPECT_EQ(ints(c, 14), (std::vector<int>{1, 0}));
        EXPECT_TRUE(c->bit(2));
        EXPECT_EQ(num(c, 10), 1);
        EXPECT_TRUE(c->bit(1));
        EXPECT_TRUE(c->bit(3));
        EXPECT_EQ(num(c, 6), 1e-3);
        EXPECT_EQ(num(c, 15), 5);
        EXPECT_EQ(numbers(c, 7), (std::vector<double>{1, 0}));
        EXPECT_EQ(numbers(c, 8), (std::vector<double>{2}));

        StmtNode* e = stmt("ESTIMATE");
        EXPECT_EQ(texts(e, 25), (std::vector<std::string>{"e1", "e2"}));
        EXPECT_EQ(ints(e, 26), (std::vector<int>{1, 1}));
        // A divisor in parentheses belongs to its row. The second row gave none and holds a
        // missing value, while DIVISOR=3 behind the slash is kept apart in slot 9.
        auto rowDivisors = numbers(e, 22);
        ASSERT_EQ(rowDivisors.size(), 2u);
        EXPECT_EQ(rowDivisors[0], 2);
        EXPECT_TRUE(isMissing(rowDivisors[1]));
        EXPECT_EQ(numbers(e, 9), (std::vector<double>{3}));
        EXPECT_TRUE(e->bit(4));
        EXPECT_TRUE(e->bit(5));
        EXPECT_EQ(num(e, 21), 0.1);

        StmtNode* l = nullptr;
        EXPECT_EQ(FindStmt("LSMEAN", &l), 2);
        EXPECT_EQ(std::string(l->stmtName, 7), "LSMEAN ");  // the last match, as written
        EXPECT_TRUE(l->bit(2));
        EXPECT_FALSE(l->slot(7)->present);
        StmtNode* l1 = stmt("LSMEANS");
        // As with REF= in CLASS, -3 stands for a value given as text, here the control level 1 in
        // slot 9.
        EXPECT_EQ(ints(l1, 7), (std::vector<int>{-3}));
        EXPECT_EQ(texts(l1, 9), (std::vector<std::string>{"1"}));
        EXPECT_EQ(ints(l1, 11), (std::vector<int>{1}));
        EXPECT_TRUE(l1->bit(3));
        EXPECT_TRUE(l1->bit(8));
        EXPECT_TRUE(l1->slot(19)->present);

        StmtNode* o = stmt("OUTPUT");
        EXPECT_EQ(member(o, 33), "o");
        EXPECT_TRUE(o->bit(1));
        EXPECT_EQ(names(o, 1), (std::vector<std::string>{"p1", "p2"}));
        // Slot 2 holds the modifiers written for PRED, with NOBLUP as -2, and slot 3 how many each
        // PRED item has: 0 for the first, 1 for the second. STD has the same pair in slots 6 and
        // 7, where (BLUP NOBLUP) gives -1, -2 and the count 2.
        EXPECT_EQ(ints(o, 2), (std::vector<int>{-2}));
        EXPECT_EQ(ints(o, 3), (std::vector<int>{0, 1}));
        EXPECT_EQ(ints(o, 4), (std::vector<int>{1, 2}));
        EXPECT_TRUE(o->bit(2));
        EXPECT_EQ(ints(o, 6), (std::vector<int>{-1, -2}));
        EXPECT_EQ(ints(o, 7), (std::vector<int>{2}));
        EXPECT_FALSE(o->slot(5)->present);
        EXPECT_TRUE(o->bit(12));
        EXPECT_EQ(num(o, 34), 0.1);

        StmtNode* nl = stmt("NLOPTIONS");
        EXPECT_EQ(num(nl, 41), 4);
        EXPECT_EQ(num(nl, 42), 6);
        // MISSING is stored as a value and the slot counts as present, while the second number of
        // MAXITER= goes to slot 77. GCONV= splits its two values in the same way.
        EXPECT_TRUE(isMissing(num(nl, 31)));
        EXPECT_EQ(num(nl, 77), 5);
        EXPECT_EQ(num(nl, 20), 1e-8);
        EXPECT_EQ(num(nl, 76), 2);
        EXPECT_EQ(names(nl, 48), (std::vector<std::string>{"conn"}));
      });
}

TEST_F(ParseTest, OutputWithoutOutGetsTheNextDefaultName) {
  parse("quorvel; model y = a; output pred;", [](ParseArea&, int status) {
    ASSERT_EQ(status, 0);
    StmtNode* o = stmt("OUTPUT");
    ASSERT_TRUE(o->slot(33)->present);
    EXPECT_EQ(std::string(static_cast<const DataSetName*>(o->slot(33)->value.handle)->library), "WORK");
    // The comparison stops after DATA, because the rest of the member name changes with the
    // default names handed out before.
    EXPECT_EQ(member(o, 33).rfind("DATA", 0), 0u);
  });
}

TEST_F(ParseTest, EffectStatements) {
  parse(
      "quorvel; class a; effect sp = spline(x1 / knotmethod=percentiles(5) details basis=tpf(noint) degree=2);"
      "effect pl = poly(x1 x2 / degree=2 standardize(method=moments prefix=none)=center labelstyle=(expand productsymbol='.'));"
      "effect lg = lag(a / period=t within=(s d) nlag=2 details(levels));"
      "effect mm = mm(a b / weight=(x1 x2) noeffect);"
      "effect eq = spline(x1 / knotmethod=equal(4) knotmin='01jan1960'd);"
      "model y = sp;",
      [](ParseArea&, int status) {
        ASSERT_EQ(status, 0);
        StmtNode* sp = stmt("EFFECT");
        // stmt would return the last EFFECT, so the first is reached from QUORVEL; CLASS leaves no
        // node between them.
        StmtNode* first = stmt("QUORVEL")->next;
        ASSERT_NE(sp, nullptr);
        EXPECT_EQ(names(first, 1), (std::vector<std::string>{"sp"}));
        // The effect kind is a code: 3 for SPLINE, 4 for POLY, 5 for LAG and 1 for MM.
        EXPECT_EQ(num(first, 2), 3);
        EXPECT_EQ(ints(first, 3), (std::vector<int>{5}));
        EXPECT_EQ(num(first, 13), 5);
        EXPECT_EQ(first->slot(8)->present, 2);
        EXPECT_EQ(num(first, 8), 5);
        EXPECT_TRUE(first->bit(4));
        EXPECT_EQ(num(first, 10), 2);
        EXPECT_TRUE(first->bit(5));
        EXPECT_EQ(num(first, 5), 2);
        StmtNode* pl = first->next;
        EXPECT_EQ(num(pl, 2), 4);
        EXPECT_EQ(num(pl, 15), 2);
        EXPECT_TRUE(pl->bit(21));
        EXPECT_EQ(num(pl, 20), 1);
        EXPECT_TRUE(pl->bit(22));
        EXPECT_EQ(num(pl, 16), 1);
        EXPECT_TRUE(pl->bit(24));
        EXPECT_EQ(std::string(static_cast<const char*>(pl->slot(19)->items)), ".");
        StmtNode* lg = pl->next;
        EXPECT_EQ(num(lg, 2), 5);
        EXPECT_EQ(ints(lg, 24), (std::vector<int>{12}));
        EXPECT_EQ(ints(lg, 23), (std::vector<int>{8, 9}));
        EXPECT_EQ(num(lg, 22), 2);
        EXPECT_TRUE(lg->bit(4));
        EXPECT_TRUE(lg->bit(1));
        StmtNode* mm = lg->next;
        EXPECT_EQ(num(mm, 2), 1);
        EXPECT_EQ(ints(mm, 4), (std::vector<int>{5, 6}));
        EXPECT_TRUE(mm->bit(8));
        StmtNode* eq = mm->next;
        EXPECT_EQ(num(eq, 13), 1);
        EXPECT_EQ(num(eq, 8), 4);
        // Dates count days from 01jan1960, so this literal is 0; num still requires the slot to be
        // present.
        EXPECT_EQ(num(eq, 6), 0);
      });
}

// Code 8 opens an item and 7 follows it, with kChainRandomPart as its argument for the effect
// behind a CONTRAST bar. 0 opens an effect, 1 adds a crossed variable, 2 a nested one, 5 ends the
// effect and 6 the item. Operators come as 10, and the argument tells which: 0 for a bar, 1 for a
// dash, 3 for -numeric-, 5 for a colon, 7 for _character_. In a|b @2 the number follows as 12
// after the second effect has ended.
TEST_F(ParseTest, EffectListActionsReachTheEffectParserInOrder) {
  struct Case {
    const char* statement;
    // In TEST and CONTRAST an effect closes with 4 alone, without the 5 and 6 of the other lists.
    std::vector<Action> expected;
  };
  const std::vector<Case> cases = {
      {"model y = a*x1(b);",
       {{8, 0, "a"}, {7, 0, "a"}, {0, 0, "a"}, {1, 0, "a"}, {1, 0, "x1"}, {2, 0, "b"}, {5, 0, ""}, {6, 0, ""}}},
      {"model y = a|b @2;",
       {{8, 0, "a"}, {7, 0, "a"}, {0, 0, "a"}, {1, 0, "a"}, {5, 0, ""}, {10, 0, ""}, {0, 0, "b"}, {1, 0, "b"},
        {5, 0, ""}, {12, 0, "2"}, {6, 0, ""}}},
      {"model y = x1-x3 abc:;",
       {{8, 0, "x1"}, {7, 0, "x1"}, {0, 0, "x1"}, {1, 0, "x1"}, {5, 0, ""}, {10, 1, ""}, {0, 0, "x3"},
        {1, 0, "x3"}, {5, 0, ""}, {6, 0, ""},
        {8, 0, "abc"}, {7, 0, "abc"}, {0, 0, "abc"}, {1, 0, "abc"}, {5, 0, ""}, {10, 5, ""}, {6, 0, ""}}},
      {"model y = a-numeric-b _character_;",
       {{8, 0, "a"}, {7, 0, "a"}, {0, 0, "a"}, {1, 0, "a"}, {5, 0, ""}, {10, 3, ""}, {0, 0, "b"}, {1, 0, "b"},
        {5, 0, ""}, {6, 0, ""},
        {8, 0, "_character_"}, {7, 0, "_character_"}, {10, 7, ""}, {6, 0, ""}}},
      {"test intercept;", {{8, 0, "intercept"}, {7, 1, "intercept"}, {0, 0, "intercept"}, {4, 0, ""}}},
      {"lsmeans a / slice=b;",
       {{8, 1, "a"}, {7, 1, "a"}, {0, 0, "a"}, {1, 0, "a"}, {5, 0, ""}, {6, 0, ""},
        {8, 1, "b"}, {7, 0, "b"}, {0, 0, "b"}, {1, 0, "b"}, {5, 0, ""}, {6, 0, ""}}},
      {"random a / subject=s;",
       {{8, 0, "a"}, {7, 0, "a"}, {0, 0, "a"}, {1, 0, "a"}, {5, 0, ""}, {6, 0, ""},
        {8, 0, "s"}, {7, 0, "s"}, {0, 0, "s"}, {1, 0, "s"}, {5, 0, ""}, {6, 0, ""}}},
      {"repeated t / subject=s;",
       {{8, 1, "t"}, {7, 0, "t"}, {0, 0, "t"}, {1, 0, "t"}, {5, 0, ""}, {6, 0, ""},
        {8, 0, "s"}, {7, 0, "s"}, {0, 0, "s"}, {1, 0, "s"}, {5, 0, ""}, {6, 0, ""}}},
      {"contrast 'c' a 1 | b 1;",
       {{8, 0, "a"}, {7, 1, "a"}, {0, 0, "a"}, {1, 0, "a"}, {4, 0, ""},
        {8, 0, "b"}, {7, kChainRandomPart, "b"}, {0, 0, "b"}, {1, 0, "b"}, {4, 0, ""}}},
  };
  for (const auto& c : cases) {
    gActions.clear();
    parse(std::string("quorvel; class a b; model y = b;") + c.statement, [&](ParseArea&, int status) {
      EXPECT_EQ(status, 0) << c.statement;
    });
    // Drop the actions of the step's CLASS (11) and first MODEL statement (six).
    ASSERT_GE(gActions.size(), 7u) << c.statement;
    // The skipped entries are 11 for CLASS, then 8, 7, 0, 1, 5, 6 for the b in MODEL; the response
    // y produces no action. The assertion before keeps this offset inside the vector.
    std::vector<Action> got(gActions.begin() + 7, gActions.end());
    EXPECT_EQ(got, c.expected) << c.statement;
  }
  gActions.clear();
  parse("quorvel; class a; effect e = collection(a b); model y = a;");
  // CLASS reports its keyword and nothing for its variables, so EFFECT is the very next entry.
  EXPECT_EQ(gActions.at(0), (Action{11, 0, "class"}));
  EXPECT_EQ(gActions.at(1), (Action{14, 0, "effect"}));
}

// A word the grammar does not allow gives 2, a number outside its range 3, an unknown variable or
// a backward range such as x3-x1 gives 6, and a statement out of place 7. Status 1008 belongs to
// the data set that cannot be opened; the other cases give 2000.
TEST_F(ParseTest, ErrorsNameTheStatementTokenAndPlace) {
  struct Case {
    const char* program;
    int message;
    int status;
  };
  const Case cases[] = {
      {"quorvel; modle y = a;", 1, 2000},
      {"model y = a;", 7, 2000},
      {"quorvel; model y = a; quorvel;", 7, 2000},
      {"quorvel alpha=2;", 2, 2000},
      {"quorvel namelen=10;", 3, 2000},
      {"quorvel singular=2;", 3, 2000},
      {"quorvel namelen=25.5;", 8, 2000},
      {"quorvel; class zz;", 6, 2000},
      {"quorvel; class x3-x1;", 6, 2000},
      {"quorvel; model y = a / ddfm=kr;", 2, 2000},
      {"quorvel; model y a;", 2, 2000},
      {"quorvel; title 'x;", 4, 2000},
      {"quorvel; /* comment", 5, 2000},
      {"quorvel data=missing;", 13, 1008},
      {"quorvel data=a.b.c;", 2, 2000},
      {"quorvel data=d(where=1);", 14, 2000},
      {"quorvel; model y = a; random a / type=un(2);", 2, 2000},
      {"quorvel; model y = a; parms (0 to 1 by -1);", 2, 2000},
      {"quorvel; model y = a; effect e = spline(x1 / knotmethod=rangefractions(0.5 2));", 3, 2000},
      {"quorvel; model y = a; estimate 'e' a 1 (divisor 2);", 2, 2000},
      {"quorvel; class aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;", 9, 2000},
      {"quorvel; model y = a; lsmeans a / diff=best;", 2, 2000},
      {"quorvel; model y = a?;", 11, 2000},
  };
  for (const auto& c : cases) {
    LogCapture log;
    int status = parse(c.program);
    EXPECT_EQ(status, c.status) << c.program;
    EXPECT_TRUE(log.has(901, c.message)) << c.program;
  }
  LogCapture log;
  parse("quorvel;\nmodel y = a /\n  ddfm=kr;");
  auto m = log.find(901, 2);
  ASSERT_EQ(m.inserts.size(), 5u);
  EXPECT_EQ(m.inserts[0], "MODEL");
  EXPECT_EQ(m.inserts[1], "\"kr\"");
  EXPECT_EQ(m.inserts[2], "3");
  EXPECT_EQ(m.inserts[3], "8");

  // HTYPE= takes 3 alone: the range says so.
  LogCapture htype;
  EXPECT_EQ(parse("quorvel; model y = a; test a / htype=1;"), 2000);
  EXPECT_EQ(htype.find(901, 3).inserts, (std::vector<std::string>{"1", "HTYPE", "TEST", "3", "1", "38"}));
}

std::vector<std::string> gCallbackTrace;
int beforeStatement();
int afterStatement();

// Every syntax error of a step is reported with its place and what could stand there; the parse
// repairs it by the cheapest insertion or deletion and goes on to the next error.
TEST_F(ParseTest, EverySyntaxErrorIsReportedAndRepaired) {
  // An expected error. A line of 0 means that the place is not checked, as for NAMELEN=10, and the
  // statement is compared for message 2 alone.
  struct Error {
    int message;
    std::string statement;
    int line, column;
  };
  struct Case {
    const char* program;
    std::vector<Error> errors;
    // An empty list leaves the notes uncompared; it does not claim that there are none.
    std::vector<std::string> repairs;  // the notes saying how parsing goes on
  };
  // Columns count from 1: in quorvel data=d bogus1 the stray word starts at column 16. A missing
  // semicolon at the end is placed one past the text, at 21 for a program of 20 characters.
  const std::vector<Case> cases = {
      {"quorvel data=d bogus1;\nclass a;\nmodel y = a / bogus2;\nrandom a / bogus3;",
       {{2, "QUORVEL", 1, 16}, {2, "MODEL", 3, 15}, {2, "RANDOM", 4, 12}},
       {"\"bogus1\" were not there", "\"bogus2\" were not there", "\"bogus3\" were not there"}},
      // A missing "=" is inserted; a missing ";" at the end too.
      {"quorvel; model y a;", {{2, "MODEL", 1, 19}}, {"\"=\" stood before \";\""}},
      {"quorvel; model y = a", {{2, "MODEL", 1, 21}}, {"\";\" stood before the end of the program"}},
      // A stray token is left out, and the statement's later error is found as well.
      {"quorvel; class a; model y = a) / solution bogus;", {{2, "MODEL", 1, 30}, {2, "MODEL", 1, 43}},
       {"\")\" were not there", "\"bogus\" were not there"}},
      // An unknown statement is skipped; the statements after it are still read.
      {"quorvel; modle y = a;\nmodel y = a / ddfm=kr;", {{1, "", 1, 10}, {2, "MODEL", 2, 20}}, {}},
      // An error found by a statement's routines does not hide a later syntax error.
      {"quorvel namelen=10; model y = a / bogus;", {{3, "", 0, 0}, {2, "MODEL", 1, 35}}, {}},
      {"quorvel; class zz; model y = a b / s cl noint bogus;", {{6, "", 1, 16}, {2, "MODEL", 1, 47}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    LogCapture log;
    EXPECT_EQ(parse(c.program), 2000);
    std::vector<LogRecord> errors;
    for (const auto& m : log.messages())
      if (m.catalog == 901 && m.severity == Severity::Error) errors.push_back(m);
    ASSERT_EQ(errors.size(), c.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      const Error& want = c.errors[i];
      const LogRecord& got = errors[i];
      EXPECT_EQ(got.number, want.message) << i;
      if (want.message == 2) {
        EXPECT_EQ(got.inserts[0], want.statement) << i;
        EXPECT_EQ(got.inserts[2], std::to_string(want.line)) << i;
        EXPECT_EQ(got.inserts[3], std::to_string(want.column)) << i;
      } else if (want.line > 0) {
        // Other messages put line and column either last or right after the first insert, and both
        // layouts are accepted.
        const std::size_t n = got.inserts.size();
        const bool placed = got.inserts[n - 2] == std::to_string(want.line) && got.inserts[n - 1] == std::to_string(want.column);
        const bool placedFirst = got.inserts[1] == std::to_string(want.line) && got.inserts[2] == std::to_string(want.column);
        EXPECT_TRUE(placed || placedFirst) << i;
      }
    }
    std::vector<std::string> repairs;
    for (const auto& m : log.messages())
      if (m.catalog == 901 && m.number == 19) repairs.push_back(m.inserts[1]);
    if (!c.repairs.empty()) { EXPECT_EQ(repairs, c.repairs); }
  }

  // What could stand there: a statement's options by keyword, other spellings left out.
  LogCapture log;
  parse("quorvel; model y = a / bogus;");
  const auto m = log.find(901, 2);
  ASSERT_EQ(m.inserts.size(), 5u);
  // The short form S of SOLUTION is accepted by the grammar but not listed. The semicolon is there
  // because the statement may also end at this point.
  EXPECT_EQ(m.inserts[4], "one of ALPHA, CL, DDF, DDFM, DF, NOINT, SOLUTION, ZETA, \";\"");
}

// The repairs of a step are bounded: past fifty errors the rest of the step is left unchecked.
TEST_F(ParseTest, RepairsOfAStepAreBounded) {
  std::string program = "quorvel;";
  // Each round holds an unknown statement and stray words in a second one, so eighty rounds give
  // far more than fifty errors. Both kinds count towards the same limit, and message 20 reports
  // once that the rest was not looked at.
  for (int i = 0; i < 80; ++i) program += " modle y = a; model y = a / bogus bogus (;";
  LogCapture log;
  EXPECT_EQ(parse(program), 2000);
  EXPECT_EQ(log.count(901, 1) + log.count(901, 2), 50);
  EXPECT_EQ(log.count(901, 20), 1);
}

// After an error no routine fills an option block and no statement callback runs: the parse only
// looks for further syntax errors.
TEST_F(ParseTest, AfterAnErrorOnlySyntaxIsChecked) {
  gCallbackTrace.clear();
  ParseOptionBlock block{};
  block.beforeStatement = &beforeStatement;
  block.afterStatement = &afterStatement;
  LogCapture log;
  parse("quorvel; class a; model y = a / bogus; random a / type=un(2); lsmeans a;",
        [](ParseArea&, int) { EXPECT_EQ(FindStmt("RANDOM", nullptr), 0); }, &block);
  // The error in MODEL comes after its first callback, so its closing one is missing, and RANDOM
  // and LSMEANS have no entries although their syntax is still read.
  EXPECT_EQ(gCallbackTrace, (std::vector<std::string>{"before quorvel", "after", "before class", "after", "before model"}));
  EXPECT_EQ(log.count(901, 2), 2);  // bogus, and "(" after UN
}

TEST_F(ParseTest, CommentsAndLiterals) {
  parse(
      "* a comment statement; quorvel /* inline; */ data=d;\n"
      "model y = 'a'n / alpha=.05; * trailing comment ;\n"
      "effect s = spline(x1 / knotmin='10:30't knotmax='02jan1960:00:00:01'dt);",
      [](ParseArea&, int status) {
        ASSERT_EQ(status, 0);
        EXPECT_EQ(num(stmt("MODEL"), 15), 0.05);
        StmtNode* e = stmt("EFFECT");
        // A time literal is seconds since midnight, so 10:30 is 37800. A datetime counts seconds
        // from the start of 1960, so one day and one second later is 86401.
        EXPECT_EQ(num(e, 6), 10 * 3600 + 30 * 60);
        EXPECT_EQ(num(e, 7), 86400 + 1);
      });
  // Entries 0 to 2 open the item and the effect; the name literal then arrives as plain a, without
  // its quotes and suffix.
  EXPECT_EQ(gActions.at(3), (Action{1, 0, "a"}));
}

TEST_F(ParseTest, DebugOptionTurnsOnTheTraces) {
  struct Case {
    const char* debug;
    bool syntax, semantics;
  };
  // The words may be in either case and separated by a comma or, as in the run further down, by a
  // blank. A value of blanks switches nothing on.
  const Case cases[] = {{"Syn,SEM", true, true}, {"sem", false, true}, {"   ", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    setSystemOption("DEBUG", c.debug);
    LogCapture log;
    runStep([&] {
      xinit();
      EXPECT_EQ(currentParseArea()->traceSyntax != 0, c.syntax) << c.debug;
      EXPECT_EQ(currentParseArea()->traceSemantics != 0, c.semantics) << c.debug;
    });
  }
  setSystemOption("DEBUG", "syn sem");
  LogCapture log;
  parse("quorvel; model y = a;");
  bool sawSyntax = false, sawSemantics = false;
  for (const auto& line : log.lines()) {
    sawSyntax = sawSyntax || line.rfind("SYN:", 0) == 0;
    sawSemantics = sawSemantics || line.rfind("SEM:", 0) == 0;
  }
  EXPECT_TRUE(sawSyntax);
  EXPECT_TRUE(sawSemantics);
}

// Runs while the statement's keyword is the current token, so the trace holds the keyword as the
// program wrote it.
int beforeStatement() {
  gCallbackTrace.push_back("before " + std::string(tokenText(xttkcur(nullptr))));
  return 0;
}
int afterStatement() {
  gCallbackTrace.push_back("after");
  return 0;
}

TEST_F(ParseTest, CallbacksRunAroundEveryStatement) {
  gCallbackTrace.clear();
  ParseOptionBlock block{};
  block.beforeStatement = &beforeStatement;
  block.afterStatement = &afterStatement;
  parse("quorvel; class a; model y = a;", {}, &block);
  EXPECT_EQ(gCallbackTrace,
            (std::vector<std::string>{"before quorvel", "after", "before class", "after", "before model", "after"}));
}

TEST_F(ParseTest, ReadersOfTheParseResult) {
  parse("quorvel; model y = a; output pred=p1 p2;", [](ParseArea&, int) {
    StmtNode* o = stmt("OUTPUT");
    // These values show whether a failed call writes to its outputs; index 2 below is one past the
    // two names.
    const char* text = "untouched";
    int len = -7;
    EXPECT_EQ(zgetnmr(o->slot(1), 1, &text, &len), 0);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(len)), "p2");
    text = "untouched";
    len = -7;
    EXPECT_EQ(zgetnmr(o->slot(1), 2, &text, &len), 1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(len, -7);
    // A null slot is answered like an index past the end.
    EXPECT_EQ(zgetnmr(static_cast<const OptionSlot*>(nullptr), 0, &text, &len), 1);
    StmtNode* none = nullptr;
    EXPECT_EQ(FindStmt("CONTRAST", &none), 0);
    EXPECT_EQ(none, nullptr);
  });
}

TEST(NameList, ManyNamesSpanSeveralBlocks) {
  // A chain of blocks: zgetnmr skips whole blocks by their last index.
  int code = runStep([] {
    // This test supplies its own area and calls xsproc, where the others let xinit and xsparse
    // work on the current one. It is made current because FindStmt takes no area argument.
    ParseArea area{};
    setCurrentParseArea(&area);
    std::string program = "quorvel; model y = a; output pred=";
    for (int i = 0; i < 200; ++i) program += " name_number_" + std::to_string(i);
    program += ";";
    auto old = setVariableSourceOpener([](const DataSetName&, std::string&) { return makeListVariables(kVars); });
    DataSetName d{};
    std::strcpy(d.member, "d");
    setDefaultDataSet(&d);
    setStepProgram(program);
    ParseOptionBlock none{};
    ASSERT_EQ(xsproc(quorvelg(), &area, 0, &none, nullptr, nullptr), 0);
    StmtNode* o = nullptr;
    FindStmt("OUTPUT", &o);
    const auto* first = static_cast<const NameListBlock*>(o->slot(1)->items);
    // Two hundred names must not fit into the first block, or the lookups below would not exercise
    // the chain.
    EXPECT_NE(first->next, nullptr);
    for (int i : {0, 57, 123, 199}) {
      const char* t;
      int len;
      ASSERT_EQ(zgetnmr(o->slot(1), i, &t, &len), 0);
      EXPECT_EQ(std::string(t, static_cast<std::size_t>(len)), "name_number_" + std::to_string(i));
    }
    setVariableSourceOpener(std::move(old));
    setDefaultDataSet(nullptr);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// Reads a real file instead of a fixed list: the variables and their numbers come from the header
// line of trial.csv, where grp is the second column and so variable 2.
TEST(ParseDataSets, VariablesComeFromTheInputDataSet) {
  namespace fs = std::filesystem;
  // The process number keeps parallel runs out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("qrv_parse_ds_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The braces close the stream, and with it write the file out, before the parser opens it.
    std::ofstream csv(dir / "trial.csv");
    csv << "y,grp,x\n1.5,a,2\n2.5,b,3\n";
  }
  setDataDirectory(dir.string());
  auto old = setVariableSourceOpener({});
  useDataSetVariables();
  LogCapture log;
  int code = runStep([] {
    xinit();
    setStepProgram("quorvel data=trial; class grp; model y = x;");
    ParseOptionBlock none{};
    EXPECT_EQ(xsparse(quorvelg(), &none), 0);
    StmtNode* p = nullptr;
    FindStmt("QUORVEL", &p);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<const std::int32_t*>(p->slot(2)->items)[0], 2);
    // The second program runs in the same step, and its missing data set raises the code of the
    // whole step.
    setStepProgram("quorvel data=nosuch; model y = x;");
    EXPECT_EQ(xsparse(quorvelg(), &none), 1008);
  });
  EXPECT_EQ(code, kLoggedTroubleCode);
  EXPECT_TRUE(log.has(901, 13));
  setVariableSourceOpener(std::move(old));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qrv
