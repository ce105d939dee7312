// The server that tests give an agent which must not reach one: a closed
// port on this machine. Every connection to it is refused at once, and no
// name is looked up, so no test contacts any other host.
#pragma once

namespace bvtest {

inline constexpr char kClosedServer[] = "https://127.0.0.1:1";

}  // namespace bvtest
