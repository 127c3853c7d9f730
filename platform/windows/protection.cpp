// Protection of secrets for the current user on Windows: DPAPI
// (CryptProtectData / CryptUnprotectData, flags 0: bound to the current user),
// the output released with LocalFree after it has been copied.

#include <limits>

#include "platform/windows/windows_support.h"

// After <windows.h>, which windows_support.h includes.
#include <dpapi.h>
#include <wincrypt.h>

namespace dl::platform {
namespace {

DATA_BLOB blob_of(const std::string& bytes) {
  if (bytes.size() > std::numeric_limits<DWORD>::max())
    throw Failure(kind::OSError, "Data too large to protect");
  // The bytes stay valid (and unchanged) until the call returns.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Copies the system's output buffer and releases it.
std::string take_output(DATA_BLOB& output) {
  std::string bytes(reinterpret_cast<const char*>(output.pbData), output.cbData);
  SecureZeroMemory(output.pbData, output.cbData);
  LocalFree(output.pbData);
  output.pbData = nullptr;
  return bytes;
}

}  // namespace

std::string protect_data(const std::string& plain, const std::string& entropy,
                         const std::string& description) {
  DATA_BLOB input = blob_of(plain);
  DATA_BLOB optional_entropy = blob_of(entropy);
  DATA_BLOB output{};
  const std::wstring wide_description = windows::wide(description);
  if (!CryptProtectData(&input, description.empty() ? nullptr : wide_description.c_str(),
                        entropy.empty() ? nullptr : &optional_entropy, nullptr, nullptr, 0,
                        &output)) {
    throw windows::last_windows_failure();
  }
  return take_output(output);
}

std::string unprotect_data(const std::string& sealed, const std::string& entropy) {
  DATA_BLOB input = blob_of(sealed);
  DATA_BLOB optional_entropy = blob_of(entropy);
  DATA_BLOB output{};
  wchar_t* description = nullptr;
  const BOOL done =
      CryptUnprotectData(&input, &description, entropy.empty() ? nullptr : &optional_entropy,
                         nullptr, nullptr, 0, &output);
  const DWORD error = GetLastError();
  if (description) LocalFree(description);  // handed back, not used
  if (!done) throw windows::windows_failure(error);
  return take_output(output);
}

}  // namespace dl::platform
