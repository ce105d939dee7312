// The audio fixtures that the build makes (tests/fixtures/fixtures.cmake).
#pragma once

#include <string>

namespace bvtest {

// The path of the fixture file `name` (see tests/fixtures/make-fixtures.sh).
std::string fixture(const std::string& name);

}  // namespace bvtest
