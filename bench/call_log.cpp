// Loaded into a process with LD_PRELOAD, logs each call of the C library's
// fdatasync, fsync, unlink, unlinkat and remove, one line per call:
//
//   <seconds since the epoch>.<nanoseconds> <call> <descriptor or path>
//
// appended to the file that DL_CALL_LOG names (nothing is logged without it).
// Child processes inherit both variables and log to the same file.
//
// The soak counts a worker's disk flushes and removals with it. Tracing the
// worker with ptrace instead (strace with a seccomp filter) sends every system
// call of the worker through the kernel's slow path and adds about half to an
// idle worker's CPU time; here only the logged calls cost anything more.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int log_descriptor() {
  static const int descriptor = [] {
    const char* path = std::getenv("DL_CALL_LOG");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }();
  return descriptor;
}

// One write per line: lines of concurrent threads and processes do not mix.
void log_call(const char* call, const char* subject) {
  const int saved_errno = errno;
  const int descriptor = log_descriptor();
  if (descriptor >= 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char line[4352];
    const int length =
        std::snprintf(line, sizeof line, "%lld.%09ld %s %s\n", static_cast<long long>(now.tv_sec),
                      now.tv_nsec, call, subject != nullptr ? subject : "(null)");
    if (length > 0) {
      const auto size = static_cast<std::size_t>(length) < sizeof line
                            ? static_cast<std::size_t>(length)
                            : sizeof line - 1;
      if (::write(descriptor, line, size) < 0) {
        // A log that cannot be written loses the line, never the call.
      }
    }
  }
  errno = saved_errno;
}

void log_call(const char* call, int descriptor) {
  char text[24];
  std::snprintf(text, sizeof text, "%d", descriptor);
  log_call(call, text);
}

}  // namespace

extern "C" int fdatasync(int descriptor) {
  static const auto real = next_definition<int (*)(int)>("fdatasync");
  log_call("fdatasync", descriptor);
  return real(descriptor);
}

extern "C" int fsync(int descriptor) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  log_call("fsync", descriptor);
  return real(descriptor);
}

extern "C" int unlink(const char* path) {
  static const auto real = next_definition<int (*)(const char*)>("unlink");
  log_call("unlink", path);
  return real(path);
}

extern "C" int unlinkat(int directory, const char* path, int flags) {
  static const auto real = next_definition<int (*)(int, const char*, int)>("unlinkat");
  log_call("unlinkat", path);
  return real(directory, path, flags);
}

// The C++ library removes files through remove(), which reaches the kernel
// without passing through the interposable unlink.
extern "C" int remove(const char* path) {
  static const auto real = next_definition<int (*)(const char*)>("remove");
  log_call("remove", path);
  return real(path);
}
