// The one owner of a system resource (a file descriptor, a Windows handle, a
// registry key, memory the system handed out): it closes the resource when
// it goes, moves but never copies, so the resource is closed exactly once on
// every way out. The traits say what an empty value is and how to close:
//
//   struct Traits {
//     using Value = ...;
//     static Value empty();            // the value that owns nothing
//     static bool valid(Value v);      // whether v is a resource to close
//     static bool close(Value v);      // false when the system reports a failure
//   };
//
// base/fd.h (POSIX) and base/winhandle.h (Windows) name the owners in use.
#pragma once

#include <utility>

namespace bv {

template <class Traits>
class Owner {
 public:
  using Value = typename Traits::Value;

  Owner() noexcept = default;
  explicit Owner(Value v) noexcept : v_(v) {}
  Owner(Owner&& o) noexcept : v_(o.release()) {}
  Owner& operator=(Owner&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { reset(); }

  Value get() const noexcept { return v_; }
  explicit operator bool() const noexcept { return Traits::valid(v_); }

  // Gives the resource up without closing it.
  Value release() noexcept { return std::exchange(v_, Traits::empty()); }
  // Closes what is owned and owns v instead.
  void reset(Value v = Traits::empty()) noexcept {
    Value old = std::exchange(v_, v);
    if (Traits::valid(old)) Traits::close(old);
  }
  // Closes now, for a caller that reports a failed close (a writer whose
  // data the close may lose): false when the system reported one; the
  // platform's error code (errno, GetLastError) then tells why.
  bool close() noexcept {
    Value old = release();
    return !Traits::valid(old) || Traits::close(old);
  }
  // For an API that hands the resource back through a pointer: closes what
  // is owned and returns where the new one goes.
  Value* receive() noexcept {
    reset();
    return &v_;
  }

 private:
  Value v_ = Traits::empty();
};

}  // namespace bv
