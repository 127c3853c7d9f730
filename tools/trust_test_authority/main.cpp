// trust_test_authority (Windows only): adds the test web service's throw-away
// certificate authority (a PEM file) to the machine's trusted root store.
// The Windows test script runs it inside its own Wine prefix, never on a
// player's machine: the programs themselves have no way to skip verification.
//
//   trust_test_authority <ca.pem>
#include <windows.h>
// After <windows.h>.
#include <wincrypt.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::cerr << "usage: trust_test_authority <ca.pem>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  DWORD size = 0;
  if (pem.empty() ||
      !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    std::cerr << "trust_test_authority: not a PEM certificate\n";
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) {
    std::cerr << "trust_test_authority: cannot open the root store (" << GetLastError() << ")\n";
    return 1;
  }
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::cerr << "trust_test_authority: cannot add the certificate (" << error << ")\n";
    return 1;
  }
  std::cout << "trusted\n";
  return 0;
}
