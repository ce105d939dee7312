/*
 * Feeds literal request bytes to the form-data functions and checks the value and error pair each
 * hands back. formBoundary takes the boundary out of a Content-Type, parseForm splits a body held
 * in memory into values and files, and readForm does the same from a body reader under a size cap.
 * The tests go in that order, so a failure in an early one can explain later ones. Each test
 * builds its own input and shares no state with the others.
 */
#include "api/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace bv::multipart {
namespace {

// Type and parameter names match in either case, blanks around them are dropped, and a quoted
// boundary may hold a semicolon or an escaped quote. An absent, empty, unclosed or repeated
// boundary is an error, not a guess at one of the candidates.
TEST(FormBoundary, ComesFromAFormDataContentType) {
  struct Case {
    const char* contentType;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"multipart/form-data; boundary=XyZ-123", "XyZ-123"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/form-data;boundary=\"quoted; with=specials\"", "quoted; with=specials"},
      {"multipart/form-data; boundary=\"esc\\\"aped\"", "esc\"aped"},
      {"multipart/form-data; charset=utf-8; boundary=b;", "b"},
      {"  multipart/form-data ; boundary = b2", "b2"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/form-data; boundary=\"open", nullptr},
      {"multipart/form-data; boundary=a; boundary=b", nullptr},
      {"multipart/form-data; junk", nullptr},
      {"multipart/mixed; boundary=b", nullptr},
      {"application/json", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto [b, err] = formBoundary(c.contentType);
    // A null want asks only for an error. The text of that error is left open, so its wording can
    // change without touching the table.
    if (c.want) {
      EXPECT_FALSE(err) << c.contentType << ": " << err.message();
      EXPECT_EQ(b, c.want) << c.contentType;
    } else {
      EXPECT_TRUE(err) << c.contentType << " gave " << b;
    }
  }
}

TEST(ParseForm, ReadsValuesAndFilesAsSent) {
  // A preamble, folded headers, binary data that holds the boundary text
  // where it does not end the data, a part without a name, a part that is
  // not form-data, and an epilogue.
  std::string data = std::string("\x00\xff\r\n--bnd", 8) + "X\r\n--bnd-\r\n --bnd\r\n";
  // The line break before a delimiter belongs to the delimiter, not to the part. The data
  // therefore ends in its own CRLF and is followed by a second one that parseForm must take away.
  // Blanks and a tab after the boundary are allowed on the delimiter line.
  std::string body =
      "This is the preamble.\r\n"
      "--bnd\r\n"
      "Content-Disposition: form-data; name=\"track\"\r\n"
      "\r\n"
      " 12 \r\n"
      "--bnd \t\r\n"
      "Content-Disposition: form-data;\r\n"
      "\tname=\"file\"; filename=\"C:\\\\voice\\\\a.mp3\"\r\n"
      "Content-Type: audio/mpeg\r\n"
      "\r\n" +
      data +
      "\r\n--bnd\r\n"
      "Content-Disposition: form-data; filename=\"nameless.mp3\"\r\n"
      "\r\n"
      "ignored\r\n"
      "--bnd\r\n"
      "Content-Disposition: attachment; name=\"mac\"\r\n"
      "\r\n"
      "ignored\r\n"
      "--bnd\r\n"
      "content-disposition: form-data; name=mac\r\n"
      "\r\n"
      "first\r\n"
      "--bnd\r\n"
      "Content-Disposition: form-data; name=\"mac\"\r\n"
      "\r\n"
      "second\r\n"
      "--bnd\r\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"e.mp3\"\r\n"
      "\r\n"
      "\r\n"
      "--bnd--\r\n"
      "epilogue --bnd\r\n";
  auto [form, err] = parseForm(body, "bnd");
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(form.value("track"), nullptr);
  EXPECT_EQ(*form.value("track"), " 12 ");
  // Two parts named mac give two values in the order sent. One writes its header name in lower
  // case and its name without quotes. The attachment part between the other parts is also named
  // mac and must add nothing here.
  EXPECT_EQ(form.values["mac"], (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(form.values.size(), 2u);
  const FilePart* file = form.file("file");
  ASSERT_NE(file, nullptr);
  // The body holds doubled backslashes inside the quotes. Unescaping gives C:\voice\a.mp3, and the
  // folders are then cut off, so a client's path never becomes part of the name.
  EXPECT_EQ(file->filename, "a.mp3");
  EXPECT_EQ(file->header.get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(file->data, data);
  // A part with a filename and no bytes is still a file, which is different from a null result for
  // an unknown name.
  ASSERT_NE(form.file("empty"), nullptr);
  EXPECT_EQ(form.file("empty")->data, "");
  // Values and files are looked up apart: a name sent as one is not found as the other.
  EXPECT_EQ(form.file("track"), nullptr);
  EXPECT_EQ(form.value("file"), nullptr);
  EXPECT_EQ(form.files.size(), 2u);
}

// Lines may end in a bare line feed, and nothing need follow the closing boundary. The CRLF inside
// the data stays as sent. When both file names are given, filename* wins over filename, and its
// %ED%95%9C becomes the three UTF-8 bytes.
TEST(ParseForm, AcceptsBareLineFeedsAndExtendedFileNames) {
  std::string body =
      "--b\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"x\"; "
      "filename*=UTF-8''%ED%95%9C.mp3\n"
      "\n"
      "line1\r\nline2\n"
      "--b--";
  auto [form, err] = parseForm(body, "b");
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(form.file("file"), nullptr);
  EXPECT_EQ(form.file("file")->filename, "\xED\x95\x9C.mp3");
  EXPECT_EQ(form.file("file")->data, "line1\r\nline2");
}

TEST(ParseForm, AClosingBoundaryAloneIsAnEmptyForm) {
  for (const char* body : {"--b--", "--b--\r\n", "preamble\r\n--b--  \r\n"}) {
    auto [form, err] = parseForm(body, "b");
    EXPECT_FALSE(err) << body << ": " << err.message();
    EXPECT_TRUE(form.values.empty() && form.files.empty()) << body;
  }
}

TEST(ParseForm, RefusesMalformedAndTruncatedBodies) {
  // Stops after the header line, before the blank line that ends the headers. Cases that need data
  // add "\r\n" first to supply it.
  const std::string head =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"no boundary at all", "just some bytes\r\n"},
      {"the boundary of another form", "--other\r\n\r\nx\r\n--other--\r\n"},
      {"cut inside the headers", head},
      {"cut before the blank line", head.substr(0, head.size() - 2)},
      {"cut inside the data", head + "\r\npartial data"},
      {"cut inside the closing boundary", head + "\r\ndata\r\n--b-"},
      {"closing boundary without its dashes", head + "\r\ndata\r\n--b"},
      {"junk after a boundary", head + "\r\ndata\r\n--b junk\r\n"},
      {"header line without a colon", "--b\r\nno colon here\r\n\r\nx\r\n--b--\r\n"},
      {"header name with a blank", "--b\r\nBad Name: x\r\n\r\nx\r\n--b--\r\n"},
      {"folded first header line", "--b\r\n folded: x\r\n\r\nx\r\n--b--\r\n"},
  };
  // Each body must end in an error, so a cut upload is never taken for a shorter but complete
  // form.
  for (const auto& c : cases) {
    auto [form, err] = parseForm(c.body, "b");
    EXPECT_TRUE(err) << c.what;
  }
}

// A body that counts what is asked of it and gives endless bytes.
class EndlessBody : public http::BodyReader {
 public:
  // Fills the whole buffer and never reports an end, so a reader without a limit of its own would
  // not return.
  Result<size_t> read(char* buf, size_t n) override {
    for (size_t i = 0; i < n; i++) buf[i] = 'x';
    served += n;
    return {n, Error()};
  }
  void close() override { closed = true; }
  size_t served = 0;
  bool closed = false;
};

TEST(ReadForm, NeverReadsPastItsCap) {
  const std::string contentType = "multipart/form-data; boundary=b";
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n";
  // Larger than the form itself, since the padding length is the cap minus the form's size and
  // would wrap around if that were negative.
  const size_t cap = 1000;
  // A body padded with an epilogue up to exactly the cap is read; one byte
  // more is too large.
  std::string atCap = form + std::string(cap - form.size(), 'e');
  {
    http::BytesBody body(atCap);
    auto [f, err] = readForm(&body, contentType, cap);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(*f.value("a"), "1");
    EXPECT_TRUE(body.closed());
  }
  {
    http::BytesBody body(atCap + "e");
    auto [f, err] = readForm(&body, contentType, cap);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "http: request body too large");
    EXPECT_TRUE(body.closed());
  }
  {
    EndlessBody body;
    auto [f, err] = readForm(&body, contentType, 577536);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "http: request body too large");
    // One byte more than the cap of 577536 is asked for. That byte is what tells a body that is
    // too large from one that ends exactly at the cap.
    EXPECT_EQ(body.served, 577537u);
    EXPECT_TRUE(body.closed);
  }
  {
    // Not a form: the body is not read, but it is closed.
    EndlessBody body;
    auto [f, err] = readForm(&body, "text/plain", cap);
    EXPECT_TRUE(err);
    EXPECT_EQ(body.served, 0u);
    EXPECT_TRUE(body.closed);
  }
}

}  // namespace
}  // namespace bv::multipart
