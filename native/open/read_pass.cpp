#include "open/read_pass.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <optional>

#include "open/errors.h"
#include "open/fs.h"

namespace quorvane::open {

namespace {

/// The pipe's buffer asked for: the most a process may set without privileges on Linux as
/// shipped. Reads and writes of a whole block then take a few wake-ups, not hundreds.
constexpr int kFifoBytes = 1 << 20;

/// What the feeding thread hands on and hashes in turn, when no thread hashes for it: a quarter
/// of the pipe's buffer.
constexpr std::size_t kPieceBytes = std::size_t{1} << 18;

/// How often the feeding thread, blocked on a full pipe, looks whether its reader is gone (one
/// that keeps the pipe open without reading would otherwise hold it for good), and how often a
/// wait for it lets a signal be answered.
constexpr int kWakeMs = 50;

/// A thread that feeds a Sha256 the blocks it is given, one at a time, in order.
class Hasher {
 public:
  /// Throws std::system_error when the thread cannot be started.
  explicit Hasher(Sha256& sha) : sha_(sha), thread_([this] { run(); }) {}
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  /// Hashes [data, data + n) once the block before is done; `data` stays untouched until
  /// wait_idle (or the next submit) returns.
  void submit(const unsigned char* data, std::size_t n) {
    wait_idle();
    std::lock_guard<std::mutex> lock(mu_);
    data_ = data;
    n_ = n;
    busy_ = true;
    cv_.notify_all();
  }

  /// Waits until the last block given is hashed. Throws std::bad_alloc when hashing failed.
  void wait_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    if (failed_) throw std::bad_alloc();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return busy_ || quit_; });
      if (!busy_) return;
      lock.unlock();
      try {
        sha_.update(data_, n_);
      } catch (...) {
        failed_ = true;
      }
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  Sha256& sha_;
  std::mutex mu_;
  std::condition_variable cv_;
  const unsigned char* data_ = nullptr;
  std::size_t n_ = 0;
  bool busy_ = false;
  bool quit_ = false;
  bool failed_ = false;  // under mu_ once set
  std::thread thread_;   // last: started once the rest is made
};

}  // namespace

ReadPass::ReadPass(int fd, const std::function<void()>& on_interrupt) : fd_(fd), block_(kHashBlockBytes) {
  if (::lseek(fd_, 0, SEEK_SET) < 0 && errno != ESPIPE) throw OSError(errno);
  // The first block whole, however the system cuts the reads: its digest is the file's head.
  std::size_t got = 0;
  while (got < block_.size()) {
    const ssize_t r = ::read(fd_, block_.data() + got, block_.size() - got);
    if (r < 0) {
      if (errno != EINTR) throw OSError(errno);
      if (on_interrupt) on_interrupt();
      continue;
    }
    if (r == 0) {
      at_end_ = true;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  len_ = got;
  sha_.update(block_.data(), len_);
  head_hex_ = sha_.hex_so_far();
}

ReadPass::~ReadPass() {
  if (thread_.joinable()) {
    stop_ = true;
    release_reader();
    thread_.join();
  }
}

void ReadPass::release_reader() {
  reader_gone_ = true;
  if (fifo_.empty()) {
    reader_.close();
  } else if (!reader_.valid()) {
    // A reader of its own, kept until the thread ends, so that a thread still opening the FIFO
    // finds one and goes on (it then hands nothing on).
    reader_ = posixfs::UniqueFd(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  }
}

int ReadPass::read_block(const std::function<void()>& on_interrupt) {
  return read_into(block_.data(), on_interrupt);
}

int ReadPass::read_into(unsigned char* buf, const std::function<void()>& on_interrupt) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, kHashBlockBytes);
    if (r >= 0) {
      len_ = static_cast<std::size_t>(r);
      at_end_ = r == 0;
      return 0;
    }
    if (errno != EINTR) return errno;
    if (on_interrupt) on_interrupt();
  }
}

std::string ReadPass::finish(const std::function<void()>& on_interrupt) {
  while (!at_end_) {
    if (const int err = read_block(on_interrupt)) throw OSError(err);
    sha_.update(block_.data(), len_);
  }
  return sha_.key_digits();
}

std::string ReadPass::feed(const std::function<std::string()>& fifo_at) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw OSError(errno);
  posixfs::UniqueFd r(ends[0]);
  posixfs::UniqueFd w(ends[1]);
  // An anonymous pipe opened by name never waits for its other end, and keeps what was written
  // for a reader that comes later: the thread may run ahead of the unpacker's open.
  std::string path = "/dev/fd/" + std::to_string(r.get());
  struct stat named {}, own {};
  if (::stat(path.c_str(), &named) == 0 && ::fstat(r.get(), &own) == 0 && named.st_dev == own.st_dev &&
      named.st_ino == own.st_ino) {
    reader_ = std::move(r);
    writer_ = std::move(w);
  } else {
    // No /proc mounted: a FIFO, which keeps nothing for a reader that comes after its writer
    // left, so the thread opens it only once the unpacker has (its open waits for that).
    r.close();
    w.close();
    path = fifo_ = fifo_at();
    check_no_nul(fifo_);
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw OSError(errno, fifo_);
  }
  // The thread starts with every signal blocked, so that they all go to the threads that answer
  // them (and a write to a pipe whose reader left is an EPIPE there, never a SIGPIPE).
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &was);
  try {
    thread_ = std::thread([this] { run_feed(); });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    throw OSError(e.code().value());
  }
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  return path;
}

void ReadPass::hand_on(const unsigned char* data, std::size_t n) {
  while (writer_.valid() && n > 0) {
    if (reader_gone_) break;
    const ssize_t w = ::write(writer_.get(), data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd p{writer_.get(), POLLOUT, 0};
      ::poll(&p, 1, kWakeMs);
      continue;
    }
    break;  // EPIPE: the reader left, and takes nothing more
  }
  if (n > 0) writer_.close();
}

void ReadPass::run_feed() {
  int err = 0;
  if (!fifo_.empty() && !reader_gone_) {
    int raw;
    do {
      raw = ::open(fifo_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    writer_ = posixfs::UniqueFd(raw);
    if (raw < 0) {
      err = errno;
      // An unpacker waiting in its open goes on, and meets the end at once: a writer that comes
      // and goes (Linux opens a FIFO for both without waiting).
      posixfs::UniqueFd(::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    }
  }
  if (writer_.valid()) {
    const int flags = ::fcntl(writer_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(writer_.get(), F_SETFL, flags | O_NONBLOCK);
#ifdef F_SETPIPE_SZ
    ::fcntl(writer_.get(), F_SETPIPE_SZ, kFifoBytes);  // best effort: the default works, more slowly
#endif
  }
  if (err == 0) {  // else the FIFO could not be opened: that is the error
    try {
      hand_on(block_.data(), len_);  // the first block, hashed already
      // A block is hashed by a thread of its own while this one hands it on, and the next is read
      // into the other buffer meanwhile: the unpacker then waits for the slower of the two, not
      // for both in turn.
      std::optional<Hasher> hasher;
      std::vector<unsigned char> other;
      try {
        other.resize(kHashBlockBytes);
        hasher.emplace(sha_);
      } catch (const std::exception&) {
        // Neither to be had: hashed here, a piece at a time between the pieces handed on.
      }
      unsigned char* bufs[2] = {block_.data(), other.empty() ? block_.data() : other.data()};
      for (int cur = 1; !at_end_ && !stop_; cur ^= 1) {
        if ((err = read_into(bufs[cur], {})) != 0 || at_end_) break;
        if (hasher) {
          hasher->submit(bufs[cur], len_);
          hand_on(bufs[cur], len_);
          continue;
        }
        for (std::size_t at = 0; at < len_; at += kPieceBytes) {
          const std::size_t n = std::min(kPieceBytes, len_ - at);
          hand_on(bufs[cur] + at, n);
          sha_.update(bufs[cur] + at, n);
        }
      }
      if (hasher) hasher->wait_idle();
    } catch (...) {
      err = ENOMEM;  // the hashing's only failure
    }
  }
  // The reader meets the end of the stream here, at the file's end or where the read failed.
  writer_.close();
  std::string digits;
  if (err == 0 && at_end_) {
    try {
      digits = sha_.key_digits();
    } catch (...) {
      err = ENOMEM;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  read_err_ = err;
  digits_ = std::move(digits);
  ended_ = true;
  ended_cv_.notify_all();
}

void ReadPass::reader_done() { release_reader(); }

std::string ReadPass::wait(const std::function<void()>& on_interrupt) {
  if (!thread_.joinable()) return finish(on_interrupt);  // never fed: the rest is read here
  {
    std::unique_lock<std::mutex> lock(mu_);
    while (!ended_) {
      if (ended_cv_.wait_for(lock, std::chrono::milliseconds(kWakeMs)) == std::cv_status::timeout && on_interrupt) {
        lock.unlock();
        on_interrupt();
        lock.lock();
      }
    }
  }
  thread_.join();
  reader_.close();
  if (read_err_ != 0) throw OSError(read_err_);
  return digits_;
}

}  // namespace quorvane::open
