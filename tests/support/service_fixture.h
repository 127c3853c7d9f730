// A loopback HTTPS service with a throw-away certificate authority that the
// process trusts through SSL_CERT_FILE for the life of the fixture.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/test_support.h"
#include "tools/fake_service/fake_service.h"

namespace dl::test {

// Sets or unsets an environment variable, restoring the old value on destruction.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A TCP socket listening on 127.0.0.1 that never accepts: connections pile
// up in its backlog, where `has_pending_connection` sees them. A TLS client
// connecting here completes TCP and then waits forever for the handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  bool has_pending_connection(int wait_ms = 200) const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, wait_ms) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = fake::make_server_identity(scratch_ / "ca.pem");
    service_ = std::make_unique<fake::FakeService>(identity_);
    service_->start();
  }
  void TearDown() override { service_->stop(); }

  fake::FakeService& service() { return *service_; }
  const std::filesystem::path& ca_file() const { return identity_.ca_file; }
  // A certificate authority that did not sign the service's certificate.
  std::filesystem::path other_ca_file() {
    if (other_ca_.empty())
      other_ca_ = fake::make_server_identity(scratch_ / "other-ca.pem", "Other Authority").ca_file;
    return other_ca_;
  }

  ScratchDir scratch_;
  fake::ServerIdentity identity_;
  std::unique_ptr<fake::FakeService> service_;
  std::filesystem::path other_ca_;
};

// ServiceTest whose process trusts the service's authority (and no folder).
class TrustedServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    cert_file_.emplace("SSL_CERT_FILE", ca_file().string());
  }
  std::optional<EnvVar> cert_file_;
  EnvVar cert_dir_{"SSL_CERT_DIR", std::nullopt};
};

}  // namespace dl::test
