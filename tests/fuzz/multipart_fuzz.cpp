// A Content-Type line and a body from the input through the multipart
// reader: media types read back as themselves, the body is never read past
// its cap, and a form that parses is written out again and parses equal.
// max_len: 8192
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/multipart.h"
#include "base/http.h"
#include "fuzz_support.h"

namespace {

namespace mp = bv::multipart;

// Every byte as %XX: a value of any bytes as an extended parameter.
std::string extended(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "utf-8''";
  for (unsigned char c : value) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string mediaTypeText(const mp::MediaType& mt) {
  std::string out = mt.type;
  for (const auto& [name, value] : mt.params) out += "; " + name + "*=" + extended(value);
  return out;
}

// A body the parser counts the reads of.
class CountingBody : public bv::http::BodyReader {
 public:
  explicit CountingBody(std::string_view bytes) : bytes_(bytes) {}
  bv::Result<size_t> read(char* buf, size_t n) override {
    furthest = std::max(furthest, pos_ + n);
    size_t take = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, take, buf);
    pos_ += take;
    return {take, bv::Error()};
  }
  void close() override { closes++; }
  size_t furthest = 0;  // the end of the furthest read asked for
  int closes = 0;

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

bv::http::Headers withoutDisposition(bv::http::Headers h) {
  h.del("Content-Disposition");
  return h;
}

bool sameForm(const mp::Form& a, const mp::Form& b) {
  if (a.values != b.values || a.files.size() != b.files.size()) return false;
  for (auto ia = a.files.begin(), ib = b.files.begin(); ia != a.files.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.size() != ib->second.size()) return false;
    for (size_t i = 0; i < ia->second.size(); i++) {
      const mp::FilePart& pa = ia->second[i];
      const mp::FilePart& pb = ib->second[i];
      if (pa.filename != pb.filename || pa.data != pb.data ||
          withoutDisposition(pa.header).all() != withoutDisposition(pb.header).all())
        return false;
    }
  }
  return true;
}

// The form as a client would send it, with every name as an extended value.
std::string formText(const mp::Form& form, const std::string& boundary) {
  std::string out;
  auto part = [&](const std::string& disposition, const bv::http::Headers* header,
                  std::string_view data) {
    out += "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n";
    if (header != nullptr) {
      bv::http::Headers rest = withoutDisposition(*header);
      for (const auto& [name, value] : rest.all()) {
        out += name + ": " + value + "\r\n";
      }
    }
    out += "\r\n";
    out += data;
    out += "\r\n";
  };
  for (const auto& [name, values] : form.values) {
    for (const std::string& value : values)
      part("form-data; name*=" + extended(name), nullptr, value);
  }
  for (const auto& [name, files] : form.files) {
    for (const mp::FilePart& file : files) {
      part("form-data; name*=" + extended(name) + "; filename*=" + extended(file.filename),
           &file.header, file.data);
    }
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

void checkForm(const mp::Form& form, std::string_view body) {
  for (const auto& [name, values] : form.values) {
    BV_FUZZ_CHECK(!name.empty());
    for (const std::string& value : values) BV_FUZZ_CHECK(body.find(value) != body.npos);
  }
  for (const auto& [name, files] : form.files) {
    BV_FUZZ_CHECK(!name.empty() && !files.empty());
    for (const mp::FilePart& file : files) {
      BV_FUZZ_CHECK(body.find(file.data) != body.npos);
      // The last element of the name sent: no folder in it.
      const std::string& f = file.filename;
      BV_FUZZ_CHECK(!f.empty());
      BV_FUZZ_CHECK(f == "/" || f == "\\" || f.find_first_of("/\\") == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest = bvfuzz::bytesOf(data + 1, size - 1);
  size_t lf = rest.find('\n');
  std::string_view contentType = rest.substr(0, lf);
  std::string_view body = lf == rest.npos ? std::string_view() : rest.substr(lf + 1);
  // The cap: at or above the body's size from 128 on, below it under 128.
  size_t cap = data[0] >= 128 ? body.size() + (data[0] - 128) : body.size() * data[0] / 128;

  auto [mt, mtErr] = mp::parseMediaType(contentType);
  if (!mtErr) {
    BV_FUZZ_CHECK(!mt.type.empty());
    for (char c : mt.type) BV_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    for (const auto& [name, value] : mt.params) {
      for (char c : name) BV_FUZZ_CHECK(!(c >= 'A' && c <= 'Z') && c != '*');
    }
    auto [again, againErr] = mp::parseMediaType(mediaTypeText(mt));
    BV_FUZZ_CHECK(!againErr && again.type == mt.type && again.params == mt.params);
  }

  auto [boundary, boundaryErr] = mp::formBoundary(contentType);
  if (!boundaryErr) {
    BV_FUZZ_CHECK(!mtErr && mt.type == "multipart/form-data");
    BV_FUZZ_CHECK(!boundary.empty() && mt.params["boundary"] == boundary);
  }

  CountingBody reader(body);
  auto [form, formErr] = mp::readForm(&reader, contentType, cap);
  BV_FUZZ_CHECK(reader.closes == 1);
  BV_FUZZ_CHECK(reader.furthest <= cap + 1);
  if (boundaryErr) {
    BV_FUZZ_CHECK(formErr);
    return 0;
  }
  if (body.size() > cap) {
    BV_FUZZ_CHECK(formErr && formErr.message() == "http: request body too large");
    return 0;
  }
  auto [direct, directErr] = mp::parseForm(body, boundary);
  BV_FUZZ_CHECK(static_cast<bool>(formErr) == static_cast<bool>(directErr));
  if (formErr) return 0;
  BV_FUZZ_CHECK(sameForm(form, direct));
  checkForm(form, body);

  // Written out again with the same boundary, the form parses equal.
  auto [back, backErr] = mp::parseForm(formText(form, boundary), boundary);
  BV_FUZZ_CHECK(!backErr);
  BV_FUZZ_CHECK(sameForm(form, back));
  return 0;
}
