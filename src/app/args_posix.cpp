/*
 * Copies argv without the program name; argc must be at least 1.
 */
#include "app/args.h"

namespace bv {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace bv
