// tools/sign-update.sh makes the manifests the agent's self-update checks.
// Its public key and signature must verify with OpenSSL over exactly the
// message the agent builds (version, LF, URL, LF, the payload's lower-case
// SHA-256, no final LF); its JSON must read back as the texts it was given;
// and what the agent would refuse it refuses instead of signing.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

// Each argument stays its own vector element and is not joined into a command line here, so the
// cases below can pass empty texts, spaces and line feeds as single arguments.
bvtest::ProcessResult signer(const std::vector<std::string>& args) {
  std::vector<std::string> all = {BV_SIGN_UPDATE_SH};
  all.insert(all.end(), args.begin(), args.end());
  return bvtest::run("/bin/sh", all);
}

// Whether signature is a valid Ed25519 signature of message under the raw
// 32-byte public key.
bool verifies(const std::string& publicKey, const std::string& message,
              const std::string& signature) {
  // OpenSSL gives a null key when the length is not the 32 bytes Ed25519 needs. The smart pointers
  // free the key and context on each return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument must stay null: Ed25519 hashes the message itself, and OpenSSL refuses a
  // separately named digest for it. A failure here is reported as a test failure besides returning
  // false, so the check that expects a mismatch cannot pass because of a bad key.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ADD_FAILURE() << "OpenSSL took no Ed25519 key of " << publicKey.size() << " bytes";
    return false;
  }
  // Ed25519 works only through this one-shot call, not through update and final steps. The result
  // is 1 for a match, 0 for a mismatch and possibly negative for other errors, hence the
  // comparison with 1 instead of a plain truth test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// A member that is absent or not a string reads as a marker text, so the comparison fails with a
// readable message instead of dereferencing null.
std::string memberText(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? m->asString() : "<missing>";
}

TEST(SignUpdate, KeyAndSignaturesVerifyOverTheAgentsMessage) {
  bvtest::TempDir dir;
  const std::string key = dir.file("signer.pem");
  bvtest::ProcessResult made = signer({"keygen", key});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // 32 key bytes make ten full groups of 3 (40 characters) and 2 left over (4 more, one of them
  // padding): 44. The substr below relies on this length.
  ASSERT_EQ(made.out.size(), 45u) << made.out;  // 44 characters and a line feed
  auto [publicKey, b64Err] = base64Decode(made.out.substr(0, 44));
  ASSERT_FALSE(b64Err) << made.out;
  ASSERT_EQ(publicKey.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Kept to compare with the file after the refused second keygen, which must leave it byte for
  // byte the same.
  const std::string pem = bvtest::readAll(key);
  EXPECT_EQ(signer({"pubkey", key}).out, made.out);
  // A second keygen never replaces the signer's key.
  bvtest::ProcessResult again = signer({"keygen", key});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  EXPECT_EQ(bvtest::readAll(key), pem);

  std::string payload(100000, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats (0, 31, 62, ...
  // 248, 23, ...). The payload thus holds NUL and line feed bytes, which text handling in a script
  // could lose.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 31 % 256);
  bvtest::writeAll(dir.file("payload"), payload);
  const std::string digest = sha256Hex(payload);
  // The digest goes into the signed message as text, so an upper-case digit would make a different
  // message.
  ASSERT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The 64 nines are the longest version accepted; the refusal test uses 65 characters for the
  // other side of that limit.
  struct Case {
    std::string version;
    std::string url;
  } cases[] = {
      {"1.0.26", "https://localhost:9443/downloads/pc/bellvane-pc-1.0.26"},
      {std::string(64, '9'), "https://dl.example/pc"},
      // Texts JSON must escape, and ones it must not touch.
      {"2.0 \"beta\"\t<&>", "HTTPS://dl.example/a?q=\"x\"&r=\\y"},
      {"v1.2-한국", "https://dl.example/%ED%95%9C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " / " + c.url);
    bvtest::ProcessResult r = signer({"sign", key, c.version, c.url, dir.file("payload")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The first line feed must also be the last character.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    auto [manifest, err] = json::parse(r.out);
    ASSERT_FALSE(err) << r.out;
    EXPECT_EQ(memberText(manifest, "version"), c.version);
    EXPECT_EQ(memberText(manifest, "url"), c.url);
    EXPECT_EQ(memberText(manifest, "sha256"), digest);
    auto [signature, sigErr] = base64Decode(memberText(manifest, "signature"));
    ASSERT_FALSE(sigErr) << r.out;
    EXPECT_EQ(signature.size(), 64u);
    // Built from the case's raw texts, not from the manifest, so a signature over the JSON-escaped
    // form would not verify.
    const std::string message = c.version + "\n" + c.url + "\n" + digest;
    EXPECT_TRUE(verifies(publicKey, message, signature)) << r.out;
    // The check tells messages apart: one more line feed is another message.
    EXPECT_FALSE(verifies(publicKey, message + "\n", signature));
  }
}

TEST(SignUpdate, RefusesWhatTheAgentWouldRefuse) {
  bvtest::TempDir dir;
  const std::string key = dir.file("signer.pem");
  ASSERT_EQ(signer({"keygen", key}).exitCode, 0);
  // A readable private key of the wrong type, to tell that refusal apart from the one for a file
  // that is no key at all, where the payload serves as the key.
  bvtest::ProcessResult ec =
      bvtest::run("/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-out", dir.file("ec.pem")});
  ASSERT_EQ(ec.exitCode, 0) << ec.err;
  bvtest::writeAll(dir.file("payload"), "MZ payload");
  bvtest::writeAll(dir.file("empty"), "");
  // One byte over the agent's limit of 209,715,200, as a sparse file.
  bvtest::writeAll(dir.file("huge"), "");
  std::error_code resizeErr;
  // Growing the file adds zero bytes without writing them: 200 * 1024 * 1024 + 1. The error_code
  // overload reports failure without throwing.
  std::filesystem::resize_file(dir.file("huge"), 209715201, resizeErr);
  ASSERT_FALSE(resizeErr) << resizeErr.message();
  const std::string url = "https://localhost:9443/downloads/pc/bellvane-pc-1.0.26";
  const std::string payload = dir.file("payload");

  // Exit code 1 means an argument was refused, 2 that the command line itself was wrong: too few
  // arguments, an unknown command or none. The text in says need only occur somewhere in the error
  // output. Most sign cases spoil one argument and keep the others valid, so the message shows
  // which check refused.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  } cases[] = {
      {{"sign", key, "", url, payload}, 1, "the version is empty"},
      {{"sign", key, std::string(65, '1'), url, payload}, 1, "longer than 64 bytes"},
      {{"sign", key, "1.0\r", url, payload}, 1, "must not hold CR, LF, / or \\"},
      {{"sign", key, "1.0\n26", url, payload}, 1, "must not hold CR, LF, / or \\"},
      {{"sign", key, "1.0/26", url, payload}, 1, "must not hold CR, LF, / or \\"},
      {{"sign", key, "1.0\\26", url, payload}, 1, "must not hold CR, LF, / or \\"},
      {{"sign", key, "1.0\xff", url, payload}, 1, "not UTF-8"},
      {{"sign", key, "1.0.26", "http://localhost:9443/x", payload}, 1, "must be https://"},
      {{"sign", key, "1.0.26", "ftp://localhost/x", payload}, 1, "must be https://"},
      {{"sign", key, "1.0.26", "https://", payload}, 1, "must be https://"},
      {{"sign", key, "1.0.26", "https:///x", payload}, 1, "must be https://"},
      {{"sign", key, "1.0.26", "localhost/x", payload}, 1, "must be https://"},
      {{"sign", key, "1.0.26", "https://a b/x", payload}, 1, "spaces, control characters"},
      {{"sign", key, "1.0.26", url + "\n", payload}, 1, "spaces, control characters"},
      {{"sign", key, "1.0.26", url, dir.file("missing")}, 1, "cannot read the payload"},
      {{"sign", key, "1.0.26", url, dir.path()}, 1, "cannot read the payload"},
      {{"sign", key, "1.0.26", url, dir.file("empty")}, 1, "is empty"},
      {{"sign", key, "1.0.26", url, dir.file("huge")}, 1, "larger than 209715200 bytes"},
      {{"sign", dir.file("ec.pem"), "1.0.26", url, payload}, 1, "not an Ed25519 private key"},
      {{"sign", payload, "1.0.26", url, payload}, 1, "not a private key OpenSSL can read"},
      {{"sign", dir.file("missing"), "1.0.26", url, payload}, 1, "cannot read the key"},
      {{"pubkey", dir.file("ec.pem")}, 1, "not an Ed25519 private key"},
      {{"keygen", dir.file("no-such-folder/k.pem")}, 1, "cannot write a new key"},
      {{"sign", key, "1.0.26", url}, 2, "usage"},
      {{"pubkey"}, 2, "usage"},
      {{"verify", key}, 2, "usage"},
      {{}, 2, "usage"},
  };
  for (const Case& c : cases) {
    std::string name;
    // The brackets keep empty arguments and stray spaces visible in a failure's trace.
    for (const std::string& a : c.args) name += " [" + a + "]";
    SCOPED_TRACE(name);
    bvtest::ProcessResult r = signer(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // A refusal prints nothing on standard output, so a caller that captures it gets no partial
    // manifest or key.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // The refused keygen must not have made the folder and key either.
  EXPECT_FALSE(bvtest::exists(dir.file("no-such-folder/k.pem")));
}

}  // namespace
}  // namespace bv
