// An owned file descriptor (file, directory, lock file or socket).
#pragma once

#include <unistd.h>

#include <utility>

namespace vorn {

// Closes the descriptor when it goes out of scope; -1 holds none.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // Closes now; false (errno set) when close reports a failure.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
  // Closes now, if it holds one, ignoring what close reports.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace vorn
