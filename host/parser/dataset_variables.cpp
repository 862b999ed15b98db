// The statement parser's view of a real input data set: variables looked up through the data
// services. The data set stays open for the step and is closed when the step ends.
#include <memory>
#include <string>

#include "host/parser/variables.h"
#include "platform/datasets.h"
#include "platform/supervisor.h"

namespace qrv {
namespace {

class DataSetVariables final : public ParseVariables {
 public:
  explicit DataSetVariables(DataSet* ds) : ds_(ds) {}
  ~DataSetVariables() override { xoclose(ds_, 0); }

  int find(std::string_view name) const override {
    std::int32_t number = 0;
    if (xvfind(ds_, name.data(), static_cast<int>(name.size()), &number, 0) != 0) return 0;
    return number;
  }
  int count() const override {
    std::int32_t n = 0;
    const std::int32_t* numbers = nullptr;
    return xvallvr(ds_, &n, &numbers) == 0 ? n : 0;
  }
  std::string name(int number) const override {
    VarDescriptor* d = nullptr;
    return xvname(ds_, number, &d) == 0 && d ? std::string(d->nameView()) : std::string();
  }
  bool isNumeric(int number) const override {
    VarDescriptor* d = nullptr;
    return xvname(ds_, number, &d) == 0 && d && d->type == kNumericVar;
  }
  void noteCharacter(int number) const override { xvtypnote(ds_, number); }

 private:
  DataSet* ds_;
};

}  // namespace

void useDataSetVariables() {
  setVariableSourceOpener([](const DataSetName& n, std::string& error) -> std::unique_ptr<ParseVariables> {
    std::string full = n.library[0] ? std::string(n.library) + "." + n.member : std::string(n.member);
    int status = 0;
    DataSet* ds = xdsopen(full, &status);
    if (!ds) {
      error = "data set " + full + " cannot be opened";
      return nullptr;
    }
    return std::make_unique<DataSetVariables>(ds);
  });
}

}  // namespace qrv
