// A step's output objects made through the methods, for the output-service tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "host/output/output_service.h"
#include "platform/output.h"
#include "shell/table_output.h"

namespace qrv::test {

// Message n of catalog c reads "Msg c/n" with its inserts appended.
inline std::string fakeMessage(int catalog, int number, const std::vector<std::string>& inserts) {
  std::string s = "Msg " + std::to_string(catalog) + "/" + std::to_string(number);
  for (const auto& i : inserts) s += " " + i;
  return s;
}

// Member order matters: install is built from service and destroyed before it, and listing
// outlives the service that is given its address. root and manager stay null until the
// constructor's calls fill them.
struct OutputSession {
  std::ostringstream listing;
  host::OutputService service;
  host::OutputService::Install install{service};
  YdlObject* root = nullptr;
  YdlObject* manager = nullptr;

  explicit OutputSession(const char* heading = nullptr) {
    service.setListing(&listing);
    service.setKeepTables(true);
    service.setMessageText(fakeMessage);
    // A nonzero status throws at once, since each later call needs the object made by the one
    // before.
    if (xobinit(&root, 0) != 0) throw std::runtime_error("xobinit");
    MethodArg create[] = {argCounted(kKeyFamily, "ydl"), argCounted(kKeyKind, "manager"),
                          argObjectSlot(kKeyCreated, &manager), argInt(kKeyCatalog, 856)};
    if (wobmth(root, nullptr, kYdlCreate, 4, create) != 0) throw std::runtime_error("manager");
    if (heading) {
      // The heading is the second of two counted arguments; a default-constructed one takes the
      // first place.
      MethodArg config[] = {MethodArg{}, argText(kKeyText, ydltxt(heading, -1))};
      if (wobmth(manager, nullptr, kYdlConfigure, 2, config) != 0) throw std::runtime_error("configure");
    }
  }

  // A data table (or factoid) named name; 0 or the status.
  std::int32_t create(YdlObject** table, const char* name, const char* kind = "data", const char* templ = nullptr) {
    // name serves as both name and label; six arguments are passed without a template, seven with
    // one.
    std::vector<MethodArg> a = {argCounted(kKeyFamily, "ydl"), argCounted(kKeyKind, kind),
                                argObjectSlot(kKeyCreated, table), argInt(kKeyParent, -1),
                                argText(kKeyName, ydltxt(name, -1)), argText(kKeyLabel, ydltxt(name, -1))};
    if (templ) a.push_back(argText(kKeyTemplate, ydltxt(templ, -1)));
    return wobmth(manager, nullptr, kYdlCreate, static_cast<std::int32_t>(a.size()), a.data());
  }

  // An empty list is passed as count 0 with a null pointer.
  std::int32_t call(YdlObject* obj, std::int32_t method, std::vector<MethodArg> args = {}) {
    return wobmth(obj, nullptr, method, static_cast<std::int32_t>(args.size()), args.empty() ? nullptr : args.data());
  }

  std::int32_t bind(YdlObject* table, YdlObject** output, const char* templ) {
    // kKeyObject occurs twice, first with the slot for the output and then with the table, so the
    // key alone does not tell them apart.
    return call(manager, kYdlBindTemplate,
                {argObjectSlot(kKeyObject, output), argObject(kKeyObject, table), argText(kKeyTemplate, ydltxt(templ, -1))});
  }

  std::int32_t finish(YdlObject* output) { return call(manager, kYdlFinishOutput, {argObject(kKeyObject, output)}); }

  std::int32_t end(YdlObject* obj) {
    // Calls the class's own destroy operation instead of going through wobmth, so obj must not be
    // null; the caller's pointer keeps its value.
    const YdlDirectOp& op = obj->cls->destroy;
    return op.descriptor->fn(obj, op.data, kYdlEndCode, 0, nullptr);
  }
};

}  // namespace qrv::test
