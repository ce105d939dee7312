// What this build carries for a PC whose configuration does not say: the
// service's server and the update source.
#pragma once

#include <string_view>

namespace bv {

// The service's server, used when the first start names none.
inline constexpr std::string_view kDefaultServerOrigin = "https://bellvane.example";

// The built-in manifest source. The key is empty in builds that carry no
// signer: such builds update only from a configured source.
inline constexpr std::string_view kDefaultUpdatePublicKey = "";

}  // namespace bv
