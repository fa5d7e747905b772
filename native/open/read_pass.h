// One read of an avatar file, from its first byte to its end, that hashes every byte and, when
// asked, hands the very same bytes in the same order to a pipe that an unpacker reads: what is
// unpacked is exactly what the key is the digest of, the file is read once, and nothing of it is
// written anywhere but the entry the unpacker makes. What the pipe holds at a time is bounded by
// its buffer, whatever the file's size. Paths are raw file-system bytes. Nothing here needs the
// Python interpreter lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "open/content_key.h"
#include "posixfs/fdops.h"

namespace quorvane::open {

/// The read of one open file. Made, used and destroyed by one thread; while it feeds a pipe, a
/// thread of its own (with every signal blocked) reads and writes, and another hashes what it
/// read, and nothing else touches what they work with.
class ReadPass {
 public:
  /// Begins the read of the open file `fd` (from its start, whatever its offset): its first
  /// block (kHashBlockBytes, or the whole file when shorter) is read and hashed in the calling
  /// thread. `on_interrupt` runs when a read is interrupted by a signal, before it is retried;
  /// what it throws ends the read. Throws OSError(errno) when a read fails.
  ReadPass(int fd, const std::function<void()>& on_interrupt);
  ReadPass(const ReadPass&) = delete;
  ReadPass& operator=(const ReadPass&) = delete;
  /// Stops a feeding thread still at work (at its next block) and waits for it.
  ~ReadPass();

  /// The 64 hexadecimal digits of the SHA-256 of the first block.
  const std::string& head_hex() const { return head_hex_; }

  /// Reads and hashes the rest in the calling thread: the key digits of the whole file. Throws
  /// as the constructor.
  std::string finish(const std::function<void()>& on_interrupt);

  /// Hands what was read so far, and then every further block as a thread of its own reads and
  /// hashes it, to a pipe whose name it returns for the unpacker to open for reading: that of an
  /// anonymous pipe (/dev/fd/N) where the system names descriptors so, else a FIFO made at the new
  /// name `fifo_at()` gives (in a directory of this user's alone), whose feeding starts once the
  /// unpacker has opened it. Either is a stream, to be opened once; its reader meets its end at
  /// the file's end. Throws OSError(errno[, path]) when the pipe cannot be made or the thread
  /// started.
  std::string feed(const std::function<std::string()>& fifo_at);

  /// The unpacker is done with the pipe: what it did not read is hashed without being handed on.
  void reader_done();

  /// Waits for the feeding thread (or, when none was started, reads the rest here) to reach the
  /// file's end, running `on_interrupt` every 50 ms
  /// meanwhile (what it throws leaves at once; the thread is stopped when the pass is
  /// destroyed): the key digits of the whole file. Throws OSError(errno) of a read that failed.
  std::string wait(const std::function<void()>& on_interrupt);

 private:
  void run_feed();
  void hand_on(const unsigned char* data, std::size_t n);
  /// Reads the next block into `block_` (`len_` bytes; 0 at the end). 0 or the read's errno.
  int read_block(const std::function<void()>& on_interrupt);
  /// Likewise into `buf` (kHashBlockBytes long).
  int read_into(unsigned char* buf, const std::function<void()>& on_interrupt);

  int fd_;
  Sha256 sha_;
  std::vector<unsigned char> block_;
  std::size_t len_ = 0;
  bool at_end_ = false;
  std::string head_hex_;

  /// Lets go of the reading side: the feeding thread hands nothing more on, and one waiting for
  /// a reader of its FIFO goes on.
  void release_reader();

  std::string fifo_;          // a FIFO's name, when the pipe is one
  posixfs::UniqueFd reader_;  // an anonymous pipe's reading end, until the unpacker is done;
                              // for a FIFO, what lets its writer go once the unpacker is done
  posixfs::UniqueFd writer_;  // the thread's
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reader_gone_{false};
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;  // under mu_
  int read_err_ = 0;    // the thread's, read once ended_
  std::string digits_;  // likewise
};

}  // namespace quorvane::open
