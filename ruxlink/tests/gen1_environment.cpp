// Makes the shared tests build their stream ends and engines on the first
// generation's library (its wire layout, acknowledgements and defaults).

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "rux1_runtime.h"
#include "sim_link.h"

namespace {

class Gen1Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        rux2test::UseTestLibrary(&RUX1::Rux1Library());
        rux2test::UseEngineFactory([] { return RUX1::CreateEngine(); });
    }
    void TearDown() override
    {
        rux2test::UseTestLibrary(nullptr);
        rux2test::UseEngineFactory(nullptr);
    }
};

const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new Gen1Environment);

}  // namespace
