/*
 * Locks a session across processes by write-locking one byte of a shared file, at an offset hashed
 * from the id. An open-file-description lock belongs to the descriptor opened here, so Held's
 * destructor unlocks it explicitly. Acquire retries with growing pauses while another process
 * holds the byte.
 */
#include "store/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/file.h"

namespace navri::store {

namespace {

// FNV-1a over the id, kept below 2^62 so the offset is a valid one.
off_t Offset(std::string_view id) {
  // These are the 64-bit FNV offset basis and prime. Two ids whose hashes agree in the low 62 bits
  // share a byte, so they exclude each other.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
  // The mask clears the top two bits, which keeps the offset non-negative in a signed 64-bit
  // off_t.
  return static_cast<off_t>(h & ((uint64_t{1} << 62) - 1));
}

struct flock Range(short type, std::string_view id) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = Offset(id);
  fl.l_len = 1;
  return fl;
}

}  // namespace

class FileLocks::Held : public SessionLock {
 public:
  Held(int fd, std::string id) : fd_(fd), id_(std::move(id)) {}
  ~Held() override {
    struct flock fl = Range(F_UNLCK, id_);
    (void)::fcntl(fd_, F_OFD_SETLK, &fl);  // unlocking a held range does not fail
  }

 private:
  int fd_;
  std::string id_;
};

Result<std::unique_ptr<FileLocks>> FileLocks::Open(const std::string& path) {
  // The mode 0600 applies only when the file is created, and O_NOFOLLOW refuses a symbolic link at
  // the last path component.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(file::ErrnoError("open", path, errno));
  return std::unique_ptr<FileLocks>(new FileLocks(fd, path));
}

FileLocks::~FileLocks() { ::close(fd_); }

Result<std::unique_ptr<SessionLock>> FileLocks::Acquire(const Context& ctx, std::string_view id, bool wait) {
  using namespace std::chrono_literals;
  // The pause doubles on each attempt, as 5, 10, 20, 40, 80 ms, and then stays at 100 ms.
  for (Duration step = 5ms;; step = std::min<Duration>(step * 2, 100ms)) {
    struct flock fl = Range(F_WRLCK, id);
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return std::make_unique<Held>(fd_, std::string(id));
    // EAGAIN and EACCES mean that another description holds the byte, and EINTR retries; any other
    // errno is a real failure.
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      return Fail(file::ErrnoError("lock session in", path_, errno));
    }
    // A successful result holding a null lock tells the caller that the session is busy.
    if (!wait) return std::unique_ptr<SessionLock>();
    // Another process holds it: look again shortly, or stop when the run ends.
    if (ctx.WaitFor(step)) return Fail(ctx.Err().Wrap("lock session"));
  }
}

}  // namespace navri::store
