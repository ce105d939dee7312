// The process's command-line arguments as UTF-8 text (without the program).
#pragma once

#include <string>
#include <vector>

namespace bv {

std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace bv
