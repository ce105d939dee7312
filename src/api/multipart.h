// Multipart form bodies (multipart/form-data), parsed whole in memory: the
// body is read up to a cap first, so nothing of a larger body is kept.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace bv::multipart {

// A part sent with a file name.
struct FilePart {
  std::string filename;  // the last element of the name the client sent
  http::Headers header;  // the part's own headers (first value of each)
  std::string data;
};

// The fields of a form, in the order they came, by field name. A part with
// a file name is a file; any other named form-data part is a text value.
struct Form {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, std::vector<FilePart>, std::less<>> files;

  // The first text value of the field, or nullptr.
  const std::string* value(std::string_view name) const;
  // The first file of the field, or nullptr.
  const FilePart* file(std::string_view name) const;
};

struct MediaType {
  std::string type;  // lower case
  std::map<std::string, std::string> params;
};

// A media type or disposition with its parameters (names lower-cased). A
// name given twice with different values is refused; name* holds an
// extended value that replaces the plain one.
Result<MediaType> parseMediaType(std::string_view v);

// The boundary of a "multipart/form-data" Content-Type (quoted or not).
Result<std::string> formBoundary(std::string_view contentType);

// Parses a complete body. Malformed part headers, a missing first boundary,
// or a body that ends before its closing boundary are errors.
Result<Form> parseForm(std::string_view body, std::string_view boundary);

// Reads the body (at most maxBody + 1 bytes are ever asked of it; more than
// maxBody is the error "http: request body too large"), closes it, then
// parses it with the boundary of contentType.
Result<Form> readForm(http::BodyReader* body, std::string_view contentType, size_t maxBody);

}  // namespace bv::multipart
