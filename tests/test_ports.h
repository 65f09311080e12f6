// Ports for tests that listen where the program itself would: a peer port
// with its neighbours free, held for this process alone.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace tessora::testing {

inline bool bindable(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A peer port P with P − 1 (web) and P + 1 (UDP) free as well, held for this
// process alone until it ends. Triples are 3k, 3k + 1, 3k + 2, so two never
// share a port; each is claimed with a lock file that every test process on
// the machine respects; they lie below the range the kernel hands out for
// port 0 and outgoing connections (32768 up), and below the fixed ports of
// the process tests (21000 up, which have their own loopback as root).
inline uint16_t freePortTriple() {
  static const std::filesystem::path locks = "/tmp/tessora-test-ports";
  static std::mt19937 gen(unsigned(::getpid()) * 7919u);
  std::error_code ec;
  if (std::filesystem::create_directories(locks, ec)) ::chmod(locks.c_str(), 01777);
  // A shared folder of every user's test runs: a real folder, and no lock
  // file in it is followed anywhere else.
  struct stat st {};
  if (::lstat(locks.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw std::runtime_error("no folder for port locks");
  constexpr unsigned first = 10002 / 3, last = 20997 / 3;
  for (int i = 0; i < 2000; ++i) {
    uint16_t p = uint16_t(3 * (first + gen() % (last - first)) + 1);
    int fd = ::open((locks / std::to_string(p)).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    ::fchmod(fd, 0666);  // for other users' runs (umask took some bits)
    // Kept open on purpose: the lock lasts as long as the process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (bindable(SOCK_STREAM, p) && bindable(SOCK_STREAM, uint16_t(p - 1)) && bindable(SOCK_DGRAM, uint16_t(p + 1)))
      return p;
    ::close(fd);
  }
  throw std::runtime_error("no free ports");
}

}  // namespace tessora::testing
