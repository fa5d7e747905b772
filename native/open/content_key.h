// Content keys of the avatar cache: the SHA-256 of an avatar file's bytes, cut to 32 lowercase
// hexadecimal digits, and the memo that spares the hashing while a file keeps its identity
// (absolute path, device, inode, size, modification and change times) and that identity is
// proved to hold the content: its times lie clearly before the moment the memo was begun. Paths
// are raw file-system bytes. Nothing here needs the Python interpreter lock.
#pragma once

#include <openssl/types.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "posixfs/fdops.h"

namespace quorvane::open {

/// Bytes fed to SHA-256 per read of the avatar file.
inline constexpr std::size_t kHashBlockBytes = 4194304;
/// Hexadecimal digits kept of a digest (the first 32 of 64: 128 bits).
inline constexpr std::size_t kKeyDigits = 32;
/// What a content key is made of: this prefix and the kept digits.
inline constexpr std::string_view kKeyPrefix = "sha256-";
/// The memo directory inside the avatars directory.
inline constexpr std::string_view kMemoDir = ".idx";

/// The identity text of a file: its absolute path, NUL, size, NUL, modification time in
/// nanoseconds, NUL, inode number, NUL, device number, NUL, change time in nanoseconds; the
/// numbers already written in decimal. The change time is what no rewrite can put back (mtime
/// can be set, and an inode freed by a removal is handed out again), so a file rewritten, or
/// replaced by one of the same size and times, is a new identity.
std::string identity_text(std::string_view abs_path, std::string_view size_dec, std::string_view mtime_ns_dec,
                          std::string_view inode_dec, std::string_view dev_dec, std::string_view ctime_ns_dec);

/// The identity text of the file whose status `st` is, at the absolute path `abs_path`: the
/// numbers written as Python writes st_size, st_mtime_ns, st_ino, st_dev and st_ctime_ns.
std::string identity_text(std::string_view abs_path, const struct stat& st);

/// Whether two status records are of one file in one state: device, inode, size, modification
/// and change times all equal.
bool same_identity(const struct stat& a, const struct stat& b);

/// Whether `name` is an entry's name: the key prefix and kKeyDigits lowercase hexadecimal digits.
bool is_key_name(std::string_view name);

/// The 64 lowercase hexadecimal digits of SHA-256(`bytes`).
std::string sha256_hex(std::string_view bytes);

/// SHA-256 fed piece by piece. Not shared between threads at once.
class Sha256 {
 public:
  /// Throws std::bad_alloc when no context can be had.
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();
  void update(const void* data, std::size_t n);
  /// The 64 lowercase hexadecimal digits of what was fed so far; feeding may go on.
  std::string hex_so_far() const;
  /// The key digits (the first kKeyDigits of the hexadecimal digest) of what was fed.
  std::string key_digits() const { return hex_so_far().substr(0, kKeyDigits); }

 private:
  EVP_MD_CTX* ctx_;
};

/// The identity text of a file's head, which names the hint of what the cache holds for it: a
/// NUL, "head", a NUL, the file's size in decimal, a NUL and the 64 hexadecimal digits of the
/// SHA-256 of its first block (kHashBlockBytes, or the whole file when shorter). It begins with a
/// NUL, as no identity_text does, so a hint never has a file's memo name. A hint is a memo of
/// this text (read_memo, MemoDraft): the key of a content the cache published from a file of that
/// head; it decides only whether a first read unpacks as it hashes, never which key an avatar
/// gets.
std::string head_identity_text(std::uint64_t size, std::string_view head_hex);

/// The memo name of an identity text: the first 32 digits of its SHA-256.
std::string memo_name(std::string_view identity);

/// What a memo holds: the key digits, a line end, and the 64 hexadecimal digits of the SHA-256
/// of the identity text it was made for, so that a memo moved to another's name is known for
/// what it is.
std::string memo_text(std::string_view digits, std::string_view identity);

/// A memo as it was found: the key digits it names, and the moment it was written by the clock of
/// the file system the cache lies on (its change time, which no one can set back).
struct Memo {
  std::string digits;
  struct timespec written;
};

/// The memo of `identity` in the memo directory `memo_dir`, for the user `me`: its content read as
/// UTF-8 text and stripped of white space at both ends, when that is memo_text of 32 characters
/// of 0-9 and a-f and this very identity. nullopt for a memo that is missing, unreadable, not
/// text or holds anything else, and for one that is no regular file (it is opened without
/// following a link and without blocking), not `me`'s own or writable by others, or in a memo
/// directory that is not private_dir. Never throws.
std::optional<Memo> read_memo(const std::string& memo_dir, std::string_view identity, uid_t me) noexcept;

/// Whether the file whose status is `st` had settled at `moment` (a time of a file system's clock):
/// its modification and change times both lie more than `margin_ns` before it. Only then does an
/// identity seen unchanged prove the content unchanged: a change within the same step of a
/// coarse clock (whole seconds on some file systems) leaves every time as it was.
bool settled_at(const struct stat& st, const struct timespec& moment, std::int64_t margin_ns);

/// The key digits of the bytes read from the open file `fd`, from its start until a read returns
/// nothing, in blocks of kHashBlockBytes. `on_interrupt` runs when a read is interrupted by a
/// signal, before it is retried; it may throw to end the hashing. Throws OSError(errno) when a
/// read fails.
std::string digits_of_fd(int fd, const std::function<void()>& on_interrupt);

/// The writer's process-id digits when `name` is the name of a memo draft (MemoDraft: a memo's
/// name, "." and the pid, "." and 16 random hexadecimal digits); nullopt for any other name.
std::optional<std::string> memo_draft_writer(std::string_view name);

/// A memo in the making, begun before the file it will name is read: its file is created first,
/// in the memo directory `memo_dir` (made with mode 0700 when missing, and used only while it is
/// private_dir for `me`), under a name of its own (the memo's, "." and `pid`, "." and random
/// digits; created exclusively, never through a link). Its change time then is the moment the
/// reading began, by the clock of the cache's file system: the file is remembered only when it
/// had settled by then. A draft that could not be made has no moment, and stores nothing.
class MemoDraft {
 public:
  MemoDraft(const std::string& memo_dir, std::string_view identity, long pid, uid_t me) noexcept;
  MemoDraft(const MemoDraft&) = delete;
  MemoDraft& operator=(const MemoDraft&) = delete;
  /// Removes a draft that was never stored.
  ~MemoDraft();

  /// The moment the draft was made, when it could be made.
  const std::optional<struct timespec>& begun() const { return begun_; }

  /// Writes memo_text(`digits`, identity) and renames it over the memo, best effort: a failure
  /// ends the attempt silently, and the draft's file is removed again.
  void store(std::string_view digits) noexcept;

 private:
  posixfs::UniqueFd dir_;
  posixfs::UniqueFd file_;
  std::string named_;  // the identity digest
  std::string tmp_;
  std::optional<struct timespec> begun_;
};

}  // namespace quorvane::open
