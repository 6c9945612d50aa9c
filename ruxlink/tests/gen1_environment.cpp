// Makes the shared stream-core tests build their ends on the first
// generation's library (its wire layout, acknowledgements and defaults).

#include <gtest/gtest.h>

#include "rux1_runtime.h"
#include "sim_link.h"

namespace {

class Gen1Environment : public ::testing::Environment {
public:
    void SetUp() override { rux2test::UseTestLibrary(&RUX1::Rux1Library()); }
    void TearDown() override { rux2test::UseTestLibrary(nullptr); }
};

const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new Gen1Environment);

}  // namespace
