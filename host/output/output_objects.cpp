// Objects and classes of the output service: root, manager, data table, factoid, group and output
// handle, each driven by numbered methods through its class's hashed method table.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "host/output/output_service.h"
#include "host/output/templates.h"

namespace qrv {

// Literal texts are kept as given; message texts are looked up when an object takes them, in the
// catalog of that object's manager when the catalog is 0.
struct YdlText {
  // Chooses how resolve reads the rest: when false it returns text and ignores the numbers, when
  // true it looks up catalog and number and passes insert along only if hasInsert is set.
  bool message = false;
  std::int32_t catalog = 0;
  std::int32_t number = 0;
  bool hasInsert = false;
  std::int64_t insert = 0;
  std::string text;
};

}  // namespace qrv

namespace qrv::host {

namespace {

// ---- text handles: interned, so repeated labels do not grow the store ----

TextHandle internText(YdlText t) {
  // The store is shared by all threads, so lookup and insertion happen under the lock. Entries are
  // never erased and each sits behind its own unique_ptr, so a handle stays valid when the map
  // rehashes and can be kept without ownership.
  static std::mutex lock;
  static std::unordered_map<std::string, std::unique_ptr<YdlText>> store;
  // The free text comes last, after fields of fixed form, so slashes inside it cannot make two
  // different texts share a key. A literal "Effect" gets "t0/0/-/Effect"; message 12 of catalog 3
  // with insert 5 gets "m3/12/5/".
  std::string key = (t.message ? "m" : "t") + std::to_string(t.catalog) + "/" + std::to_string(t.number) + "/" +
                    (t.hasInsert ? std::to_string(t.insert) : "-") + "/" + t.text;
  std::lock_guard guard(lock);
  auto& slot = store[key];
  // The text is moved only when the key is new; the key was built beforehand because the move
  // empties t.text.
  if (!slot) slot = std::make_unique<YdlText>(std::move(t));
  return slot.get();
}

std::string trimmedRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Drops a UTF-8 character that a fixed width cut in two: its lead byte and what follows of it.
void dropCutCharacter(std::string& s) {
  // Counts the continuation bytes at the end, three at most, then looks at the byte before them. A
  // string ending in the lone byte 0xC3 has need 1 and continuation 0, so that byte goes; with its
  // second byte present both are 1 and the string stays whole.
  std::size_t i = s.size(), continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++continuation;
  if (i == 0) return;
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  const std::size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (need > continuation) s.resize(i - 1);
}

// A negative length means the text ends at its NUL; otherwise exactly length bytes are read, so
// the buffer must hold that many. A null pointer gives an empty string.
std::string fixedText(const char* text, std::int64_t length) {
  if (!text) return {};
  std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
  std::string s(text, n);
  // In a fixed-width field the first NUL still ends the text, so leftovers of a longer earlier
  // value behind it are not shown.
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  // Only a given width can cut a character in two, so NUL-terminated text is left as it is.
  if (length >= 0) dropCutCharacter(s);
  return trimmedRight(std::move(s));
}

using DynamicValue = std::variant<std::int64_t, std::string>;

struct Manager;

// The part shared by all objects handed to callers. The creating method must set cls, service and
// manager, because the other methods use them without a check; dynamics collects the named values
// that finish later reads from a table.
struct ObjectBase : YdlObject {
  OutputService* service = nullptr;
  Manager* manager = nullptr;  // the manager it belongs to (itself for a manager)
  bool ended = false;
  std::map<std::string, DynamicValue> dynamics;
};

// cell points into the caller's memory and is read again at each emitted row, so that memory must
// stay valid until the last row is in. type decides how many bytes are read there and length
// matters only for fixed character cells.
struct BoundColumn {
  TableColumn def;
  std::int32_t type = 0;
  const void* cell = nullptr;
  std::int32_t length = 0;
  bool hasFormat = false;
  ColumnFormat format;
};

// A data table moves through its flags in order: columns are added until columnsEnded, then rows
// are emitted until closed, and finished marks that it has been published. bound is set by
// managerBind, which needs the columns to be ended, and decides whether ending the table or its
// manager publishes it.
struct Table : ObjectBase {
  bool factoid = false;
  std::string name, label, templateName, contents, secondText;
  std::vector<std::string> groups;
  std::vector<BoundColumn> columns;
  std::vector<std::vector<Cell>> rows;
  bool columnsEnded = false, bound = false, closed = false, finished = false;
  bool streaming = false;
  std::int64_t rowHint = 0;
};

// The table belongs to the manager; the handle only points at it, and managerFinish uses that
// pointer to publish.
struct OutputHandle : ObjectBase {
  Table* table = nullptr;
};

struct Group : ObjectBase {
  std::string name, label;
  std::int64_t flag = 0;
};

// Owns its tables, output handles and groups for its whole life, even after they have ended. They
// are held by unique_ptr so that the raw pointers in open, in the handles and in the callers'
// slots survive growth of the vectors.
struct Manager : ObjectBase {
  std::int32_t catalog = 0;
  std::string heading;  // written once, before the manager's first output
  bool headingWritten = false;
  std::vector<std::unique_ptr<Table>> tables;
  std::vector<std::unique_ptr<OutputHandle>> outputs;
  std::vector<std::unique_ptr<Group>> groups;
  std::vector<Group*> open;  // open groups, outermost first
};

struct Root : ObjectBase {
  std::vector<std::unique_ptr<Manager>> managers;
};

// A literal needs no manager, so it is returned before m is looked at. A message without a manager
// gives an empty string, since both the service and the default catalog come from the manager.
std::string resolve(TextHandle t, const Manager* m) {
  if (!t) return {};
  if (!t->message) return t->text;
  std::vector<std::string> inserts;
  if (t->hasInsert) inserts.push_back(std::to_string(t->insert));
  if (!m) return {};
  std::int32_t catalog = t->catalog != 0 ? t->catalog : m->catalog;
  return m->service->messageText(catalog, t->number, inserts);
}

// ---- argument readers ----

bool readInt(const MethodArg& a, std::int64_t& out) {
  // Leaves out untouched when the type is not an integer, so that a caller can go on to try
  // readText on the same argument.
  switch (a.type) {
    case kArgInt32:
    case kArgByte: out = a.word2.i; return true;
    case kArgInt32W3: out = a.word3; return true;
    default: return false;
  }
}

bool readText(const MethodArg& a, const Manager* m, std::string& out) {
  if (a.type == kArgText) {
    out = resolve(static_cast<TextHandle>(a.word2.cp), m);
    return true;
  }
  // A counted text has its pointer in word4 and its length in word3, and goes through fixedText,
  // so trailing blanks and a cut last character are dropped.
  if (a.type == kArgCounted) {
    out = fixedText(static_cast<const char*>(a.word4), a.word3);
    return true;
  }
  return false;
}

// Pairs of key 311 (name) and key 287 (value) set dynamics or column attributes.
struct DynamicPairs {
  // The name waits here until its value arrives in a later argument. A caller has to test pending
  // after the walk, because a name at the very end leaves no error of its own.
  std::string pendingName;
  bool pending = false;

  // Returns false on a malformed pair.
  bool take(const MethodArg& a, const Manager* m, std::map<std::string, DynamicValue>& into) {
    if (a.key == kKeyDynamicName) {
      // Two names in a row are refused, as the first would lose its value.
      if (pending || !readText(a, m, pendingName)) return false;
      pending = true;
      return true;
    }
    if (!pending) return false;
    pending = false;
    std::int64_t i;
    std::string s;
    // The integer is tried first, then text; a repeated name overwrites the earlier value.
    if (readInt(a, i)) into[pendingName] = i;
    else if (readText(a, m, s)) into[pendingName] = s;
    else return false;
    return true;
  }
};

std::int64_t dynamicInt(const std::map<std::string, DynamicValue>& d, const std::string& name, std::int64_t fallback) {
  auto it = d.find(name);
  if (it == d.end()) return fallback;
  // A value stored as text does not count as a number, even if it reads like one: the text "0"
  // returns the fallback.
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  return fallback;
}

// An absent name and an empty text both give an empty string, which is what lets finish go on to
// its next choice of title.
std::string dynamicText(const std::map<std::string, DynamicValue>& d, const std::string& name) {
  auto it = d.find(name);
  if (it == d.end()) return {};
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::to_string(std::get<std::int64_t>(it->second));
}

// The created object of a method: key 144 or key 0 as an output slot.
bool isSlot(const MethodArg& a) { return a.type == kArgObject && a.word3 == 1 && a.word2.p; }

template <typename T>
T* own(std::vector<std::unique_ptr<T>>& store) {
  // The pointer returned stays good while the store grows, since only the unique_ptrs move.
  store.push_back(std::make_unique<T>());
  return store.back().get();
}

// ---- classes ----

struct ClassBuilder {
  // Builds a class and holds all that it points to: cls.buckets points into buckets, and the
  // entries point to the descriptors. Child classes keep the address of their parent's cls, so a
  // builder has to stay where it was constructed.
  YdlClass cls;
  std::vector<std::unique_ptr<YdlDescriptor>> descriptors;
  std::vector<std::unique_ptr<YdlMethodEntry>> entries;
  std::vector<YdlMethodEntry*> buckets;

  ClassBuilder(const YdlClass* parent, std::initializer_list<std::pair<std::int32_t, YdlMethodFn>> methods,
               YdlMethodFn setAttributes = nullptr, YdlMethodFn destroy = nullptr)
      : buckets(16, nullptr) {
    cls.parent = parent;
    // The mask works only while the bucket count is a power of two: 16 buckets give mask 15, and
    // id 147 lands in bucket 147 & 15 = 3.
    cls.mask = static_cast<std::int32_t>(buckets.size() - 1);
    for (auto [id, fn] : methods) {
      auto* e = entries.emplace_back(std::make_unique<YdlMethodEntry>()).get();
      e->id = id;
      e->descriptor = descriptor(fn, 0);
      auto& head = buckets[static_cast<std::size_t>(id & cls.mask)];
      // Ids that share a bucket are chained, the one added last at the head.
      e->next = head;
      head = e;
    }
    cls.buckets = buckets.data();
    if (setAttributes) cls.setAttributes.descriptor = descriptor(setAttributes, 1);
    if (destroy) cls.destroy.descriptor = descriptor(destroy, kYdlEndCode);
  }

  const YdlDescriptor* descriptor(YdlMethodFn fn, std::int32_t word) {
    auto d = std::make_unique<YdlDescriptor>();
    d->fn = fn;
    d->word = word;
    descriptors.push_back(std::move(d));
    return descriptors.back().get();
  }
};

// ---- publishing ----

std::string headingOnce(Manager& m) {
  // The flag is set even when the heading is empty, so a heading configured after the first output
  // is not written any more.
  if (m.headingWritten) return {};
  m.headingWritten = true;
  return m.heading;
}

// Publishes the table once. A second call returns 0 without output, which lets managerFinish,
// tableEnd and managerEnd all reach the same table in any order.
std::int32_t finish(Table& t) {
  if (t.finished) return 0;
  t.finished = true;
  FinishedTable out;
  out.name = t.name;
  out.templateName = t.templateName;
  out.groups = t.groups;
  out.factoid = t.factoid;
  // The title is the first non-empty of the dynamics Title and Header, the table's label and its
  // name; managerCreate refuses an empty name, so the chain ends there.
  out.title = dynamicText(t.dynamics, "Title");
  if (out.title.empty()) out.title = dynamicText(t.dynamics, "Header");
  if (out.title.empty()) out.title = t.label;
  if (out.title.empty()) out.title = t.name;
  const TableTemplate* tmpl = findTemplate(t.templateName);
  // Only the integer 0 hides the column; when the dynamic is absent or is text, the default 1
  // keeps it shown.
  bool hideEffect = dynamicInt(t.dynamics, "printeffect", 1) == 0;
  if (t.factoid) {
    // These two columns match the {label, value} pairs that factoidRow stores. Value is mixed
    // because one row may hold an integer and the next a text.
    out.columns.push_back({"Label", "", "", ValueKind::kCharacter, {ColumnFormat::kChar, 0, 0}, true});
    out.columns.push_back({"Value", "", "", ValueKind::kMixed, {ColumnFormat::kChar, 0, 0}, true});
  }
  for (auto& c : t.columns) {
    TableColumn def = c.def;
    // A format settled when the column was added wins; the template is asked only for columns
    // without one.
    def.format = c.hasFormat ? c.format : templateFormat(tmpl, def);
    // The column is marked unprinted, not removed, so that the cells of each row still line up
    // with the columns.
    if (hideEffect && def.name == "Effect") def.printed = false;
    out.columns.push_back(std::move(def));
  }
  out.rows = std::move(t.rows);
  // With the columns gone, the finished table keeps no pointers into the caller's cell memory.
  t.rows.clear();
  t.columns.clear();
  return t.service->publish(std::move(out), headingOnce(*t.manager));
}

// ---- method functions ----

// 147 on the root: the manager.
std::int32_t rootCreate(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
// 147 on a manager: a data table or a factoid.
std::int32_t managerCreate(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t managerConfigure(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t managerGroup(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t managerNote(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t managerBind(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t managerFinish(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t managerEnd(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t setDynamics(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t tableAttributes(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t tableAddColumn(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t tableEndColumns(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t tableEmit(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t tableClose(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t tableEnd(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t factoidRow(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
std::int32_t groupEnd(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args);
// Lets a root be ended with success as often as asked; its managers are not ended by it.
std::int32_t noEnd(YdlObject*, void*, std::int32_t, std::int32_t, MethodArg*) { return 0; }

// The class family: every class reaches the object class's dynamics method through its parent.
struct Classes {
  ClassBuilder object{nullptr, {{kYdlSetDynamics, setDynamics}}};
  ClassBuilder root{&object.cls, {{kYdlCreate, rootCreate}}, nullptr, noEnd};
  ClassBuilder manager{&object.cls,
                       {{kYdlCreate, managerCreate},
                        {kYdlConfigure, managerConfigure},
                        {kYdlCreateGroup, managerGroup},
                        {kYdlNote, managerNote},
                        {kYdlBindTemplate, managerBind},
                        {kYdlFinishOutput, managerFinish}},
                       nullptr,
                       managerEnd};
  ClassBuilder data{&object.cls,
                    {{kYdlAddColumn, tableAddColumn},
                     {kYdlEndColumns, tableEndColumns},
                     {kYdlEmitRow, tableEmit},
                     {kYdlClose, tableClose}},
                    tableAttributes,
                    tableEnd};
  // With data as its parent a factoid also inherits the column and row methods, which is why
  // tableAddColumn and tableEmit test the factoid flag themselves.
  ClassBuilder factoid{&data.cls, {{kYdlFactoidRow, factoidRow}}, tableAttributes, tableEnd};
  ClassBuilder group{&object.cls, {}, nullptr, groupEnd};
  ClassBuilder output{&object.cls, {}};
};

// Built on first use and then shared by all objects. The addresses of the classes also serve as
// type tags: managerBind, managerFinish and setDynamics compare cls with them before trusting a
// cast.
const Classes& classes() {
  static const Classes c;
  return c;
}


// Walks the arguments; visit returns false for a key it does not take. Empty places are skipped.
template <typename Visit>
std::int32_t eachArg(std::int32_t argc, MethodArg* args, Visit visit) {
  // The walk stops at the first argument that visit refuses, but what earlier arguments have
  // already stored stays stored. Methods therefore mostly read into locals and touch their object
  // only after the status check.
  if (argc < 0 || (argc > 0 && !args)) return kYdlBadArgument;
  for (std::int32_t i = 0; i < argc; ++i) {
    if (args[i].type == kArgNone) continue;
    if (!visit(args[i])) return kYdlBadArgument;
  }
  return 0;
}

std::int32_t rootCreate(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* root = static_cast<Root*>(obj);
  std::string family, kind;
  YdlObject** slot = nullptr;
  std::int64_t catalog = 0;
  std::int32_t st = eachArg(argc, args, [&](const MethodArg& a) {
    switch (a.key) {
      // No manager is at hand yet, so a message handle would read as empty; family and kind have
      // to be literal or counted texts.
      case kKeyFamily: return readText(a, nullptr, family);
      case kKeyKind: return readText(a, nullptr, kind);
      // The pointer is taken before isSlot checks it, which is harmless because a false result
      // ends the call before anything is written through slot.
      case kKeyCreated: slot = static_cast<YdlObject**>(a.word2.p); return isSlot(a);
      case kKeyCatalog: return readInt(a, catalog);
      default: return false;
    }
  });
  if (st < 0) return st;
  if (family != "ydl" || kind != "manager" || !slot) return kYdlBadArgument;
  auto* m = root->managers.emplace_back(std::make_unique<Manager>()).get();
  m->cls = &classes().manager.cls;
  m->service = root->service;
  // A manager is its own manager, so setDynamics can resolve texts through o->manager for it just
  // as for a table.
  m->manager = m;
  m->catalog = static_cast<std::int32_t>(catalog);
  *slot = m;
  return 0;
}

std::int32_t managerCreate(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* m = static_cast<Manager*>(obj);
  if (m->ended) return kYdlBadState;
  std::string family, kind, name, label, templ, contents, second;
  YdlObject** slot = nullptr;
  std::int64_t parent = 0;
  std::int32_t st = eachArg(argc, args, [&](const MethodArg& a) {
    switch (a.key) {
      case kKeyFamily: return readText(a, m, family);
      case kKeyKind: return readText(a, m, kind);
      case kKeyCreated: slot = static_cast<YdlObject**>(a.word2.p); return isSlot(a);
      case kKeyParent: return readInt(a, parent);
      case kKeyName: return readText(a, m, name);
      case kKeyLabel: return readText(a, m, label);
      case kKeyTemplate: return readText(a, m, templ);
      case kKeyContents: return readText(a, m, contents);
      case kKeySecondText: return readText(a, m, second);
      default: return false;
    }
  });
  if (st < 0) return st;
  // The name is required because finish falls back on it when the table has no other title.
  if (family != "ydl" || (kind != "data" && kind != "factoid") || !slot || name.empty()) return kYdlBadArgument;
  auto* t = own(m->tables);
  t->factoid = kind == "factoid";
  t->cls = t->factoid ? &classes().factoid.cls : &classes().data.cls;
  t->service = m->service;
  t->manager = m;
  t->name = name;
  t->label = label;
  t->templateName = templ;
  t->contents = contents;
  t->secondText = second;
  // Copies the names of the groups open right now, outermost first; groups opened or closed later
  // do not change where this table belongs.
  for (const Group* g : m->open) t->groups.push_back(g->name);
  // A factoid has no columns to define: it takes rows at once.
  t->columnsEnded = t->factoid;
  *slot = t;
  return 0;
}

// The first argument place carries nothing; zero-filled places are skipped.
std::int32_t managerConfigure(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* m = static_cast<Manager*>(obj);
  std::int64_t ignored;
  return eachArg(argc, args, [&](const MethodArg& a) {
    switch (a.key) {
      case kKeyConfig440:
      case kKeyConfig2558:
      case kKeyParent:
      case kKeyConfig280: return readInt(a, ignored);
      // The text goes straight into the manager and waits there until headingOnce hands it to the
      // first table or note.
      case kKeyText: return readText(a, m, m->heading);
      default: return false;
    }
  });
}

std::int32_t managerGroup(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* m = static_cast<Manager*>(obj);
  if (m->ended) return kYdlBadState;
  std::string name, label;
  YdlObject** slot = nullptr;
  std::int64_t flag = 0;
  std::int32_t st = eachArg(argc, args, [&](const MethodArg& a) {
    switch (a.key) {
      case kKeyCreated: slot = static_cast<YdlObject**>(a.word2.p); return isSlot(a);
      case kKeyName: return readText(a, m, name);
      case kKeyGroupFlag: return readInt(a, flag);
      case kKeyLabel:
      // Both keys fill the same label, so when both are given the later argument wins.
      case kKeySecondText: return readText(a, m, label);
      default: return false;
    }
  });
  if (st < 0) return st;
  if (!slot || name.empty()) return kYdlBadArgument;
  auto* g = own(m->groups);
  g->cls = &classes().group.cls;
  g->service = m->service;
  g->manager = m;
  g->name = name;
  g->label = label;
  g->flag = flag;
  // From here until groupEnd, every table created by this manager carries the group's name.
  m->open.push_back(g);
  *slot = g;
  return 0;
}

std::int32_t managerNote(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* m = static_cast<Manager*>(obj);
  if (m->ended) return kYdlBadState;
  std::string text;
  std::int64_t ignored;
  std::int32_t st = eachArg(argc, args, [&](const MethodArg& a) {
    switch (a.key) {
      case kKeyNoteFlag:
      case kKeyNoteSwitch: return readInt(a, ignored);
      case kKeyText: return readText(a, m, text);
      default: return false;
    }
  });
  if (st < 0) return st;
  // A note counts as output and so takes the heading with it. The arguments are checked first, so
  // a refused call does not use the heading up.
  return m->service->publishNote(text, headingOnce(*m));
}

// Key 0 twice: the slot that receives the output handle, then the table.
std::int32_t managerBind(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* m = static_cast<Manager*>(obj);
  if (m->ended) return kYdlBadState;
  YdlObject** slot = nullptr;
  Table* table = nullptr;
  std::string templ;
  std::int32_t st = eachArg(argc, args, [&](const MethodArg& a) {
    if (a.key == kKeyTemplate) return readText(a, m, templ);
    if (a.key != kKeyObject || a.type != kArgObject || !a.word2.p) return false;
    // Both arguments have the same key; word3 equal to 1 marks the slot to be filled, and any
    // other value means the object itself.
    if (a.word3 == 1) slot = static_cast<YdlObject**>(a.word2.p);
    else table = static_cast<Table*>(static_cast<YdlObject*>(a.word2.p));
    return true;
  });
  if (st < 0) return st;
  if (!slot || !table || templ.empty()) return kYdlBadArgument;
  // Only a data table of this same manager can be bound; a factoid is refused, as its end
  // publishes it without a handle.
  if (table->cls != &classes().data.cls || table->manager != m) return kYdlBadArgument;
  if (!table->columnsEnded || table->bound || table->finished) return kYdlBadState;
  table->bound = true;
  // Replaces the template named at creation, so finish looks up formats in the one bound last.
  table->templateName = templ;
  auto* h = own(m->outputs);
  h->cls = &classes().output.cls;
  h->service = m->service;
  h->manager = m;
  h->table = table;
  *slot = h;
  return 0;
}

std::int32_t managerFinish(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* m = static_cast<Manager*>(obj);
  OutputHandle* h = nullptr;
  std::int32_t st = eachArg(argc, args, [&](const MethodArg& a) {
    // Takes the handle itself, not a slot to fill, hence word3 equal to 1 is refused here.
    if (a.key != kKeyObject || a.type != kArgObject || a.word3 == 1 || !a.word2.p) return false;
    h = static_cast<OutputHandle*>(static_cast<YdlObject*>(a.word2.p));
    return true;
  });
  if (st < 0) return st;
  if (!h || h->cls != &classes().output.cls || h->manager != m) return kYdlBadArgument;
  // The handle reports a second finish as already ended; if the table was published earlier by its
  // own end, the first call on the handle still returns 0.
  if (h->ended) return kYdlAlreadyEnded;
  h->ended = true;
  return finish(*h->table);
}

// Ends the manager: tables that were bound but never finished still reach the listing.
std::int32_t managerEnd(YdlObject* obj, void*, std::int32_t, std::int32_t, MethodArg*) {
  auto* m = static_cast<Manager*>(obj);
  if (m->ended) return kYdlAlreadyEnded;
  // From now on create, group, note and bind on this manager answer kYdlBadState.
  m->ended = true;
  std::int32_t status = 0;
  // A failing table does not stop the others: each bound one is tried, and the last negative
  // status is returned. Data tables that were never bound are passed over.
  for (auto& t : m->tables)
    if (t->bound && !t->finished) {
      std::int32_t st = finish(*t);
      if (st < 0) status = st;
    }
  return status;
}

std::int32_t setDynamics(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* o = static_cast<ObjectBase*>(obj);
  // This method serves every class through the common parent, so the cast to Table is made only
  // after cls shows that the object is one.
  auto* t = o->cls == &classes().data.cls || o->cls == &classes().factoid.cls ? static_cast<Table*>(o) : nullptr;
  // A published table has already had its title and column settings read, so later dynamics would
  // have no effect.
  if (t && t->finished) return kYdlBadState;
  DynamicPairs pairs;
  std::int32_t st = eachArg(argc, args, [&](const MethodArg& a) {
    // The contents text is taken only on tables; on other objects the key is refused like an
    // unknown one.
    if (a.key == kKeyContents && t) return readText(a, o->manager, t->contents);
    if (a.key != kKeyDynamicName && a.key != kKeyDynamicValue) return false;
    return pairs.take(a, o->manager, o->dynamics);
  });
  if (st < 0) return st;
  // Refuses a name left without a value; complete pairs before it have been stored by then.
  return pairs.pending ? kYdlBadArgument : 0;
}

std::int32_t tableAttributes(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* t = static_cast<Table*>(obj);
  std::int64_t v;
  return eachArg(argc, args, [&](const MethodArg& a) {
    // The value is read before the key is looked at, so each attribute has to be an integer.
    if (!readInt(a, v)) return false;
    switch (a.key) {
      case kKeyStreaming: t->streaming = v != 0; return true;
      case kKeyRowHint: return true;
      case kKeyRowCount: t->rowHint = v; return true;
      default: return false;
    }
  });
}

ColumnFormat variableFormat(const OutputVariable& v, std::int64_t width) {
  if (!v.numeric) return {ColumnFormat::kChar, 0, 0};
  // The variable's own format width comes first, then the width passed with the column, then 12.
  int w = v.formatWidth > 0 ? v.formatWidth : (width > 0 ? static_cast<int>(width) : 12);
  // F, or no format name but some decimals, means fixed decimals: F with width 8 and 2 decimals
  // gives {kFixed, 8, 2}. Any other named format is shown as BEST at that width, without its
  // decimals.
  if (v.formatName == "F" || (v.formatName.empty() && v.formatDecimals > 0))
    return {ColumnFormat::kFixed, w, v.formatDecimals};
  return {ColumnFormat::kBest, w, 0};
}

std::int32_t tableAddColumn(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* t = static_cast<Table*>(obj);
  // The column list is frozen once ended, since every emitted row holds one cell for each column
  // in this order.
  if (t->factoid || t->columnsEnded) return kYdlBadState;
  BoundColumn c;
  std::int64_t type = 0, length = 0, width = 0, numericVar = 0;
  std::string formatName;
  const OutputVariable* var = nullptr;
  std::map<std::string, DynamicValue> attributes;
  DynamicPairs pairs;
  bool hasLabel = false, hasName = false;
  std::int32_t st = eachArg(argc, args, [&](const MethodArg& a) {
    switch (a.key) {
      case kKeyDataType: return readInt(a, type);
      case kKeyName: hasName = true; return readText(a, t->manager, c.def.name);
      // Only the address is kept here; readCell fetches the value when a row is emitted.
      case kKeyCell: c.cell = a.word2.cp; return a.type == kArgCell && a.word2.cp;
      case kKeyLength: return readInt(a, length);
      case kKeyLabel: hasLabel = true; return readText(a, t->manager, c.def.label);
      case kKeyFormatWidth: return readInt(a, width);
      case kKeyFormatName: return readText(a, t->manager, formatName);
      case kKeyTemplate: return readText(a, t->manager, c.def.templateColumn);
      case kKeyVariable: var = static_cast<const OutputVariable*>(a.word2.cp); return a.type == kArgVariable && var;
      case kKeyVarNumeric: return readInt(a, numericVar);
      case kKeyDynamicName:
      case kKeyDynamicValue: return pairs.take(a, t->manager, attributes);
      default: return false;
    }
  });
  if (st < 0) return st;
  if (pairs.pending || !c.cell) return kYdlBadArgument;
  // A variable fills in what the other arguments left open. Explicit name, label, type and length
  // win over it, while its format replaces a format name given with the column.
  if (var) {
    if (!hasName) c.def.name = std::string(var->name);
    // A variable without a label is headed by its name.
    if (!hasLabel) c.def.label = var->label.empty() ? std::string(var->name) : std::string(var->label);
    bool numeric = numericVar == 99 || var->numeric;
    // Zero means that no type was passed, as type starts at 0 and the switch below accepts only
    // the known codes.
    if (type == 0) type = numeric ? kColDouble : kColChar;
    if (length == 0) length = var->length;
    c.format = variableFormat(*var, width);
    c.hasFormat = true;
  } else if (formatName == "BEST" || (formatName.empty() && width > 0)) {
    // Reached without a variable, for BEST or for a bare width. In the remaining case hasFormat
    // stays false, and finish takes the format from the template.
    c.format = {ColumnFormat::kBest, static_cast<int>(width > 0 ? width : 12), 0};
    c.hasFormat = true;
  }
  switch (type) {
    case kColInt32: c.def.kind = ValueKind::kInt32; break;
    case kColInt64: c.def.kind = ValueKind::kInt64; break;
    case kColDouble: c.def.kind = ValueKind::kDouble; break;
    case kColChar:
      // A negative length would make fixedText search for a NUL instead of stopping at the field's
      // width.
      if (length < 0) return kYdlBadArgument;
      c.def.kind = ValueKind::kCharacter;
      break;
    case kColChar1:
      // The type itself fixes the length at one byte, whatever length was passed.
      length = 1;
      c.def.kind = ValueKind::kCharacter;
      break;
    // The cell holds a text handle, not characters, so length plays no part in reading it.
    case kColText: c.def.kind = ValueKind::kCharacter; break;
    default: return kYdlBadArgument;
  }
  if (c.def.name.empty()) return kYdlBadArgument;
  // Overrides a numeric format chosen above, for instance when a width was passed for a character
  // column.
  if (c.def.kind == ValueKind::kCharacter) {
    c.format = {ColumnFormat::kChar, static_cast<int>(length), 0};
    c.hasFormat = true;
  }
  c.type = static_cast<std::int32_t>(type);
  c.length = static_cast<std::int32_t>(length);
  // Shown unless the integer prt is 0 or less; an absent or textual prt counts as 1.
  c.def.printed = dynamicInt(attributes, "prt", 1) > 0;
  c.def.blankIsMissing = var != nullptr && c.def.kind == ValueKind::kCharacter;
  t->columns.push_back(std::move(c));
  return 0;
}

std::int32_t tableEndColumns(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* t = static_cast<Table*>(obj);
  if (t->columnsEnded) return kYdlBadState;
  t->columnsEnded = true;
  // The method takes no arguments: anything but an empty place is refused.
  return eachArg(argc, args, [](const MethodArg&) { return false; });
}

// Reads the cell's current value from the caller's memory. memcpy is used so that the address need
// not be aligned for the type.
Cell readCell(const BoundColumn& c, const Manager* m) {
  switch (c.type) {
    case kColDouble: {
      double v;
      std::memcpy(&v, c.cell, sizeof v);
      return v;
    }
    case kColInt32: {
      std::int32_t v;
      std::memcpy(&v, c.cell, sizeof v);
      // Cells hold integers as 64 bits only; the column's kind still tells that it was an int32.
      return static_cast<std::int64_t>(v);
    }
    case kColInt64: {
      std::int64_t v;
      std::memcpy(&v, c.cell, sizeof v);
      return v;
    }
    case kColText: {
      TextHandle h;
      // The handle itself is read anew for each row, so the caller can point the cell at another
      // text between rows.
      std::memcpy(&h, c.cell, sizeof h);
      return resolve(h, m);
    }
    // Fixed characters, including the one-byte type: exactly c.length bytes are read, then cut at
    // a NUL and trimmed.
    default: return fixedText(static_cast<const char*>(c.cell), c.length);
  }
}

// Cells are copied now: builders refill them in place for the next row.
std::int32_t tableEmit(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* t = static_cast<Table*>(obj);
  // Rows are taken only between the end of the columns and the close; a factoid gets its rows
  // through factoidRow.
  if (!t->columnsEnded || t->closed || t->finished || t->factoid) return kYdlBadState;
  std::int32_t st = eachArg(argc, args, [](const MethodArg&) { return false; });
  if (st < 0) return st;
  std::vector<Cell> row;
  row.reserve(t->columns.size());
  // Yields one cell for each column in column order, which is what keeps rows and columns matched
  // in the published table.
  for (const auto& c : t->columns) row.push_back(readCell(c, t->manager));
  t->rows.push_back(std::move(row));
  return 0;
}

std::int32_t tableClose(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* t = static_cast<Table*>(obj);
  if (t->closed) return kYdlAlreadyEnded;
  // Closing stops further rows but publishes nothing; that is left to managerFinish, tableEnd or
  // managerEnd.
  t->closed = true;
  return eachArg(argc, args, [](const MethodArg&) { return false; });
}

std::int32_t factoidRow(YdlObject* obj, void*, std::int32_t, std::int32_t argc, MethodArg* args) {
  auto* t = static_cast<Table*>(obj);
  if (t->closed || t->finished) return kYdlBadState;
  std::string label;
  // Replaced by the value argument; the label may be missing and then shows as empty, but a row
  // without a value is refused below.
  Cell value = std::string();
  bool hasValue = false;
  std::int32_t st = eachArg(argc, args, [&](const MethodArg& a) {
    if (a.key == kKeyLabel) return readText(a, t->manager, label);
    if (a.key != kKeyDynamicValue) return false;
    std::int64_t i;
    std::string s;
    hasValue = true;
    if (readInt(a, i)) value = i;
    else if (readText(a, t->manager, s)) value = s;
    else return false;
    return true;
  });
  if (st < 0) return st;
  if (!hasValue) return kYdlBadArgument;
  // The order matches the Label and Value columns that finish puts in front.
  t->rows.push_back({label, value});
  return 0;
}

// A factoid is finished by its end; a data table that was bound but not finished is finished too.
std::int32_t tableEnd(YdlObject* obj, void*, std::int32_t, std::int32_t, MethodArg*) {
  auto* t = static_cast<Table*>(obj);
  if (t->ended) return kYdlAlreadyEnded;
  t->ended = true;
  t->closed = true;
  // Returns 0 without publishing again when managerFinish has already done it. A data table that
  // was never bound ends with no output.
  if (t->factoid || t->bound) return finish(*t);
  return 0;
}

std::int32_t groupEnd(YdlObject* obj, void*, std::int32_t, std::int32_t, MethodArg*) {
  auto* g = static_cast<Group*>(obj);
  if (g->ended) return kYdlAlreadyEnded;
  auto& open = g->manager->open;
  // Groups must end innermost first. An attempt out of order changes nothing, so the group can
  // still be ended once those inside it are.
  if (open.empty() || open.back() != g) return kYdlBadState;
  g->ended = true;
  open.pop_back();
  return 0;
}

}  // namespace

std::shared_ptr<YdlObject> makeRoot(OutputService& service) {
  auto root = std::make_shared<Root>();
  root->cls = &classes().root.cls;
  // The root keeps only the address, so the service must outlive it and the managers created from
  // it.
  root->service = &service;
  return root;
}

}  // namespace qrv::host

namespace qrv {

// Equal texts give the same handle once trimmed: "Mean" and "Mean  " are one entry.
TextHandle ydltxt(const char* text, std::int32_t length) {
  YdlText t;
  t.text = host::fixedText(text, length);
  return host::internText(std::move(t));
}

// Nothing is looked up yet. The handle only records the numbers, and resolve asks the catalog when
// an object takes the text, so a catalog of 0 can mean a different one for each manager.
TextHandle ydlmsg(std::int32_t catalog, std::int32_t number) {
  YdlText t;
  t.message = true;
  t.catalog = catalog;
  t.number = number;
  return host::internText(std::move(t));
}

// The insert is part of the interning key, so each distinct number gets its own entry in the
// store.
TextHandle ydlmsgs(std::int32_t catalog, std::int32_t number, std::int64_t insert) {
  YdlText t;
  t.message = true;
  t.catalog = catalog;
  t.number = number;
  t.hasInsert = true;
  t.insert = insert;
  return host::internText(std::move(t));
}

// length belongs to text, not to format, which must end in a NUL; a null format gives an empty
// text.
TextHandle ydltxts(const char* format, std::int32_t, std::int32_t length, const char* text) {
  std::string insert = host::fixedText(text, length);
  std::string out;
  for (const char* f = format ? format : ""; *f; ++f) {
    // Both %*s and %*v are replaced by the whole insert, and %% by one percent sign: "%*s at 5%%"
    // with "Mean" becomes "Mean at 5%". A percent sign followed by anything else is copied as it
    // stands.
    if (f[0] == '%' && f[1] == '*' && (f[2] == 's' || f[2] == 'v')) {
      out += insert;
      // Together with the loop's own step this passes the three characters of the placeholder.
      f += 2;
    } else if (f[0] == '%' && f[1] == '%') {
      out += '%';
      ++f;
    } else {
      out += *f;
    }
  }
  YdlText t;
  t.text = out;
  return host::internText(std::move(t));
}

std::int32_t xobinit(YdlObject** root, std::int32_t) {
  if (!root) return kYdlBadArgument;
  return host::OutputService::current().createRoot(root);
}

}  // namespace qrv
