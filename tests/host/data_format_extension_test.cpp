// The format-instance extension "jzefmt", loaded by name, and instances made through its service.
#include <gtest/gtest.h>

#include <string>

#include "data_fixture.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "platform/formats.h"
#include "platform/kernel.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using FormatExtension = testing::DataDir;

// Runs one value through the instance's fields and its format callback. The buffer starts as
// question marks, so a byte counted in resultLength but never written shows up in the comparison.
// It holds 64 bytes, which bounds the width a caller can ask for.
std::string formatWith(FormatInstance* f, const void* value, std::int64_t length, int width) {
  std::string out(64, '?');
  f->value = value;
  f->valueLength = length;
  f->result = out.data();
  f->resultCapacity = static_cast<std::int64_t>(out.size());
  f->width = width;
  if (f->format(f, 0) != 0) return "<failed>";
  return out.substr(0, static_cast<std::size_t>(f->resultLength));
}

TEST_F(FormatExtension, LoadsByNameAndMakesInstancesThatReadLikeTheDataSet) {
  // The second row has no weight, so the loop below compares a missing number as well as 3.14159.
  // "Fluffy" makes name six bytes wide, the size of raw.
  writeFile("pets.csv", "weight,name\n3.14159,Rex\n,Fluffy\n");
  runStep([&] {
    auto* ext = jzKernel().loadExtensionAs<JzFormatExtension>("jzefmt");
    ASSERT_NE(ext, nullptr);
    JzFormatService* service = ext->createService();
    ASSERT_NE(service, nullptr);

    FormatSpec best;
    ASSERT_TRUE(parseFormat("BEST12.", best));
    // Instances are made for type 1, numeric, and type 2, character; 3 yields null even with a
    // valid format.
    EXPECT_EQ(service->createInstance(3, best, kTextKindHost, kTextKindHost), nullptr);

    DataSet* ds = xdsopen("pets");
    ASSERT_NE(ds, nullptr);
    const std::int32_t numbers[] = {1, 2};
    // Gives both listed variables an instance from the service, which then appears in their
    // descriptors.
    ASSERT_EQ(xfrfilet(ds, 70, numbers, 2, kTextKindHost, kTextKindHost, service), 0);
    VarDescriptor* weight = nullptr;
    VarDescriptor* name = nullptr;
    xvname(ds, 1, &weight);
    xvname(ds, 2, &name);
    FormatInstance* w = weight->formatInstance;
    FormatInstance* n = name->formatInstance;
    ASSERT_NE(w, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(weight->formatHandle, w);
    service->release();  // the instances outlive the service

    // Each observation formatted by the instances as the supervisor's formatted read shows it.
    ASSERT_TRUE(xbynext(ds));
    while (xybyget(ds) == 1) {
      double v = 0;
      char expected[12];
      xvget1f(ds, 1, &v);
      xvget1v(ds, 1, 12, expected);
      // 8 is the size of the double and 12 the width that BEST uses when a variable has no format.
      EXPECT_EQ(formatWith(w, &v, 8, 12), std::string(expected, 12));
      char raw[6];
      xvget1c(ds, 2, 6, raw);
      xvget1v(ds, 2, 6, expected);
      EXPECT_EQ(formatWith(n, raw, 6, 6), std::string(expected, 6));
    }
    // The test releases both instances through the pointers it took earlier; xfrdel then leaves
    // formatInstance null in the descriptor.
    w->release(w);
    n->release(n);
    xfrdel(weight);
    xfrdel(name);
    EXPECT_EQ(weight->formatInstance, nullptr);
    xoclose(ds, 0);
    jzKernel().releaseExtension(ext);
  });
}

}  // namespace
}  // namespace qrv
