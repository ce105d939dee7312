#include "api/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/hex.h"
#include "base/strings.h"

namespace bv::multipart {

namespace {

// ---------------------------------------------------------------- media types

bool isTSpecial(unsigned char c) {
  return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0';
}

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && !isTSpecial(c);
}

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

// The leading token of v and what follows it.
std::string_view consumeToken(std::string_view v, std::string_view* rest) {
  size_t i = 0;
  while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) i++;
  *rest = v.substr(i);
  return v.substr(0, i);
}

// A token or a quoted string. A backslash escapes only a special
// character; before anything else it is kept as it is (file paths sent
// without escaping). An unterminated or broken quoted string gives "" and
// leaves v unconsumed.
std::string consumeValue(std::string_view v, std::string_view* rest) {
  if (v.empty() || v[0] != '"') return std::string(consumeToken(v, rest));
  std::string out;
  for (size_t i = 1; i < v.size(); i++) {
    char c = v[i];
    if (c == '"') {
      *rest = v.substr(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      out.push_back(v[i + 1]);
      i++;
      continue;
    }
    if (c == '\r' || c == '\n') break;
    out.push_back(c);
  }
  *rest = v;
  return "";
}

// One "; name=value" parameter; an empty name when there is none.
std::string consumeParam(std::string_view v, std::string* value, std::string_view* rest) {
  *rest = v;
  std::string_view r = trimLeftSpace(v);
  if (r.empty() || r[0] != ';') return "";
  r = trimLeftSpace(r.substr(1));
  std::string name = asciiLower(consumeToken(r, &r));
  if (name.empty()) return "";
  r = trimLeftSpace(r);
  if (r.empty() || r[0] != '=') return "";
  r = trimLeftSpace(r.substr(1));
  std::string_view after;
  std::string val = consumeValue(r, &after);
  if (val.empty() && after == r) return "";
  *value = std::move(val);
  *rest = after;
  return name;
}

// An extended value charset'language'percent-encoded text, in UTF-8 or
// US-ASCII.
bool decodeExtended(std::string_view v, std::string* out) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return false;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  std::string charset = asciiLower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  std::string_view enc = v.substr(b + 1);
  out->clear();
  for (size_t i = 0; i < enc.size(); i++) {
    if (enc[i] != '%') {
      out->push_back(enc[i]);
      continue;
    }
    if (i + 2 >= enc.size()) return false;
    int hi = hexDigit(enc[i + 1]), lo = hexDigit(enc[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view base = semi == std::string_view::npos ? v : v.substr(0, semi);
  mt.type = asciiLower(trimSpace(base));
  {
    std::string_view rest;
    std::string_view major = consumeToken(mt.type, &rest);
    if (major.empty()) return Error::make("mime: no media type");
    if (!rest.empty()) {
      if (rest[0] != '/') return Error::make("mime: expected slash after first token");
      std::string_view minor = consumeToken(rest.substr(1), &rest);
      if (minor.empty()) return Error::make("mime: expected token after slash");
      if (!rest.empty()) return Error::make("mime: unexpected content after media subtype");
    }
  }
  std::map<std::string, std::string> extended;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!rest.empty()) {
    rest = trimLeftSpace(rest);
    if (rest.empty()) break;
    std::string value;
    std::string_view after;
    std::string name = consumeParam(rest, &value, &after);
    if (name.empty()) {
      if (trimSpace(after) == ";") break;  // a trailing semicolon
      return Error::make("mime: invalid media parameter");
    }
    auto& into = name.find('*') != std::string::npos ? extended : mt.params;
    auto it = into.find(name);
    if (it != into.end() && it->second != value) {
      return Error::make("mime: duplicate parameter name");
    }
    into[name] = std::move(value);
    rest = after;
  }
  for (const auto& [name, value] : extended) {
    if (name.empty() || name.back() != '*' || name.find('*') != name.size() - 1) continue;
    std::string decoded;
    if (decodeExtended(value, &decoded)) mt.params[name.substr(0, name.size() - 1)] = decoded;
  }
  return {std::move(mt), Error()};
}

namespace {

// The last element of a path sent as a file name, either separator.
std::string lastElement(std::string_view name) {
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (name == "/" || name == "\\") return std::string(name);
  size_t at = name.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

// ---------------------------------------------------------------- parts

std::string_view skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  return s.substr(i);
}

class Parser {
 public:
  Parser(std::string_view body, std::string_view boundary)
      : s_(body), dash_("--" + std::string(boundary)) {}

  Result<Form> run() {
    Form form;
    // Lines before the first delimiter are a preamble and are skipped.
    for (;;) {
      std::string_view line;
      if (!nextLine(&line)) {
        if (isFinal(line)) return {std::move(form), Error()};
        return Error::make("multipart: NextPart: EOF");
      }
      if (isDelimiter(line, true)) break;
      if (isFinal(line)) return {std::move(form), Error()};
    }
    for (;;) {
      http::Headers header;
      if (Error err = readHeader(&header)) return err;
      auto [end, err] = bodyEnd();
      if (err) return err;
      add(form, std::move(header), s_.substr(pos_, end - pos_));
      pos_ = end;
      if (s_.compare(pos_, nl_.size(), nl_) == 0 &&
          s_.compare(pos_ + nl_.size(), dash_.size(), dash_) == 0) {
        pos_ += nl_.size();
      }
      std::string_view line;
      if (!nextLine(&line)) {
        if (isFinal(line)) return {std::move(form), Error()};
        return Error::make("multipart: NextPart: EOF");
      }
      if (isDelimiter(line, false)) continue;
      if (isFinal(line)) return {std::move(form), Error()};
      return Error::make("multipart: expecting a new Part; got line " + quote(line));
    }
  }

 private:
  // The next line with its line feed; false (and the rest of the body as
  // the line) when no line feed is left.
  bool nextLine(std::string_view* line) {
    size_t lf = s_.find('\n', pos_);
    if (lf == std::string_view::npos) {
      *line = s_.substr(pos_);
      pos_ = s_.size();
      return false;
    }
    *line = s_.substr(pos_, lf + 1 - pos_);
    pos_ = lf + 1;
    return true;
  }

  // "--boundary" then blanks and the line end. Senders that end their first
  // delimiter line with a bare line feed get bare line feeds throughout.
  bool isDelimiter(std::string_view line, bool beforeFirstPart) {
    if (!hasPrefix(line, dash_)) return false;
    std::string_view rest = skipBlanks(line.substr(dash_.size()));
    if (beforeFirstPart && rest == "\n") nl_ = "\n";
    return rest == nl_;
  }

  bool isFinal(std::string_view line) const {
    if (!hasPrefix(line, dash_) || !hasPrefix(line.substr(dash_.size()), "--")) return false;
    std::string_view rest = skipBlanks(line.substr(dash_.size() + 2));
    return rest.empty() || rest == nl_;
  }

  // The part's header lines up to the blank line; folded lines continue
  // the value before them.
  Error readHeader(http::Headers* header) {
    std::string key, value;
    auto flush = [&] {
      if (!key.empty() && !header->has(key)) header->set(key, trimBlanks(value));
      key.clear();
      value.clear();
    };
    for (bool first = true;; first = false) {
      std::string_view line;
      if (!nextLine(&line)) return Error::make("multipart: NextPart: unexpected EOF");
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if (line[0] == ' ' || line[0] == '\t') {
        if (first) {
          return Error::make("multipart: NextPart: malformed MIME header initial line: " +
                             std::string(line));
        }
        value += ' ';
        value += trimBlanks(line);
        continue;
      }
      flush();
      size_t colon = line.find(':');
      std::string_view name = colon == std::string_view::npos ? "" : line.substr(0, colon);
      bool valid = !name.empty();
      for (unsigned char c : name) valid = valid && isTokenChar(c);
      if (!valid) {
        return Error::make("multipart: NextPart: malformed MIME header line: " + std::string(line));
      }
      key = std::string(name);
      value = std::string(line.substr(colon + 1));
    }
    flush();
    return Error();
  }

  static std::string trimBlanks(std::string_view s) {
    s = skipBlanks(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
  }

  // Whether a boundary may stand at `at`, just after "--boundary": the end
  // of the body, a blank, a line end or "--".
  bool boundaryFollows(size_t at) const {
    if (at == s_.size()) return true;
    char c = s_[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && at + 1 < s_.size() && s_[at + 1] == '-';
  }

  // Where the part's data ends: at the line end before the next boundary
  // (or at the boundary itself when the data is empty and no line end
  // precedes it).
  Result<size_t> bodyEnd() const {
    if (s_.compare(pos_, dash_.size(), dash_) == 0 && boundaryFollows(pos_ + dash_.size())) {
      return {pos_, Error()};
    }
    std::string nlDash = std::string(nl_) + dash_;
    for (size_t from = pos_;;) {
      size_t at = s_.find(nlDash, from);
      if (at == std::string_view::npos) return {0, Error::make("multipart: unexpected EOF")};
      if (boundaryFollows(at + nlDash.size())) return {at, Error()};
      from = at + 1;
    }
  }

  static void add(Form& form, http::Headers header, std::string_view data) {
    auto [disp, err] = parseMediaType(header.get("Content-Disposition"));
    if (err || disp.type != "form-data") return;
    std::string name = disp.params["name"];
    if (name.empty()) return;
    std::string filename = disp.params["filename"];
    if (filename.empty()) {
      form.values[name].emplace_back(data);
      return;
    }
    form.files[name].push_back(
        FilePart{lastElement(filename), std::move(header), std::string(data)});
  }

  std::string_view s_;
  std::string dash_;
  // The line end of this body: one of two literals, so a view of it (no
  // copy of a literal into a string, which GCC 12 also misreads at -O3 as
  // an overlapping copy and warns about under -Wrestrict).
  std::string_view nl_ = "\r\n";
  size_t pos_ = 0;
};

}  // namespace

const std::string* Form::value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? nullptr : &it->second.front();
}

const FilePart* Form::file(std::string_view name) const {
  auto it = files.find(name);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

Result<std::string> formBoundary(std::string_view contentType) {
  if (contentType.empty()) return Error::make("request Content-Type isn't multipart/form-data");
  auto [mt, err] = parseMediaType(contentType);
  if (err) return err;
  if (mt.type != "multipart/form-data") {
    return Error::make("request Content-Type isn't multipart/form-data");
  }
  auto it = mt.params.find("boundary");
  if (it == mt.params.end() || it->second.empty()) {
    return Error::make("no multipart boundary param in Content-Type");
  }
  return {it->second, Error()};
}

Result<Form> parseForm(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return Error::make("no multipart boundary param in Content-Type");
  return Parser(body, boundary).run();
}

Result<Form> readForm(http::BodyReader* body, std::string_view contentType, size_t maxBody) {
  struct Closer {
    http::BodyReader* body;
    ~Closer() {
      if (body) body->close();
    }
  } closer{body};
  auto [boundary, err] = formBoundary(contentType);
  if (err) return err;
  std::string data;
  if (body) {
    char buf[16384];
    while (data.size() <= maxBody) {
      size_t want = std::min(sizeof buf, maxBody + 1 - data.size());
      auto [n, readErr] = body->read(buf, want);
      if (readErr) return readErr;
      if (n == 0) break;
      data.append(buf, n);
    }
  }
  if (data.size() > maxBody) return Error::make("http: request body too large");
  return parseForm(data, boundary);
}

}  // namespace bv::multipart
