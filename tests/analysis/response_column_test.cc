// Regression test of a fuzzing finding: a response variable named like an
// interaction column ("b*a" for factors declared b then a) shares its column
// of the sign table with that interaction, and completing the table
// overwrites the identity column's +1 signs with the interaction's, so the
// effects come out wrong without a word. Such a design must be refused, as
// one with a factor named like the response variable is.

#include <string>

#include "analysis/varanto.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

TEST(ResponseColumnTest, ResponseNamedLikeAnInteractionIsRefused) {
  TempDir dir;
  const std::string path = dir.file("design");
  writeFile(path,
            "savefile_dir data response_var b*a\n"
            "num_pr_factors 2 b a\n"
            "e1.sav b 0 a 0\ne2.sav b 0 a 1\ne3.sav b 1 a 0\ne4.sav b 1 a 1\n");
  config cfg;
  try {
    cfg.parseConfigFile(path, "", "");
    cfg.completeMatrix();
    ADD_FAILURE() << "no failure";
  } catch (const DesignFailure& f) {
    EXPECT_NE(std::string(f.what()).find("'b*a'"), std::string::npos)
        << f.what();
  }
}

}  // namespace
