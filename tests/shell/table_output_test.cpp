#include <gtest/gtest.h>

#include "platform/output.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

struct Calls {
  int id = 0;
  std::int32_t word = 0;
  void* data = nullptr;
};

Calls last;

std::int32_t record(YdlObject*, void* data, std::int32_t word, std::int32_t argc, MethodArg*) {
  last = {argc, word, data};
  return 7;
}

// A class with methods spread over buckets, the same id in parent and child, and a collision chain.
struct TwoLevelClasses {
  YdlDescriptor recordWord3{record, nullptr, 3};
  YdlDescriptor recordWord5{record, nullptr, 5};
  YdlDescriptor bogusDesc{bogus, nullptr, 0};
  int parentData = 1, childData = 2;
  YdlMethodEntry parent316{nullptr, &parentData, &recordWord3, 316};
  YdlMethodEntry parent164{&parent316, &parentData, &bogusDesc, 164};  // 164 & 7 == 316 & 7 == 4
  YdlMethodEntry child338{nullptr, &childData, &recordWord5, 338};
  YdlMethodEntry child316{nullptr, &childData, &recordWord5, 316};
  YdlMethodEntry* parentBuckets[8] = {};
  YdlMethodEntry* childBuckets[8] = {};
  YdlClass parent, child;

  TwoLevelClasses() {
    parentBuckets[316 & 7] = &parent164;
    childBuckets[338 & 7] = &child338;
    childBuckets[316 & 7] = &child316;
    parent.buckets = parentBuckets;
    parent.mask = 7;
    child.parent = &parent;
    child.buckets = childBuckets;
    child.mask = 7;
  }
};

TEST(TableOutputDispatch, LooksUpTheClassChain) {
  TwoLevelClasses c;
  YdlObject obj{&c.child};
  struct Case {
    const YdlClass* cls;
    std::int32_t method;
    std::int32_t want;
    void* data;
    std::int32_t word;
  } cases[] = {
      {nullptr, 338, 7, &c.childData, 5},         // own class
      {nullptr, 316, 7, &c.childData, 5},         // the child's entry hides the parent's
      {&c.parent, 316, 7, &c.parentData, 3},      // a given class starts the search there
      {nullptr, 164, 1, nullptr, 0},              // found in the parent, behind a chain link
      {nullptr, 299, kYdlUnknownMethod, nullptr, 0},
      {&c.parent, 338, kYdlUnknownMethod, nullptr, 0},
  };
  for (const auto& k : cases) {
    last = {};
    EXPECT_EQ(wobmth(&obj, k.cls, k.method, 2, nullptr), k.want) << k.method;
    if (k.want == 7) {
      EXPECT_EQ(last.data, k.data) << k.method;
      EXPECT_EQ(last.word, k.word) << k.method;
      EXPECT_EQ(last.id, 2) << "the argument count is passed on";
    }
  }
  EXPECT_EQ(kYdlUnknownMethod, static_cast<std::int32_t>(0x80008001u));
  EXPECT_LT(kYdlUnknownMethod, 0);
}

TEST(TableOutputDispatch, BogusDoesNothingAndReturnsOne) {
  EXPECT_EQ(bogus(nullptr, nullptr, 0, 0, nullptr), 1);
}

}  // namespace
}  // namespace qrv
