// Data sets: libraries and member names, opening, variables, BY groups and reading.
#include "host/data/dataset.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "host/data/data_log.h"
#include "host/data/names.h"
#include "host/data/run_temporaries.h"
#include "host/log.h"
#include "host/output/output_service.h"
#include "host/settings.h"
#include "runtime/memory_budget.h"
#include "runtime/missing_value.h"

namespace qrv {

namespace fs = std::filesystem;

namespace {

// State of the whole run, reached by the functions here through libs(). inputsMutex is held around
// openInputs and covers no other member.
struct Libraries {
  std::string dataDir = ".";
  std::map<std::string, std::string> dirs;  // upper-case library name -> directory
  std::string lastCreated;                  // "LIB.member" of the last completed output
  // Outputs that were opened and not yet closed; endStepData closes whatever is still in this set
  // when the step ends.
  std::set<DataSet*> openOutputs;
  std::set<const DataSet*> openInputs;  // read from a file whose stamp they keep
  std::mutex inputsMutex;
  std::string reservedFile;  // the run's own file (--json), "" when none
  bool reservedFileNamed = false;
};

// A function-local static is built on the first call, so the state is ready even if a static
// initialiser of another unit calls in here.
Libraries& libs() {
  static Libraries l;
  return l;
}

// Empty until runTemporaryDirectory has made the folder. A failed attempt leaves it empty, so the
// next call tries again.
std::string workDir;

// Runs at process exit through atexit. The error_code form keeps a file system error from
// throwing, since an exception that leaves an exit handler ends in std::terminate.
void removeWorkDir() {
  if (workDir.empty()) return;
  std::error_code ec;
  fs::remove_all(workDir, ec);
}

std::string lowerName(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char matters: passing a negative char to tolower is undefined, and bytes
  // above 0x7F are negative where char is signed.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace

// Explains an unknown library that is really a file name: "sales.csv" splits into library sales
// and member csv. The hint is given when the member is a usual text extension in either case, or
// when the data directory holds a file of the whole name. Otherwise nothing is written.
void hintFileExtension(std::string_view lib, std::string_view member) {
  const std::string extension = lowerName(member);
  const std::string file = std::string(lib) + "." + std::string(member);
  bool isFile = false;
  std::error_code ec;
  // An error while listing the directory just ends the search with isFile still false; the
  // extension test below can still give the hint.
  for (fs::directory_iterator it(libs().dataDir, ec), end; !ec && !isFile && it != end; it.increment(ec))
    isFile = lowerName(it->path().filename().string()) == lowerName(file);
  if (!(extension == "csv" || extension == "txt" || extension == "tsv" || extension == "dat" || isFile)) return;
  // The file's name without its extension is the data set's, where it is one.
  if (isValidMemberName(lib)) datalog::write(1600, {std::string(lib), file});
  else datalog::write(1601, {std::string(lib), file});
}

namespace {

struct ResolvedName {
  std::string library;  // upper case, "" for the data library
  std::string member;
  std::string dir;
  std::string display;  // as the log shows it
};

// Splits and checks "member" or "library.member" and finds the library's directory.
bool resolveName(std::string_view name, ResolvedName& out, int& status) {
  std::string_view lib, mem = name;
  // Only the first dot splits the name. "a.b.c" leaves "b.c" as the member, which is refused below
  // because a dot is not a name character.
  auto dot = name.find('.');
  if (dot != std::string_view::npos) {
    lib = name.substr(0, dot);
    mem = name.substr(dot + 1);
  }
  // The library is checked only when there was a dot, so "sales" passes while ".sales" is refused
  // for its empty library, and "sales." for its empty member.
  if (!isValidMemberName(mem) || (dot != std::string_view::npos && !isValidMemberName(lib))) {
    datalog::write(1, {std::string(name)});
    status = kDataBadName;
    return false;
  }
  out.library = upperName(lib);
  out.member = std::string(mem);
  out.display = lib.empty() ? std::string(mem) : std::string(lib) + "." + std::string(mem);
  if (out.library.empty()) {
    out.dir = libs().dataDir;
  } else if (out.library == "WORK") {
    // WORK is never in the library map; its folder is made on first use, which can fail.
    out.dir = runTemporaryDirectory();
    if (out.dir.empty()) {  // the reason is in the log
      status = kDataNotFound;
      return false;
    }
  } else {
    // addLibrary stores its keys in upper case, so the upper-cased name finds a library however
    // the user spelled it.
    auto it = libs().dirs.find(out.library);
    if (it == libs().dirs.end()) {
      datalog::write(2, {std::string(lib), out.display});
      hintFileExtension(lib, mem);
      status = kDataNotFound;
      return false;
    }
    out.dir = it->second;
  }
  return true;
}

// The file of a member: "<member>.csv", matched without regard to case.
std::string memberFile(const std::string& dir, const std::string& member, bool mustExist) {
  // The exact spelling is tried first, so where Sales.csv and SALES.csv both exist the one named
  // as written is taken. The scan further down takes the first match in directory order, which is
  // not specified.
  fs::path exact = fs::path(dir) / (member + ".csv");
  std::error_code ec;
  // Whatever stands at the name is found (a directory, a FIFO, a device), so that it is
  // reported as what it is.
  if (fs::exists(exact, ec)) return exact.string();
  std::string want = lowerName(member) + ".csv";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (lowerName(it->path().filename().string()) == want && it->exists(ec)) return it->path().string();
  }
  // For a new output the path gets the lower-case name: member Sales becomes sales.csv. If a file
  // of that name exists in other capitals, the scan above has already returned it, so that the
  // output takes its place instead of standing beside it.
  return mustExist ? std::string() : (fs::path(dir) / want).string();
}

}  // namespace

// ----- names -----

bool isValidMemberName(std::string_view name) {
  // Names are 1 to kMaxNameLength bytes, start with a letter or underscore, and go on with
  // letters, digits and underscores.
  if (name.empty() || name.size() > static_cast<std::size_t>(kMaxNameLength)) return false;
  auto c0 = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(c0) || c0 == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // The test against 0x80 keeps a locale from admitting letters outside ASCII. It covers the
    // first character too, since the whole name is run through here.
    return u < 0x80 && (std::isalnum(u) || u == '_');
  });
}

// Gives the spelling used for library keys and for finding duplicate columns, so both ignore case.
std::string upperName(std::string_view name) {
  std::string r(name);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool sameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// ----- run settings -----

void setDataDirectory(const std::string& dir) { libs().dataDir = dir.empty() ? "." : dir; }

namespace {

// Whether two paths name one file: the same file where both exist (through links too), else the
// same path once the links of its folders are followed.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const bool hasA = fs::exists(a, ea), hasB = fs::exists(b, eb);
  if (hasA && hasB) return fs::equivalent(a, b, ea) && !ea;
  // If only one of the two exists they cannot be the same file, and comparing path text would add
  // nothing.
  if (hasA != hasB) return false;
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, ea), ea), cb = fs::weakly_canonical(fs::absolute(b, eb), eb);
  return !ea && !eb && ca == cb;
}

}  // namespace

// A new reservation also clears the mark that a data set has named the file.
void reserveRunFile(const std::string& path) {
  libs().reservedFile = path;
  libs().reservedFileNamed = false;
}

// Returns the reserved path when the data set `name` stands for that very file, otherwise an empty
// string. Bad names and unknown libraries give the empty string without a message, unlike
// resolveName. A hit is remembered for reservedFileNamed.
std::string reservedFileOf(std::string_view name) {
  Libraries& l = libs();
  if (l.reservedFile.empty()) return {};
  const auto dot = name.find('.');
  const std::string library = dot == std::string_view::npos ? std::string() : upperName(name.substr(0, dot));
  const std::string member(dot == std::string_view::npos ? name : name.substr(dot + 1));
  // The run's private folder holds no file of the user's.
  if (!isValidMemberName(member) || library == "WORK") return {};
  std::string dir = l.dataDir;
  if (!library.empty()) {
    const auto it = l.dirs.find(library);
    if (it == l.dirs.end()) return {};
    dir = it->second;
  }
  // memberFile is asked with mustExist false so that a file not yet written still has a path to
  // compare with the reserved one.
  if (!sameFile(memberFile(dir, member, false), l.reservedFile)) return {};
  l.reservedFileNamed = true;
  return l.reservedFile;
}

bool reservedFileNamed() { return libs().reservedFileNamed; }

int addLibrary(std::string_view library, const std::string& dir) {
  // WORK is refused because resolveName handles that name before it looks in the map, so an entry
  // for it would have no effect.
  if (!isValidMemberName(library) || library.size() > 8 || sameName(library, "WORK")) {
    datalog::write(1, {std::string(library)});
    return kDataBadName;
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    datalog::write(6, {std::string(library), dir});
    return kDataNotFound;
  }
  // Adding a library again replaces its directory; data sets already open keep the path they were
  // opened with.
  libs().dirs[upperName(library)] = dir;
  return kDataOk;
}

const std::string& runTemporaryDirectory() {
  static std::mutex mutex;
  // Held until return, so two threads that ask at the same time get one folder, the second finding
  // workDir already set.
  std::lock_guard<std::mutex> lock(mutex);
  if (!workDir.empty()) return workDir;
  // TMPDIR as the user set it: a folder that cannot be used is reported, never exchanged for
  // another one (a folder of a name others can guess would let them plant files in it).
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // mkdtemp writes the final name over the six X characters, so the pattern has to be a writable
  // string of our own. With base "/tmp" it starts as "/tmp/quorvel-XXXXXX"; a base that ends in a
  // slash gets no second one.
  std::string pattern = base + (base.back() == '/' ? "" : "/") + "quorvel-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    datalog::write(80, {base, std::strerror(errno)});
    return workDir;
  }
  std::error_code ec;
  // Made absolute because a relative TMPDIR would mean another place after a change of the current
  // directory, and the removal at exit would miss the folder.
  const fs::path made = fs::absolute(pattern, ec);
  workDir = ec ? pattern : made.string();
  static bool registered = false;
  if (!registered) std::atexit(&removeWorkDir);
  registered = true;
  registerTemporary(workDir, true);
  return workDir;
}

std::string defaultDataSetName() { return libs().lastCreated; }

// ----- DataSet -----

std::string DataSet::displayName() const { return library.empty() ? member : library + "." + member; }

// Compares two observations, counted from 0, in BY order: the first variable that differs decides,
// and its index goes to decidedBy, which is left untouched when all are equal. A positive result
// means a belongs after b. For a descending variable with values 30 at a and 40 at b, the plain
// comparison is negative and its sign is turned, so 30 before 40 counts as out of order.
int DataSet::compareBy(std::int64_t a, std::int64_t b, std::size_t* decidedBy) const {
  for (std::size_t k = 0; k < by.size(); ++k) {
    // Variable numbers start at 1, while the vectors are indexed from 0; the same shift by one
    // recurs wherever a number picks a column.
    const VarDescriptor& d = *vars[static_cast<std::size_t>(by[k].number - 1)];
    int c;
    if (d.type == kNumericVar) {
      const auto& col = numbers[static_cast<std::size_t>(d.number - 1)];
      c = compareWithMissing(col[static_cast<std::size_t>(a)], col[static_cast<std::size_t>(b)]);
    } else {
      c = csv::comparePadded(textValue(d, a), textValue(d, b));
    }
    if (c != 0) {
      if (decidedBy != nullptr) *decidedBy = k;
      return by[k].descending ? -c : c;
    }
  }
  return 0;
}

// Moves the columns out of `table`, which is not usable as a table afterwards. On failure
// `problem` holds the reason and `ds` is only partly filled, so the caller has to discard it.
bool buildDataSet(DataSet& ds, csv::Table& table, std::string& problem) {
  ds.nobs = table.rows;
  std::size_t n = table.columns.size();
  auto vars = std::make_shared<std::vector<VarDescriptor>>(n);
  auto mostlyNumbers = std::make_shared<std::vector<csv::MostlyNumbers>>(n);
  // Both vectors get a slot for each column and only the one matching the column's type is filled,
  // so a variable number indexes either without translation.
  ds.numbers.assign(n, {});
  ds.text.assign(n, {});
  ds.allNumbers.resize(n);
  std::unordered_set<std::string> seen;  // upper-case names: one look-up per column
  seen.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    csv::Column& col = table.columns[k];
    std::string name;
    // R writes its row names under an empty header: such a column is named by its position.
    if (col.name.empty()) col.name = "VAR" + std::to_string(k + 1);
    if (!columnName(col.name, name, problem)) {
      problem = "column " + std::to_string(k + 1) + " (" + col.name + "): " + problem;
      return false;
    }
    // Names are compared in upper case because xvfind ignores case: with both "Age" and "AGE"
    // present, the second could not be reached by name.
    if (!seen.insert(upperName(name)).second) {
      problem = "the column name " + name + " appears twice";
      return false;
    }
    VarDescriptor& d = (*vars)[k];
    std::memcpy(d.name, name.data(), name.size());
    d.nameLength = static_cast<std::int16_t>(name.size());
    d.number = static_cast<std::int32_t>(k + 1);
    if (col.numeric) {
      d.type = kNumericVar;
      d.length = 8;
      d.defaultWidth = kDefaultNumericWidth;
      ds.numbers[k] = SharedColumn<csv::Numbers>(std::move(col.numbers));
    } else {
      d.type = kCharVar;
      d.length = col.width;
      d.defaultWidth = col.width;
      // A character variable starts with a format as wide as itself, so that formatValue shows its
      // full length until a narrower one is set.
      d.format = FormatSpec{FormatKind::kChar, col.width, 0};
      d.formatNameLength = 1;
      ds.text[k] = SharedColumn<csv::TextValues>(std::move(col.text));
      (*mostlyNumbers)[k] = std::move(col.mostlyNumbers);
    }
    ds.allNumbers[k] = d.number;
  }
  // Moving the shared pointer leaves the descriptors where they are. The pointers in vars are
  // taken from builtVars, which therefore must not be resized later.
  ds.builtVars = std::move(vars);
  ds.mostlyNumbers = std::move(mostlyNumbers);
  ds.vars.resize(n);
  for (std::size_t k = 0; k < n; ++k) ds.vars[k] = &(*ds.builtVars)[k];
  return true;
}

// ----- opening and closing -----

namespace {

// A data-set record named by `name`, or null with *status set when the name is refused.
std::unique_ptr<DataSet> namedDataSet(std::string_view name, ResolvedName& rn, int* status) {
  int st = kDataOk;
  if (!resolveName(name, rn, st)) {
    if (status) *status = st;
    return nullptr;
  }
  auto ds = std::make_unique<DataSet>();
  ds->library = rn.library;
  ds->member = rn.member;
  return ds;
}

}  // namespace

namespace {

// Shares the values of an open input data set read from the file contents `stamp` names: the
// statement parser and the procedure open the same data set, and reading it once serves both.
bool shareOpenInput(DataSet& ds, const csv::FileStamp& stamp) {
  Libraries& l = libs();
  // Held during the whole copy, so that a forgetInput call from another thread waits until nothing
  // more is read from the source data set.
  std::lock_guard lock(l.inputsMutex);
  for (const DataSet* open : l.openInputs) {
    if (!(open->stamp == stamp)) continue;
    ds.builtVars = open->builtVars;
    // Each data set has its own vector of pointers into the shared descriptors, which lets ownVar
    // redirect one entry for this data set alone. BY variables, groups and the current position
    // are not copied: each reader moves on its own.
    ds.vars.resize(ds.builtVars->size());
    for (std::size_t k = 0; k < ds.vars.size(); ++k) ds.vars[k] = &(*ds.builtVars)[k];
    ds.allNumbers = open->allNumbers;
    ds.numbers = open->numbers;
    ds.text = open->text;
    ds.mostlyNumbers = open->mostlyNumbers;
    ds.nobs = open->nobs;
    ds.stamp = stamp;
    return true;
  }
  return false;
}

void rememberInput(const DataSet* ds) {
  // Without a valid stamp there is nothing to tell which contents were read, so such a data set is
  // not offered for sharing.
  if (!ds->stamp.valid) return;
  Libraries& l = libs();
  std::lock_guard lock(l.inputsMutex);
  l.openInputs.insert(ds);
}

// A value of the file as a message shows it: on one line, and cut (on a character's first byte)
// past 40 bytes.
std::string shownValue(std::string_view value) {
  constexpr std::size_t kShown = 40;
  std::size_t n = value.size();
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
  // byte 39, byte 40 is a continuation, n steps back to 39, and the text is cut before that
  // character, leaving 39 bytes. Reading value[n] stays in range because the value is longer than
  // 40 here.
  if (n > kShown) {
    n = kShown;
    while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
  }
  std::string s(value.substr(0, n));
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return n < value.size() ? s + "..." : s;
}

// What stands at `path` when it is neither a regular file nor a directory: reading a FIFO or a
// device could wait or go on without end, and the statement parser and the procedure each read
// a data set once.
const char* notAFile(const std::string& path) {
  std::error_code ec;
  // fs::status follows links, so a link to a FIFO counts as a FIFO. Regular files, directories and
  // paths whose status cannot be had give null and are left to the reader.
  switch (fs::status(path, ec).type()) {
    case fs::file_type::fifo: return "FIFO (named pipe)";
    case fs::file_type::character: return "character device";
    case fs::file_type::block: return "block device";
    case fs::file_type::socket: return "socket";
    default: return nullptr;
  }
}

}  // namespace

// Erases by address, so calling it for a data set that was never remembered does nothing.
void forgetInput(DataSet* ds) {
  Libraries& l = libs();
  std::lock_guard lock(l.inputsMutex);
  l.openInputs.erase(ds);
}

// Opens an existing data set for reading. The caller owns the result and gives it back with
// xoclose. On failure the result is null, a message has been written, and the half-made record is
// freed by its unique_ptr; `status` may be null in either case.
DataSet* xdsopen(std::string_view name, int* status) {
  ResolvedName rn;
  auto ds = namedDataSet(name, rn, status);
  if (!ds) return nullptr;
  std::string path = memberFile(rn.dir, rn.member, true);
  if (path.empty()) {
    datalog::write(3, {rn.display, (fs::path(rn.dir) / (rn.member + ".csv")).string()});
    if (status) *status = kDataNotFound;
    return nullptr;
  }
  ds->path = path;
  // Must come before the file is stamped or read, since opening a FIFO can block.
  if (const char* kind = notAFile(path)) {
    datalog::write(52, {rn.display, path, kind});
    if (status) *status = kDataReadFailed;
    return nullptr;
  }
  // When the same contents are already open, the file is not parsed again, and the notes below on
  // its values (53 and 60) are not written a second time.
  if (shareOpenInput(*ds, csv::stampOf(path))) {
    rememberInput(ds.get());
    if (status) *status = kDataOk;
    return ds.release();
  }
  csv::Table table;
  csv::Error err;
  std::string problem;
  if (!csv::read(path, table, err, 0, &ds->stamp, threadLimit(), memoryBudgetBytes())) {
    // The most specific cause is tested first: a memory refusal, with the column count if known,
    // then an error tied to a line, then one about the file as a whole.
    if (err.memoryNeed > 0) {
      const MemoryRefusal r = memoryRefusal(err.memoryNeed, memoryBudgetBytes());
      if (err.columns > 0) datalog::write(54, {rn.display, std::to_string(err.columns), r.need, r.limit, path, r.memsize});
      else datalog::write(55, {rn.display, r.need, r.limit, path, r.memsize});
    } else if (err.line > 0) datalog::write(4, {rn.display, err.reason, path, std::to_string(err.line)});
    else datalog::write(5, {rn.display, err.reason, path});
    if (status) *status = kDataReadFailed;
    return nullptr;
  }
  if (!buildDataSet(*ds, table, problem)) {
    datalog::write(5, {rn.display, problem, path});
    if (status) *status = kDataReadFailed;
    return nullptr;
  }
  if (table.notAvailable > 0) datalog::write(53, {rn.display, std::to_string(table.notAvailable)});
  for (const VarDescriptor& d : *ds->builtVars) {
    const csv::MostlyNumbers& m = (*ds->mostlyNumbers)[static_cast<std::size_t>(d.number - 1)];
    // A line above 0 marks a text column that was recorded as mostly numbers. With 97 numbers and
    // 3 texts the message shows 97 of 100. Columns with decimal commas are passed over here;
    // xvtypnote reports them with message 65.
    if (m.line > 0 && !m.decimalComma)
      datalog::write(60, {rn.display, std::string(d.nameView()), std::to_string(m.numbers),
                          std::to_string(m.numbers + m.texts), shownValue(m.first), std::to_string(m.line), path});
  }
  // Remembered only once it is complete, so shareOpenInput cannot copy from a half-built data set.
  rememberInput(ds.get());
  if (status) *status = kDataOk;
  return ds.release();
}

// Prepares an output and writes nothing to the data set's file. That happens in completeOutput,
// reached through xoclose.
DataSet* xdscreate(std::string_view name, int* status) {
  ResolvedName rn;
  auto ds = namedDataSet(name, rn, status);
  if (!ds) return nullptr;
  ds->path = memberFile(rn.dir, rn.member, false);
  ds->output = true;
  // Lets endStepData complete or drop the output if the step ends without closing it.
  libs().openOutputs.insert(ds.get());
  if (status) *status = kDataOk;
  return ds.release();
}

void forgetOutput(DataSet* ds) { libs().openOutputs.erase(ds); }

// Completes an output: the temporary file becomes the data set.
int completeOutput(DataSet* ds);

// Closes an input or an output. Option 1 drops an output without completing it; other values
// complete it. The data set is deleted even if completion fails, so the pointer is dead after the
// call whatever the return code.
int xoclose(DataSet* ds, int option) {
  if (ds == nullptr) return kDataBadArgument;
  int rc = kDataOk;
  if (ds->output) {
    forgetOutput(ds);
    if (option != 1) rc = completeOutput(ds);
  }
  delete ds;
  return rc;
}

void endStepData(bool success) {
  // Works on a copy because xoclose erases each data set from openOutputs, which would invalidate
  // an iterator running over the set itself.
  std::vector<DataSet*> outs(libs().openOutputs.begin(), libs().openOutputs.end());
  for (DataSet* ds : outs) xoclose(ds, success ? 0 : 1);
  closeStepUtilityFiles();
}

void recordCreated(const DataSet* ds) { libs().lastCreated = ds->displayName(); }

// Explains why a variable that looks numeric was read as text: 65 for decimal commas, 61
// otherwise. Writes nothing for an unknown variable or a column without a recorded finding.
void xvtypnote(const DataSet* ds, std::int32_t number) {
  if (ds == nullptr || ds->var(number) == nullptr || !ds->mostlyNumbers) return;
  const csv::MostlyNumbers& m = (*ds->mostlyNumbers)[static_cast<std::size_t>(number - 1)];
  if (m.line > 0)
    datalog::write(m.decimalComma ? 65 : 61, {std::string(ds->var(number)->nameView()), ds->displayName(),
                                              shownValue(m.first), std::to_string(m.line), ds->path});
}

// ----- variables -----

int xvfind(const DataSet* ds, const char* name, int length, std::int32_t* number, int) {
  // A name that is not found is no error: the return is kDataOk and the number stays 0, so callers
  // have to test the number. Trailing blanks are ignored, so "AGE   " finds age.
  if (number) *number = 0;
  if (ds == nullptr || name == nullptr || length < 0) return kDataBadArgument;
  std::string_view want(name, static_cast<std::size_t>(length));
  while (!want.empty() && want.back() == ' ') want.remove_suffix(1);
  for (const VarDescriptor* d : ds->vars) {
    if (sameName(d->nameView(), want)) {
      if (number) *number = d->number;
      return kDataOk;
    }
  }
  return kDataOk;
}

// Hands out a descriptor the caller may change. It comes from ownVar, so a new format or other
// change does not reach data sets that share the built descriptors.
int xvname(DataSet* ds, std::int32_t number, VarDescriptor** descriptor) {
  if (ds == nullptr || ds->var(number) == nullptr) {
    if (descriptor) *descriptor = nullptr;
    return kDataBadArgument;
  }
  if (descriptor) *descriptor = ds->ownVar(number);
  return kDataOk;
}

VarDescriptor* DataSet::ownVar(std::int32_t number) {
  if (var(number) == nullptr) return nullptr;
  const VarDescriptor*& held = vars[static_cast<std::size_t>(number - 1)];
  // Copy on first request: while the entry still points into builtVars, the descriptor is copied
  // to ownVars and the entry, held by reference, is turned to the copy. A second call sees another
  // address and returns the same copy. A pointer read from vars before the first call still shows
  // the shared descriptor.
  if (builtVars && held == &(*builtVars)[static_cast<std::size_t>(number - 1)]) held = &ownVars.emplace_back(*held);
  return const_cast<VarDescriptor*>(held);
}

int xvallvr(DataSet* ds, std::int32_t* count, const std::int32_t** list) {
  if (ds == nullptr) return kDataBadArgument;
  if (count) *count = static_cast<std::int32_t>(ds->allNumbers.size());
  // The list belongs to the data set and is valid only as long as the data set is open.
  if (list) *list = ds->allNumbers.data();
  return kDataOk;
}

int xvsele(DataSet* ds) { return ds == nullptr ? kDataBadArgument : kDataOk; }

int xffile(DataSet* ds, int, const std::int32_t* numbers, int count) {
  if (ds == nullptr || count < 0 || (count > 0 && numbers == nullptr)) return kDataBadArgument;
  // Formats live in the descriptors; attaching checks the variables exist.
  for (int k = 0; k < count; ++k) {
    if (ds->var(numbers[k]) == nullptr) return kDataBadArgument;
  }
  return kDataOk;
}

// Returns 0 when `other` has each BY variable of `input` by name, and 1 if one is lacking or an
// argument is null. Types are not compared here; xbysync does that.
int xbylist(const DataSet* input, const DataSet* other) {
  if (input == nullptr || other == nullptr) return 1;
  for (const ByVariable& b : input->by) {
    std::int32_t n = 0;
    const VarDescriptor& d = *input->vars[static_cast<std::size_t>(b.number - 1)];
    xvfind(other, d.name, d.nameLength, &n, 0);
    if (n == 0) return 1;
  }
  return 0;
}

// The type behind `out` depends on the item: std::int64_t for the observation count, std::string
// for library and member. A wrong pairing is not detected. For an output the count is of
// observations written so far.
int xoinfo(const DataSet* ds, int item, void* out) {
  if (ds == nullptr || out == nullptr) return kDataBadArgument;
  switch (item) {
    case kInfoObsCount: *static_cast<std::int64_t*>(out) = ds->output ? ds->written : ds->nobs; return kDataOk;
    case kInfoLibrary: *static_cast<std::string*>(out) = ds->library.empty() ? std::string() : ds->library; return kDataOk;
    case kInfoMember: *static_cast<std::string*>(out) = upperName(ds->member); return kDataOk;
    default: return kDataBadArgument;
  }
}

// ----- BY groups -----

int xbyset(DataSet* ds, const ByVariable* vars, int count, bool notSorted) {
  if (ds == nullptr || ds->output || count < 0 || (count > 0 && vars == nullptr)) return kDataBadArgument;
  // All numbers are checked before anything changes, so a refused call leaves the earlier BY
  // variables and position in force.
  for (int k = 0; k < count; ++k) {
    if (ds->var(vars[k].number) == nullptr) return kDataBadArgument;
  }
  ds->by.assign(vars, vars + count);
  ds->notSorted = notSorted;
  // Only marks the groups as unknown; xbynext or xbysync finds them when first needed, and that is
  // when data out of order is reported.
  ds->groupsKnown = false;
  ds->group = -1;
  ds->current = -1;
  return kDataOk;
}

namespace {

std::string valueText(const DataSet& ds, const VarDescriptor& d, std::int64_t obs) {
  std::string s(static_cast<std::size_t>(d.type == kNumericVar ? kDefaultNumericWidth : d.length), ' ');
  if (d.type == kNumericVar) {
    formatNumber(ds.numbers[static_cast<std::size_t>(d.number - 1)][static_cast<std::size_t>(obs)], d.format,
                 kDefaultNumericWidth, s.data());
  } else {
    ds.copyText(d, obs, s.data(), s.size());
  }
  auto b = s.find_first_not_of(' ');
  auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Finds the groups; with sorted BY variables, refuses data out of order before any group is read.
void findGroups(DataSet* ds) {
  // groupStarts ends with an extra entry equal to nobs, so group g runs from entry g up to but not
  // including entry g+1. BY values A, A, B give 0, 2, 3: two groups. Without BY variables, 4
  // observations give 0, 4: one group. An empty data set gives just 0, which means no groups.
  ds->groupStarts.clear();
  if (ds->nobs > 0) ds->groupStarts.push_back(0);
  if (!ds->by.empty()) {
    for (std::int64_t i = 1; i < ds->nobs; ++i) {
      std::size_t k = 0;
      int c = ds->compareBy(i - 1, i, &k);
      if (c == 0) continue;
      // With notSorted any change of value starts a group, so A, B, A makes three groups and the
      // same value can head more than one.
      if (c > 0 && !ds->notSorted) {
        const VarDescriptor& d = *ds->vars[static_cast<std::size_t>(ds->by[k].number - 1)];
        // Does not return: the step ends here. The message counts observations from 1, hence i +
        // 1.
        datalog::fatal(1008, 7,
                       {ds->displayName(), std::to_string(i + 1), std::string(d.nameView()), valueText(*ds, d, i),
                        valueText(*ds, d, i - 1), ds->by[k].descending ? "descending" : "ascending"});
      }
      ds->groupStarts.push_back(i);
    }
  }
  ds->groupStarts.push_back(ds->nobs);
  ds->groupsKnown = true;
}

// The data set whose BY group the output service labels its tables with.
const DataSet* gLabelled = nullptr;

// Tells the output service the BY values of the group that starts: its tables carry them.
void labelGroup(DataSet* ds) {
  if (ds->by.empty()) return;
  // The first observation can stand for the whole group, because its BY values compare equal
  // throughout.
  const std::int64_t obs = ds->groupStart();
  std::vector<host::ByValue> values;
  for (const ByVariable& b : ds->by) {
    const VarDescriptor& d = *ds->vars[static_cast<std::size_t>(b.number - 1)];
    host::ByValue v;
    v.name = std::string(d.nameView());
    if (d.type == kNumericVar) {
      v.value = ds->numbers[static_cast<std::size_t>(d.number - 1)][static_cast<std::size_t>(obs)];
      v.text = valueText(*ds, d, obs);
    } else {
      std::string_view held = ds->textValue(d, obs);
      while (!held.empty() && held.back() == ' ') held.remove_suffix(1);
      v.text = std::string(held);
      v.value = v.text;
    }
    values.push_back(std::move(v));
  }
  host::OutputService::current().setByGroup(std::move(values));
  // Remembered so that endGroupLabel clears the label only for the data set that set it.
  gLabelled = ds;
}

}  // namespace

void endGroupLabel(const DataSet* ds) {
  // Closing or finishing another data set must not remove the label of the one whose groups are
  // being processed.
  if (ds == nullptr || ds != gLabelled) return;
  gLabelled = nullptr;
  host::OutputService::current().setByGroup({});
}

// Moves to the next BY group and returns false when there is none. The first call after xbyset
// finds the groups, and may end the step if sorted data is out of order.
bool xbynext(DataSet* ds) {
  if (ds == nullptr || ds->output) return false;
  if (!ds->groupsKnown) {
    findGroups(ds);
    ds->group = -1;
  }
  // One less than the number of entries, for the end mark in groupStarts.
  std::int64_t groups = static_cast<std::int64_t>(ds->groupStarts.size()) - 1;
  if (ds->group + 1 >= groups) {
    // Standing past the last group makes xybyget and xbyrwnd refuse, and further calls here return
    // false again.
    ds->group = groups;  // past the last group
    ds->current = -1;
    endGroupLabel(ds);
    return false;
  }
  ++ds->group;
  // One before the group's first observation, because xybyget steps forward before anything is
  // read.
  ds->current = ds->groupStart() - 1;
  labelGroup(ds);
  return true;
}

int xbyrwnd(DataSet* ds, int) {
  if (ds == nullptr || !ds->groupsKnown || ds->group < 0 ||
      ds->group >= static_cast<std::int64_t>(ds->groupStarts.size()) - 1)
    return kDataBadArgument;
  // Back to one before the first observation of the same group, for another pass; the group and
  // its label stay.
  ds->current = ds->groupStart() - 1;
  return kDataOk;
}

int xybyget(DataSet* ds) {
  if (ds == nullptr || !ds->groupsKnown || ds->group < 0 ||
      ds->group >= static_cast<std::int64_t>(ds->groupStarts.size()) - 1)
    return 0;
  // For a group of observations 2 to 4 (start 2, end 5), current begins at 1; three calls make it
  // 2, 3 and 4 and return 1, and the fourth returns 0, as do later ones.
  if (ds->current + 1 >= ds->groupEnd()) {
    ds->current = ds->groupEnd();  // no current observation
    return 0;
  }
  ++ds->current;
  return 1;
}

int xopnt(DataSet* ds, int) {
  if (ds == nullptr || ds->output) return kDataBadArgument;
  // Goes to before the first observation of the whole data set, for a pass with xoget; the BY
  // group is left as it is.
  ds->current = -1;
  return kDataOk;
}

int xoget(DataSet* ds, int) {
  if (ds == nullptr || ds->output) return kDataBadArgument;
  // Reads on through the whole data set without regard to BY groups. At the end current becomes
  // nobs, where the value functions refuse to read.
  if (ds->current + 1 >= ds->nobs) {
    ds->current = ds->nobs;
    return kDataEnd;
  }
  ++ds->current;
  return kDataOk;
}

// Places `ds` at the group whose BY values equal those of the current observation of `cur`, so
// that two data sets can be read group by group together. Returns kDataEnd when `ds` has no such
// group. The label of the output service is not changed.
int xbysync(DataSet* ds, const DataSet* cur) {
  if (ds == nullptr || cur == nullptr || cur->current < 0 || cur->current >= cur->nobs) return kDataBadArgument;
  // The BY variables of `cur`, looked up by name in `ds`.
  std::vector<ByVariable> mine;
  for (const ByVariable& b : cur->by) {
    const VarDescriptor& d = *cur->vars[static_cast<std::size_t>(b.number - 1)];
    std::int32_t n = 0;
    xvfind(ds, d.name, d.nameLength, &n, 0);
    // The types must agree because the comparison below picks numbers or text by the type in `ds`
    // and reads the same kind from `cur`.
    if (n == 0 || ds->vars[static_cast<std::size_t>(n - 1)]->type != d.type) return kDataBadArgument;
    mine.push_back({n, b.descending});
  }
  // xbyset would throw away groups already found, so it is called only when the BY variables
  // differ. Repeated calls for successive groups thus scan the data once.
  if (mine.size() != ds->by.size() ||
      !std::equal(mine.begin(), mine.end(), ds->by.begin(),
                  [](const ByVariable& a, const ByVariable& b) { return a.number == b.number; })) {
    xbyset(ds, mine.data(), static_cast<int>(mine.size()), cur->notSorted);
  }
  if (!ds->groupsKnown) findGroups(ds);
  std::int64_t groups = static_cast<std::int64_t>(ds->groupStarts.size()) - 1;
  // Searches from the first group each time, so `cur` may move in any order. If unsorted data has
  // several matching groups, the first is taken.
  for (std::int64_t g = 0; g < groups; ++g) {
    std::int64_t obs = ds->groupStarts[static_cast<std::size_t>(g)];
    bool equal = true;
    for (std::size_t k = 0; k < mine.size() && equal; ++k) {
      const VarDescriptor& a = *ds->vars[static_cast<std::size_t>(mine[k].number - 1)];
      const VarDescriptor& b = *cur->vars[static_cast<std::size_t>(cur->by[k].number - 1)];
      if (a.type == kNumericVar) {
        double x = ds->numbers[static_cast<std::size_t>(a.number - 1)][static_cast<std::size_t>(obs)];
        double y = cur->numbers[static_cast<std::size_t>(b.number - 1)][static_cast<std::size_t>(cur->current)];
        equal = compareWithMissing(x, y) == 0;
      } else {
        equal = csv::comparePadded(ds->textValue(a, obs), cur->textValue(b, cur->current)) == 0;
      }
    }
    if (equal) {
      ds->group = g;
      // One before the group's first observation, as xbynext leaves it, so xybyget can follow
      // directly.
      ds->current = ds->groupStart() - 1;
      return kDataOk;
    }
  }
  return kDataEnd;
}

// Writes a message for a negative status only, and returns the status unchanged so that a call can
// be wrapped in it.
int xofprc(int status, int) {
  if (status < 0) datalog::write(30, {statusText(static_cast<StatusCode>(status))});
  return status;
}

// Counts from 1 for messages and callers; 0 means no observation is current, either before the
// first read or past the end.
std::int64_t currentObservation(const DataSet* ds) {
  if (ds == nullptr || ds->current < 0 || ds->current >= ds->nobs) return 0;
  return ds->current + 1;
}

// ----- values -----

namespace {

// The common check of the value functions: an input data set with a current observation. Null
// stands for any refusal, which the callers turn into kDataBadArgument.
const VarDescriptor* readable(const DataSet* ds, std::int32_t number) {
  if (ds == nullptr || ds->output || ds->current < 0 || ds->current >= ds->nobs) return nullptr;
  return ds->var(number);
}

}  // namespace

int xvget1f(DataSet* ds, std::int32_t number, double* value) {
  const VarDescriptor* d = readable(ds, number);
  // No conversion is done between types: a character variable is refused here, as a numeric one is
  // in xvget1c.
  if (d == nullptr || d->type != kNumericVar || value == nullptr) return kDataBadArgument;
  *value = ds->numbers[static_cast<std::size_t>(number - 1)][static_cast<std::size_t>(ds->current)];
  return kDataOk;
}

int xvget1c(DataSet* ds, std::int32_t number, int length, char* buffer) {
  const VarDescriptor* d = readable(ds, number);
  if (d == nullptr || d->type != kCharVar || length < 0 || (length > 0 && buffer == nullptr)) return kDataBadArgument;
  // Copies at most the variable's length and fills the rest with blanks. A variable of length 6
  // read into 10 bytes gives 6 bytes and 4 blanks; read into 4 bytes it is cut to 4. No
  // terminating zero is added.
  const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(length, d->length));
  ds->copyText(*d, ds->current, buffer, n);
  std::memset(buffer + n, ' ', static_cast<std::size_t>(length) - n);
  return kDataOk;
}

int formatValue(const DataSet* ds, const VarDescriptor& d, std::int64_t obs, int width, char* buffer) {
  if (d.type == kNumericVar) {
    formatNumber(ds->numbers[static_cast<std::size_t>(d.number - 1)][static_cast<std::size_t>(obs)], d.format, width,
                 buffer);
  } else {
    // A $w. narrower than the variable shows only w characters, then blanks.
    int shown = d.format.kind == FormatKind::kChar && d.format.width > 0 ? std::min(d.format.width, d.length) : d.length;
    // The stored value may be shorter than the variable, so the smaller size counts. With format
    // width 3, "ABCDEF" passes on 3 characters and "AB" only 2.
    const std::string_view v = ds->textValue(d, obs);
    formatChars(v.data(), std::min<std::int64_t>(shown, static_cast<std::int64_t>(v.size())), width, buffer);
  }
  return kDataOk;
}

int xvget1v(DataSet* ds, std::int32_t number, int width, char* buffer) {
  const VarDescriptor* d = readable(ds, number);
  // Accepts both types, unlike the two functions above, since the result is text in either case.
  // The buffer must have room for `width` bytes.
  if (d == nullptr || width < 1 || width > kMaxCharLength || buffer == nullptr) return kDataBadArgument;
  return formatValue(ds, *d, ds->current, width, buffer);
}

}  // namespace qrv
