// Protection of secrets for the current user on Linux: AES-256-GCM under a
// per-user key that lives in a file only its owner may read, with the caller's
// entropy as associated data. Sealed form: "DLP1", 12-byte nonce, cipher text,
// 16-byte tag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "platform/file_system.h"
#include "platform/platform.h"

namespace dl::platform {
namespace {

// Seals and opens strings under a key kept on disk. protect_data and unprotect_data each fetch the
// key through load_key, which creates the file when there is none, and then run one GCM pass. Both
// derive the associated data the same way, so a string opens only with the entropy it was sealed
// with. The key is read anew for each call and lives in a Key on the stack, so calls share the key
// file but no memory. Errors leave as Failure exceptions, and the owner types release descriptors,
// contexts and key bytes on the way out.
constexpr std::string_view MAGIC = "DLP1";
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr const char* KEY_FILE_NAME = "protection.key";

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Not copyable, since two owners would close the same number twice and the second close could hit
// a descriptor opened meanwhile. A failed open's -1 is accepted and never closed, so callers test
// get() first.
class FdOwner {
 public:
  explicit FdOwner(int fd) : fd_(fd) {}
  ~FdOwner() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The key wiped from memory when it goes.
struct Key {
  unsigned char bytes[KEY_BYTES] = {};
  // A plain memset just before the object dies could be optimised away; OPENSSL_cleanse is not.
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

Failure unusable(const std::string& why) {
  return Failure(kind::OSError, "The data could not be unprotected: " + why);
}

std::filesystem::path key_path() {
  const auto folder = known_folder(KnownFolder::local_app_data);
  if (!folder)
    throw Failure(kind::OSError, "No data folder for the protection key (HOME is not set)");
  return *folder / "DuskLedger" / KEY_FILE_NAME;
}

void write_all(int fd, const unsigned char* bytes, std::size_t size,
               const std::filesystem::path& path) {
  // write may take fewer bytes than asked: if 20 of 32 go out, the next round starts 20 bytes
  // further with 12 left.
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw last_error_failure(path);
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Creates the key file, unless another process creates it first: the new key is
// written to a private temporary file, made durable, then linked in place, which
// fails rather than replaces when a key is already there.
void create_key_file(const std::filesystem::path& path) {
  // The key's folder is durable before the key is: a key lost to a power cut
  // would leave every credential sealed under it unreadable.
  create_folders_durably(path.parent_path());
  std::filesystem::path temporary = path;
  temporary += ".new-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  {
    // O_EXCL refuses a name that already exists, and the mode applies from creation, so the file
    // is at no moment open to other users.
    FdOwner fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throw last_error_failure(temporary);
    Key key;
    if (RAND_bytes(key.bytes, sizeof key.bytes) != 1)
      throw Failure(kind::OSError, "No random bytes for a key");
    write_all(fd.get(), key.bytes, sizeof key.bytes, temporary);
    // The umask may have cleared bits of the mode given to open; fchmod sets it exactly. The fsync
    // must come before the link, or the final name could outlive a power cut without its data.
    if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) {
      // Taken before unlink, which may overwrite errno.
      const Failure failure = last_error_failure(temporary);
      ::unlink(temporary.c_str());
      throw failure;
    }
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_error = errno;
  ::unlink(temporary.c_str());
  // EEXIST means another process linked its key first. That key stands and this one is dropped;
  // load_key then reads by path, so both processes use the same key.
  if (linked != 0 && link_error != EEXIST) {
    throw failure_for(std::error_code(link_error, std::generic_category()), path);
  }
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

// Reads the key, refusing a file that others than its owner can read or change.
void read_key(const std::filesystem::path& path, Key& key) {
  // The checks below use fstat on this descriptor, so they judge the very file that is read even
  // if the path is replaced meanwhile.
  FdOwner fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw last_error_failure(path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw last_error_failure(path);
  if (!S_ISREG(info.st_mode))
    throw Failure(kind::OSError, "The protection key is not a file: '" + path_to_utf8(path) + "'");
  if (info.st_uid != ::geteuid()) {
    throw Failure(kind::PermissionError,
                  "The protection key belongs to another user: '" + path_to_utf8(path) + "'");
  }
  // Masks the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((info.st_mode & 077) != 0) {
    throw Failure(
        kind::PermissionError,
        "The protection key can be read or changed by other users (it must have mode 0600): '" +
            path_to_utf8(path) + "'");
  }
  std::size_t got = 0;
  while (got < KEY_BYTES) {
    const ssize_t read = ::read(fd.get(), key.bytes + got, KEY_BYTES - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) throw last_error_failure(path);
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  unsigned char extra = 0;
  // A longer file is refused too: with 33 bytes this read returns 1, and only end of file returns
  // 0.
  if (got != KEY_BYTES || ::read(fd.get(), &extra, 1) != 0) {
    throw Failure(kind::OSError, "The protection key is damaged: '" + path_to_utf8(path) + "'");
  }
}

void load_key(Key& key) {
  const std::filesystem::path path = key_path();
  // Only a missing file leads to a new key. Any other error is left for read_key's open to report.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) create_key_file(path);
  read_key(path, key);
}

std::string associated_data(const std::string& entropy) { return std::string(MAGIC) + entropy; }

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

int length_of(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Failure(kind::OSError, "Data too large to protect");
  }
  return static_cast<int>(size);
}

}  // namespace

std::string protect_data(const std::string& plain, const std::string& entropy, const std::string&) {
  Key key;
  load_key(key);
  std::string sealed(MAGIC);
  // GCM cipher text is as long as the plain text. For 5 bytes the total is 4 + 12 + 5 + 16 = 37,
  // with the nonce at 4, cipher text at 16 and tag at 21. Resizing later would invalidate the
  // pointers taken below.
  sealed.resize(MAGIC.size() + NONCE_BYTES + plain.size() + TAG_BYTES);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  unsigned char* nonce = out + MAGIC.size();
  unsigned char* cipher_text = nonce + NONCE_BYTES;
  // Each call needs a fresh nonce, because repeating one under the same key breaks GCM.
  if (RAND_bytes(nonce, NONCE_BYTES) != 1)
    throw Failure(kind::OSError, "No random bytes for a nonce");
  CipherContext context(EVP_CIPHER_CTX_new());
  const std::string aad = associated_data(entropy);
  int length = 0;
  int final_length = 0;
  // A null output pointer marks the input as associated data, which must precede the text. The tag
  // exists only after the final step.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(aad), length_of(aad.size())) !=
          1 ||
      EVP_EncryptUpdate(context.get(), cipher_text, &length, bytes_of(plain),
                        length_of(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), cipher_text + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES,
                          cipher_text + plain.size()) != 1) {
    throw Failure(kind::OSError, "The data could not be protected");
  }
  return sealed;
}

std::string unprotect_data(const std::string& sealed, const std::string& entropy) {
  // The minimum of 32 bytes is a sealed empty string; it also keeps the text_size subtraction from
  // wrapping.
  if (sealed.size() < MAGIC.size() + NONCE_BYTES + TAG_BYTES ||
      sealed.compare(0, MAGIC.size(), MAGIC) != 0) {
    throw unusable("it is not protected data of this system");
  }
  Key key;
  load_key(key);
  const auto* in = bytes_of(sealed);
  const unsigned char* nonce = in + MAGIC.size();
  const unsigned char* cipher_text = nonce + NONCE_BYTES;
  const std::size_t text_size = sealed.size() - MAGIC.size() - NONCE_BYTES - TAG_BYTES;
  unsigned char tag[TAG_BYTES];
  std::copy(cipher_text + text_size, cipher_text + text_size + TAG_BYTES, tag);
  std::string plain(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherContext context(EVP_CIPHER_CTX_new());
  const std::string aad = associated_data(entropy);
  int length = 0;
  int final_length = 0;
  // The final step compares the tag, so the tag must be set before it.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(aad), length_of(aad.size())) !=
          1 ||
      EVP_DecryptUpdate(context.get(), out, &length, cipher_text, length_of(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out + length, &final_length) != 1) {
    // Decryption has already written text here before the tag was checked, so it is wiped rather
    // than returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw unusable("it was protected for another user, with other entropy, or is damaged");
  }
  return plain;
}

}  // namespace dl::platform
