/*
 * Turns WinHTTP error codes into text, splits a URL into the pieces WinHTTP takes, owns handles
 * that another thread may close, and checks a server's certificate against PEM roots given by the
 * caller. The certificate part works in two steps on the same request handle. acceptRootsOf first
 * relaxes WinHTTP's own check for an unknown CA, and once the TLS connection stands checkServer
 * fetches the certificate and has verifyAgainst make that decision instead. With empty roots both
 * steps do nothing, and WinHTTP's own check stays in force.
 */
#include "remote/winhttp_support.h"
// windows.h (through the header above) before wincrypt.h
#include <wincrypt.h>

#include <optional>
#include <vector>

#include "base/strings.h"
#include "base/winhandle.h"
#include "base/wintext.h"

namespace bv::winhttp {

std::string errorText(DWORD code) {
  // FormatMessageW allocates the text itself and writes the pointer into buf, hence the cast of
  // receive(); buf owns that memory on all return paths.
  win::LocalMemory buf;
  // The winhttp.dll table is searched before the system's. IGNORE_INSERTS is needed because no
  // arguments are passed for placeholders such as %1 in a message.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                             reinterpret_cast<LPWSTR>(buf.receive()), 0, nullptr);
  if (n == 0 || !buf) {
    // Not every WinHTTP carries its message table (Wine's does not): the
    // texts of the errors a client meets most.
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        return "The operation timed out";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "The server name or address could not be resolved";
      case ERROR_WINHTTP_OPERATION_CANCELLED:
        return "The operation has been canceled";
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return "A connection with the server could not be established";
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return "The connection with the server was terminated abnormally";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "The server returned an invalid or unrecognized response";
      case ERROR_WINHTTP_SECURE_FAILURE:
        return "A security error occurred";
      default:
        return win::errorText(code);
    }
  }
  std::wstring text(static_cast<const wchar_t*>(buf.get()), n);
  // System messages usually end in a line break, which would split a log line: "Failed.\r\n"
  // becomes "Failed.".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return win::narrow(text);
}

void Handle::reset(HINTERNET h) {
  // The old handle goes through close() first, so a close that has to wait does so before this
  // function takes the lock.
  close();
  std::lock_guard<std::mutex> g(mu_);
  h_.reset(h);
}

void Handle::close() {
  // Declared outside the inner block on purpose: its destructor closes the handle after the lock
  // guard is gone. Moving it inside would hold mu_ during the close and block another thread's
  // reset() or close().
  Owner<InternetTraits> closing;
  {
    std::lock_guard<std::mutex> g(mu_);
    closing = std::move(h_);
  }
  // Closed here, outside the lock: the close may wait for a call to return.
}

// An absent port keeps the default 443, while "0", "70000" or text that is not a number gives an
// error. Path "/a" with query "x=1" becomes the object "/a?x=1", and an empty path becomes "/",
// since a request needs one.
Result<Target> target(const Url& u) {
  Target t;
  t.hostName = u.hostname();
  t.host = win::widen(t.hostName);
  if (!u.port().empty()) {
    std::optional<int64_t> port = parseIntInRange(u.port(), 1, 65535);
    if (!port) return Error::make("invalid port in URL");
    t.port = static_cast<INTERNET_PORT>(*port);
  }
  std::string object = u.path.empty() ? "/" : u.path;
  if (!u.rawQuery.empty()) object += "?" + u.rawQuery;
  t.object = win::widen(object);
  return {t, Error()};
}

namespace {

struct CertStoreTraits {
  using Value = HCERTSTORE;
  static HCERTSTORE empty() noexcept { return nullptr; }
  static bool valid(HCERTSTORE s) noexcept { return s != nullptr; }
  static bool close(HCERTSTORE s) noexcept { return ::CertCloseStore(s, 0) != 0; }
};
using CertStore = Owner<CertStoreTraits>;

// The certificate's chain must end in one of the PEM roots and name host.
Error verifyAgainst(PCCERT_CONTEXT cert, const std::string& pem, const std::string& host) {
  CertStore rootStore(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!rootStore) return Error::make("certificate store: " + win::errorText(::GetLastError()));
  HCERTSTORE roots = rootStore.get();
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  // Walks through the PEM blocks one by one. A block that does not decode is skipped, and a BEGIN
  // without an END stops the search. If no block is usable the store stays empty, so no
  // certificate can match it and the check below fails.
  for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
    size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    std::string block = pem.substr(at, stop + end.size() - at);
    DWORD size = 0;
    // The first call only asks for the decoded size, the second one fills the buffer of that size.
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      ::CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr);
    }
  }
  // The roots and what the server sent, for building the chain.
  CertStore bothStore(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!bothStore) return Error::make("certificate store: " + win::errorText(::GetLastError()));
  HCERTSTORE both = bothStore.get();
  ::CertAddStoreToCollection(both, roots, 0, 0);
  if (cert->hCertStore) ::CertAddStoreToCollection(both, cert->hCertStore, 0, 0);

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Success here only means that a chain was built. Its defects are recorded in TrustStatus and
  // must be looked at separately.
  if (!::CertGetCertificateChain(nullptr, cert, nullptr, both, &para, 0, nullptr, &chain)) {
    return Error::make("x509: " + win::errorText(::GetLastError()));
  }
  // One error stands for all the failed checks below, an expired certificate or a wrong host name
  // included, so its text does not tell them apart.
  const Error untrusted = Error::make("x509: certificate signed by unknown authority");
  Error result;
  const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
  // The last element of the first chain is the root, or the last issuer found when the chain is
  // incomplete. It must be the very certificate held in roots, not just one with the same name.
  PCCERT_CONTEXT top = simple && simple->cElement > 0
                           ? simple->rgpElement[simple->cElement - 1]->pCertContext
                           : nullptr;
  PCCERT_CONTEXT known = top ? ::CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, top, nullptr)
                             : nullptr;
  // A private root is normally absent from the system store, so that status bit is expected and
  // masked out; the lookup in roots takes its place. Other bits still count: an expired
  // certificate or an incomplete chain leaves problems nonzero.
  DWORD problems =
      chain->TrustStatus.dwErrorStatus &
      ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (!known || problems != 0) {
    result = untrusted;
  } else {
    std::wstring name = win::widen(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the root was checked above
    // Only a pointer is stored, so name has to live until the policy call below has returned.
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The return value says whether the policy could be evaluated, and dwError holds the verdict,
    // such as a host name mismatch. Both have to be tested.
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) ||
        status.dwError != 0) {
      result = untrusted;
    }
  }
  // The found certificate and the chain are released by hand, so a new early return between the
  // chain's creation and this point would leak them.
  if (known) ::CertFreeCertificateContext(known);
  ::CertFreeCertificateChain(chain);
  return result;
}

}  // namespace

Error acceptRootsOf(HINTERNET request, const std::string& rootsPem) {
  if (rootsPem.empty()) return Error();
  // Only the unknown CA is waived. WinHTTP goes on checking the certificate's dates and host name
  // itself. The flag has to be set before the request is sent.
  DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  if (!::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
    return Error::make("tls: " + errorText(::GetLastError()));
  }
  return Error();
}

Error checkServer(HINTERNET request, const std::string& rootsPem, const std::string& host) {
  if (rootsPem.empty()) return Error();
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  // The query hands over a certificate context that the caller must free, which is done after
  // verifyAgainst. It yields one only after the TLS handshake, so calling this earlier ends in the
  // error below.
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) {
    return Error::make("tls: no server certificate");
  }
  Error err = verifyAgainst(cert, rootsPem, host);
  ::CertFreeCertificateContext(cert);
  return err;
}

}  // namespace bv::winhttp
