// Where updates come from when the configuration names no source.
#pragma once

#include <string_view>

namespace bv {

// The built-in manifest source. The key is empty in builds that carry no
// signer: such builds update only from a configured source.
inline constexpr std::string_view kDefaultUpdatePublicKey = "";

}  // namespace bv
