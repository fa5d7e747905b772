// Materialising an avatar file into the cache, and holding the entries this process uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "open/bind/cache_common.h"
#include "open/cache_dirs.h"
#include "open/content_key.h"
#include "open/fs.h"
#include "open/locks.h"
#include "pybridge/flow.h"

namespace quorvane::open::bind {

namespace {

constexpr const char* kPrepareFailed = "could not prepare that avatar";
constexpr const char* kNotUsable = "that is not a usable avatar";

/// What materialising last found at an entry it hands to `_hold`: the manifest it read there,
/// so that the lock already held is known to guard that very file without looking again.
struct LastLook {
  std::string dest;
  dev_t dev = 0;
  ino_t ino = 0;
};
LastLook& last_look() {
  static auto* look = new LastLook;  // never destroyed: threads may outlive exit
  return *look;
}

/// The files the locks this module took are on, by descriptor.
std::map<int, std::pair<dev_t, ino_t>>& locked_files() {
  static auto* files = new std::map<int, std::pair<dev_t, ino_t>>;
  return *files;
}

/// Whether the held descriptor `fd` locks the manifest now at `manifest` (of the entry `dest`):
/// known without a look when this module took the lock and materialising has just read that
/// manifest (`look`); else both are looked at.
bool locks_manifest(int fd, const LastLook& look, const std::string& dest, const std::string& manifest) {
  const auto it = locked_files().find(fd);
  if (it != locked_files().end() && look.dest == dest) return it->second == std::pair(look.dev, look.ino);
  return is_file_at(fd, manifest);
}

void record_lock(py::handle held, py::handle dest, UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) locked_files()[fd.get()] = {st.st_dev, st.st_ino};
  held[dest] = fd.release();
}

void hold(py::object dest) {
  const std::string d = fs_bytes(dest);
  const LastLook look = std::exchange(last_look(), {});  // good for this one use only
  // The modification time is the entry's last-use stamp: refreshed at every use, held or not.
  try {
    with_core_errors([&] { touch_now(d); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  py::object fcntl = global("_fcntl");
  if (fcntl.is_none()) return;
  py::object held = global("_HELD");
  const std::string manifest = join_path(d, "manifest.json");
  const int present = PySequence_Contains(held.ptr(), dest.ptr());
  if (present < 0) throw py::error_already_set();
  if (present == 1) {
    py::object fd = held[dest];
    if (!PyLong_Check(fd.ptr()) || locks_manifest(fd.cast<int>(), look, d, manifest)) return;
    // The entry was removed and unpacked again since: the lock on its old manifest guards
    // nothing, so it gives way to one on the manifest now in use.
    if (PyObject_DelItem(held.ptr(), dest.ptr()) != 0) throw py::error_already_set();
    locked_files().erase(fd.cast<int>());
    ::close(fd.cast<int>());
  }
  if (fcntl.is(real_fcntl())) {
    UniqueFd fd = with_core_errors([&] { return take_shared_lock(manifest); });
    // A refused lock (a sweeper's probe at this instant) is not recorded: the next use retries.
    if (fd.valid()) record_lock(held, dest, std::move(fd));
    return;
  }
  UniqueFd fd = with_core_errors([&] { return open_lock_file(manifest); });
  if (!fd.valid()) return;
  try {
    fcntl.attr("flock")(fd.get(), fcntl.attr("LOCK_SH") | fcntl.attr("LOCK_NB"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return;  // the descriptor closes here
  }
  record_lock(held, dest, std::move(fd));
}

/// The sweep that follows a hit or a publish, through the module attribute.
void sweep_after(py::object avatars, py::object dest) { global("_sweep")(avatars, dest); }

/// What an entry is, as materialising judges it.
enum class State {
  kComplete,    // its manifest is a regular file holding a JSON object
  kIncomplete,  // provably not complete: absent, or broken (a sweep may be removing it)
  kUnknown,     // it cannot be looked at: left alone, never taken for broken
  kForeign,     // another user's directory: never used, never healed, never moved
};

struct Judged {
  State state;
  int err = 0;
  uid_t owner = 0;
  mode_t mode = 0;
};

bool json_object(const std::string& raw) {
  try {
    py::object text = py::bytes(raw).attr("decode")("utf-8");
    return PyDict_Check(import_module("json").attr("loads")(text).ptr());
  } catch (...) {
    py::object e = caught_exception();
    if (!is_exception(e)) pb::raise_instance(e);
    return false;
  }
}

/// An entry without a manifest that reads as one (a regular file holding a JSON object) counts
/// as absent, so that it is unpacked again rather than handed to an engine that cannot start from
/// it; one that cannot be looked at at all is not known to be broken.
/// `key` is the name the entry is published under: `dest`'s own, unless `dest` is where it was
/// set aside.
Judged judge_entry(const std::string& dest, const std::string& key, uid_t me) {
  EntryLook look = look_at_entry(dest, key, me);
  last_look() = {};
  switch (look.kind) {
    case EntryLook::Kind::kManifest:
      if (!json_object(look.manifest)) return {State::kIncomplete};
      last_look() = {dest, look.manifest_dev, look.manifest_ino};
      return {State::kComplete};
    case EntryLook::Kind::kIncomplete:
      return {State::kIncomplete};
    case EntryLook::Kind::kForeign:
      return {State::kForeign, 0, look.owner, look.mode};
    case EntryLook::Kind::kUnreadable:
      break;
  }
  return {State::kUnknown, look.err};
}

Judged judge_entry(const std::string& dest, uid_t me) { return judge_entry(dest, posixfs::base_name(dest), me); }

/// Threads of this process that miss the same entry take turns unpacking it, so one content is
/// unpacked once. The set of names is guarded by the interpreter lock; a name carries the pid, so
/// a child made by fork while a thread of its parent was unpacking is never kept waiting for it.
class UnpackTurn {
 public:
  explicit UnpackTurn(const std::string& dest) : name_(dest + '\0' + std::to_string(::getpid())) {
    while (!taken().insert(name_).second) {
      {
        py::gil_scoped_release unlocked;
        ::usleep(2000);
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }
  UnpackTurn(const UnpackTurn&) = delete;
  UnpackTurn& operator=(const UnpackTurn&) = delete;
  ~UnpackTurn() { taken().erase(name_); }

 private:
  static std::set<std::string>& taken() {
    static auto* names = new std::set<std::string>;  // never destroyed: threads may outlive exit
    return *names;
  }
  std::string name_;
};

/// A new unpack directory beside `dest`: {key}.tmp.{pid}.{random}, made exclusively with mode
/// 0700. Whatever is found under a name is never taken over: another name is drawn.
std::string make_unpack_dir(const std::string& dest) {
  const std::string stem = dest + ".tmp." + std::to_string(::getpid()) + ".";
  for (int attempt = 0;; ++attempt) {
    const std::string tmp = stem + posixfs::random_hex(16);
    int err = 0;
    if (posixfs::make_private_dir_at(AT_FDCWD, tmp, err).valid()) return tmp;
    if (err != EEXIST || attempt == 7) throw OSError(err, tmp);
  }
}

/// Clears the way for a new unpack of an entry that is there but provably broken: it is moved to
/// an unpack directory name of its own (one rename, so a sweep removing it meanwhile is not raced
/// file by file) and removed. An entry published complete in the moment between the test and
/// the move goes back; if another took its place meanwhile, that one stays.
void set_aside_broken(const std::string& dest, uid_t me) {
  if (!is_symlink(dest) && !path_exists(dest)) return;
  if (judge_entry(dest, me).state != State::kIncomplete) return;
  const std::string aside = dest + ".tmp." + std::to_string(::getpid()) + "." + posixfs::random_hex(16);
  if (::rename(dest.c_str(), aside.c_str()) != 0) return;  // gone already, or not ours to move
  if (judge_entry(aside, posixfs::base_name(dest), me).state == State::kComplete &&
      ::rename(aside.c_str(), dest.c_str()) == 0) {
    return;
  }
  remove_tree(aside);
}

/// Whether a failed rename met a directory in its place (one not empty).
bool met_a_directory(py::handle os_error) {
  py::object e = os_error.attr("errno");
  return !e.is_none() && (e.cast<int>() == ENOTEMPTY || e.cast<int>() == EEXIST);
}

[[noreturn]] void refuse_unreadable(const std::string& dest, int err) {
  py::object detail = pytext::bind::py_os_error(OSError(err, join_path(dest, "manifest.json")));
  raise_refused("Failed", py::str(kPrepareFailed), detail);
}

/// Refuses a cache root or avatars directory that is not this user's alone, naming the setting
/// and what is wrong, before anything in it is read, moved or deleted. Where the cache is this
/// user's but was open to others, a chmod alone would leave in use whatever they put there
/// meanwhile: the fix named also removes the avatars directory, which is unpacked again.
[[noreturn]] void refuse_cache_dir(const CacheDirFault& fault, const std::string& root) {
  py::str where = fs_str(fault.path);
  py::object quote = import_module("shlex").attr("quote");
  py::str setting = root_setting().name;
  py::str message;
  if (fault.kind == CacheDirFault::Kind::kForeignOwner) {
    message = py::str("{}: the avatar cache {} belongs to another user (uid {}); the cache must be a directory of "
                      "your own")
                  .format(setting, where, fault.owner);
  } else if (fault.kind == CacheDirFault::Kind::kForeignLink) {
    message = py::str("{}: the avatar cache {} is reached through {}, a link that belongs to another user (uid {}), "
                      "who can point it anywhere; every link on the way must be yours or the superuser's")
                  .format(setting, fs_str(root), where, fault.owner);
  } else {
    const std::string avatars = join_path(root, "avatars");
    py::str fix = fault.path == avatars
                      ? py::str("rm -rf {}").format(quote(fs_str(avatars)))
                      : py::str("chmod 700 {} && rm -rf {}").format(quote(where), quote(fs_str(avatars)));
    message = py::str("{}: the avatar cache {} can be written by other users (mode {:04o}); the cache must be yours "
                      "alone, and nothing they may have put in it used: {} (the avatars are unpacked again)")
                  .format(setting, where, fault.mode, fix);
  }
  raise_refused("Failed", message,
                py::str("{}: owner uid {}, mode {:04o}; this process runs as uid {}")
                    .format(where, fault.owner, fault.mode, ::geteuid()));
}

/// Refuses a cache root that cannot be made or looked at, naming the setting, the root and the
/// system's reason (with the path it concerns).
[[noreturn]] void refuse_root_error(py::handle os_error, const std::string& root) {
  raise_refused("Failed",
                py::str("{}: could not prepare the avatar cache {}: {}").format(root_setting().name, fs_str(root),
                                                                                 py::str(os_error)),
                os_error);
}

/// Refuses an entry of another user's, naming the setting, the entry, its owner and the fix: the
/// cache neither uses nor removes it, whoever runs it, since what another user left may hold or
/// become anything, and an entry is not this user's to destroy.
[[noreturn]] void refuse_foreign_entry(const std::string& dest, const Judged& entry) {
  py::str where = fs_str(dest);
  py::str message =
      py::str("{}: the avatar cache's entry {} belongs to another user (uid {}), so it is neither used nor "
              "removed; remove it as that user or as the superuser ({}) and the avatar is unpacked again")
          .format(root_setting().name, where, entry.owner,
                  py::str("rm -rf {}").format(import_module("shlex").attr("quote")(where)));
  raise_refused("Failed", message,
                py::str("{}: owner uid {}, mode {:04o}; this process runs as uid {}")
                    .format(where, entry.owner, entry.mode, ::geteuid()));
}

/// Refuses an entry that is neither usable nor provably broken: one that cannot be looked at, or
/// one another user left there while the cache was open to others.
void refuse_unless_judged(const std::string& dest, const Judged& entry) {
  if (entry.state == State::kUnknown) refuse_unreadable(dest, entry.err);
  if (entry.state == State::kForeign) refuse_foreign_entry(dest, entry);
}

/// `error`, raised by the unpacker while it read `from` (the private copy of the avatar file),
/// made to tell of `source`, the file the user named, which is the name they know.
void name_the_source(py::handle error, const std::string& from, py::handle source) {
  const py::str from_s = fs_str(from);
  const py::object shown = global("os").attr("fsdecode")(source);
  if (py::isinstance(error, PyExc_OSError) && py::hasattr(error, "filename") &&
      py::object(error.attr("filename")).equal(from_s)) {
    error.attr("filename") = shown;
  }
  py::tuple args = error.attr("args");
  if (args.size() == 1 && py::isinstance<py::str>(args[0])) {
    error.attr("args") = py::make_tuple(args[0].attr("replace")(from_s, shown));
  }
}

/// Removes the private copy of an unpack's source once the unpack is over, however it ended.
struct CopyDir {
  std::string path;
  CopyDir() = default;
  CopyDir(const CopyDir&) = delete;
  CopyDir& operator=(const CopyDir&) = delete;
  ~CopyDir() {
    if (!path.empty()) remove_tree(path);
  }
};

/// The private copy of the avatar file that the unpacker reads: made in an unpack directory of its
/// own beside the entry (removed after the unpack; a leftover is swept like any dead writer's),
/// so that what is unpacked is exactly what was hashed, whatever the file does meanwhile.
struct PrivateCopy {
  CopyDir dir;
  std::string path;
  UniqueFd fd;
  /// The moment the copy was made, by the clock of the cache's file system.
  std::optional<struct timespec> made;
};

void make_private_copy(const std::string& dest, PrivateCopy& copy) {
  copy.dir.path = make_unpack_dir(dest);
  copy.path = join_path(copy.dir.path, "avatar");
  copy.fd = UniqueFd(::open(copy.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.fd.valid()) throw OSError(errno, copy.path);
  struct stat st {};
  if (::fstat(copy.fd.get(), &st) != 0) throw OSError(errno, copy.path);
  copy.made = st.st_ctim;
}

/// How many times an open starts over for an avatar file that changed while it was read, before
/// it gives up.
constexpr int kRounds = 3;

/// What changed between two status records of one file (or two files at one path), in words.
std::string what_changed(const struct stat& was, const struct stat& now) {
  if (was.st_dev != now.st_dev || was.st_ino != now.st_ino) return "another file took its place";
  std::string out;
  const auto add = [&](bool differs, const char* what) {
    if (!differs) return;
    out += out.empty() ? "its " : ", ";
    out += what;
  };
  add(was.st_size != now.st_size, "size");
  add(was.st_mtim.tv_sec != now.st_mtim.tv_sec || was.st_mtim.tv_nsec != now.st_mtim.tv_nsec, "modification time");
  add(was.st_ctim.tv_sec != now.st_ctim.tv_sec || was.st_ctim.tv_nsec != now.st_ctim.tv_nsec, "change time");
  return out.empty() ? "its status" : out;
}

constexpr const char* kContentChanged = "its content, read twice, differed";

/// The open avatar file, as one try of materialising reads it.
class Source {
 public:
  explicit Source(const std::string& path) : path_(path) {}

  /// Its status when first looked at (by path), with the errors of that look as they are.
  const struct stat& status(const struct stat* looked) {
    st_ = looked != nullptr ? *looked : with_core_errors([&] { return stat_path(path_); });
    if (!S_ISREG(st_.st_mode)) not_regular();
    return st_;
  }

  /// The file opened (following links): the very file first looked at, or `change` says what
  /// took its place.
  int open(std::string& change) {
    if (fd_.valid()) return fd_.get();
    int err = 0;
    struct stat now {};
    fd_ = open_regular_at(AT_FDCWD, path_, err, true, &now);
    if (!fd_.valid()) {
      with_core_errors([&] { stat_path(path_); });  // a file that is not there: its error, as it is
      if (err == kNotRegular) not_regular();
      raise_refused("Failed", py::str(kPrepareFailed), pytext::bind::py_os_error(OSError(err, path_)));
    }
    if (!same_identity(now, st_)) change = what_changed(st_, now);
    st_ = now;
    return fd_.get();
  }

  /// Whether the file is as it was when opened; `change` says what differs when it is not.
  bool unchanged(std::string& change) const {
    struct stat now {};
    if (::fstat(fd_.get(), &now) == 0 && same_identity(now, st_)) return true;
    change = what_changed(st_, now);
    return false;
  }

  /// Its status as last looked at: when opened, if it was.
  const struct stat& st() const { return st_; }

  /// Whether the file, read whole as `read` says, holds other bytes by now (`change` then says
  /// how): it changed identity, or, when its times were too recent to prove it unchanged, a new
  /// whole read gives other digits.
  bool changed_since(const WholeRead& read, std::string& change) {
    if (!unchanged(change)) return true;
    if (read.settled) return false;
    const std::string again = read_unlocked([&](const std::function<void()>& on_signal) {
      return digits_of_fd(fd_.get(), on_signal);
    });
    if (again == read.digits && unchanged(change)) return false;
    if (change.empty()) change = kContentChanged;
    return true;
  }

 private:
  [[noreturn]] void not_regular() {
    raise_refused("InvalidAvatar", py::str(kNotUsable), py::str("neither a regular file nor a directory: ") + fs_str(path_));
  }

  std::string path_;
  struct stat st_ {};
  UniqueFd fd_;
};

/// One try at materialising the avatar file `source` (first looked at as `looked`, when that look
/// is still to be used): its entry, or none when the file changed while it was read (`change`
/// says how) and this is not the `last` try (the file is then opened afresh).
py::object materialise_once(py::object source, bool last, const struct stat* looked, std::string& change) {
  const std::string src_b = fs_bytes(source);
  py::object os = global("os");
  py::object path = os.attr("path");
  const uid_t me = ::geteuid();
  Source file(src_b);
  const struct stat& st = file.status(looked);
  // The file changed while it was read: on the last try that is the error.
  const auto changed = [&]() -> py::object {
    if (!last) return {};
    raise_refused("Failed", py::str(kPrepareFailed),
                  py::reinterpret_borrow<py::object>(PyExc_OSError)(
                      py::str("the avatar file {} changed while it was read, {} times in a row (last: {}); open it "
                              "again once it is written")
                          .format(os.attr("fsdecode")(source), kRounds, change.empty() ? "its status" : change)));
  };

  // The settings, before anything of the cache is made or read.
  global("_cache_cap_bytes")();
  py::object root = global("_cache_root")();
  py::object avatars = path.attr("join")(root, "avatars");
  const std::string avatars_b = fs_bytes(avatars);
  const std::string root_b = fs_bytes(root);
  CacheDirFault fault;
  py::object dir_error;
  try {
    fault = with_core_errors([&] {
      // The default cache is made in the home, never the home itself (a service account's
      // /nonexistent, say).
      if (std::optional<std::string> home = root_setting().home) {
        if (!S_ISDIR(stat_path(*home).st_mode)) throw OSError(ENOTDIR, *home);
      }
      return prepare_cache_dirs(root_b, avatars_b, me);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    dir_error = e.value();
  }
  if (dir_error) refuse_root_error(dir_error, root_b);
  if (fault.kind != CacheDirFault::Kind::kNone) refuse_cache_dir(fault, root_b);

  // The key: a memo's, when the file had settled before it was written (then the file itself is
  // not even opened), else the digest of one whole read of it. A key of the module's own making
  // is checked below against the bytes unpacked; another `_content_key`'s is taken as it is.
  const bool own_key = global("_content_key").is(original_content_key());
  const std::int64_t margin = racy_margin_ns();
  const std::string idx = join_path(avatars_b, kMemoDir);
  std::string identity;
  std::string digits;
  bool remembered = false;  // the memo holds `digits` for this identity, rightly
  py::object key;
  py::object key_error;
  try {
    if (own_key) {
      identity = identity_text(with_core_errors([&] { return abs_path(src_b); }), st);
      if (std::optional<Memo> memo = read_memo(idx, identity, me); memo && settled_at(st, memo->written, margin)) {
        digits = std::move(memo->digits);
        remembered = true;
      } else {
        const int fd = file.open(change);
        if (!change.empty()) return changed();
        const WholeRead read = read_unlocked([&](const std::function<void()>& on_signal) {
          MemoDraft draft(idx, identity, static_cast<long>(::getpid()), me);
          WholeRead r = read_whole(fd, draft.begun(), margin, on_signal);
          // A file that changed while it was read may have been hashed half old, half new: such
          // digits name no content, and are never remembered for the identity it had.
          if (r.proves() && same_identity(r.before, st)) draft.store(r.digits);
          return r;
        });
        if (!read.unchanged || !same_identity(read.before, st)) {
          file.unchanged(change);
          return changed();
        }
        digits = read.digits;
        remembered = read.proves();
      }
      key = py::str(std::string(kKeyPrefix) + digits);
    } else {
      const int fd = file.open(change);
      change.clear();
      key = global("_content_key")(source, os.attr("fstat")(fd), avatars);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    key_error = e.value();
  }
  if (key_error) raise_refused("Failed", py::str(kPrepareFailed), key_error);

  py::object dest = path.attr("join")(avatars, key);
  const std::string dest_b = fs_bytes(dest);
  Judged entry = judge_entry(dest_b, me);
  refuse_unless_judged(dest_b, entry);
  if (entry.state == State::kComplete) {
    global("_hold")(dest);
    if (!truthy(global("_SWEPT"))) {
      set_global("_SWEPT", py::bool_(true));
      sweep_after(avatars, dest);
    }
    return dest;
  }

  py::object unfold_imx = import_from("quorvane._offline", "unfold_imx");
  UnpackTurn turn(dest_b);
  // Another thread of this process may have published the entry while this one waited.
  entry = judge_entry(dest_b, me);
  refuse_unless_judged(dest_b, entry);
  if (entry.state == State::kComplete) {
    global("_hold")(dest);
    return dest;
  }

  // The bytes unpacked are those of one more whole read, copied as they are hashed: the entry
  // holds exactly the content its key names. The file is proved to have held them when it had
  // settled before the read, or when the read agrees with the one the key came from.
  PrivateCopy copy;
  py::object copy_error;
  WholeRead read;
  try {
    const int fd = file.open(change);
    if (!change.empty()) return changed();
    with_core_errors([&] { make_private_copy(dest_b, copy); });
    read = read_unlocked([&](const std::function<void()>& on_signal) {
      WholeRead r = read_whole(fd, copy.made, margin, on_signal, copy.fd.get(), copy.path);
      if (const int err = copy.fd.close()) throw OSError(err, copy.path);
      return r;
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    copy_error = e.value();
  }
  if (copy_error) raise_refused("Failed", py::str(kPrepareFailed), copy_error);
  if (!read.unchanged || !same_identity(read.before, file.st())) {
    file.unchanged(change);
    return changed();
  }
  if (own_key && read.digits != digits) {
    // The key named other bytes than the file holds now: a memo wrong for its file, which the
    // settled read puts right, or a file rewritten between the two reads.
    if (read.proves()) {
      MemoDraft(idx, identity, static_cast<long>(::getpid()), me).store(read.digits);
      change = "its content differed from what its memo said";
    } else {
      change = kContentChanged;
    }
    return changed();
  }
  if (own_key && read.proves() && !remembered) MemoDraft(idx, identity, static_cast<long>(::getpid()), me).store(digits);

  enum class Outcome { kDone, kOsError, kOtherError };
  Outcome outcome = Outcome::kDone;
  py::object caught;
  std::string tmp_b;
  bool source_changed = false;
  // A rename that meets an entry being removed by a sweep fails; the second try finds it gone, or
  // sets its remains aside first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool renaming = false;
    outcome = Outcome::kDone;
    try {
      set_aside_broken(dest_b, me);
      tmp_b = with_core_errors([&] { return make_unpack_dir(dest_b); });
      unfold_imx(fs_str(copy.path), fs_str(tmp_b));
      struct stat man {};
      // Only a complete bundle may become an entry: one published without its manifest would
      // never count as present.
      if (::lstat(join_path(tmp_b, "manifest.json").c_str(), &man) != 0 || !S_ISREG(man.st_mode)) {
        caught = py::reinterpret_borrow<py::object>(PyExc_ValueError)("the unpacked avatar has no manifest.json");
        outcome = Outcome::kOtherError;
      } else {
        // The record that names its key is part of what is published.
        with_core_errors([&] { seal_entry(tmp_b, posixfs::base_name(dest_b)); });
        if (file.changed_since(read, change)) {
          // Rewritten, or replaced by renaming over it, while it was unpacked: what was unpacked
          // is what the key names, but no longer what the file holds, which is read again.
          source_changed = true;
        } else {
          renaming = true;
          with_core_errors([&] { rename_path(tmp_b, dest_b); });
        }
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) {
        // KeyboardInterrupt and the like leave unchanged, but not before the unpack directory.
        if (!tmp_b.empty()) remove_tree(tmp_b);
        throw;
      }
      caught = e.value();
      outcome = e.matches(PyExc_OSError) ? Outcome::kOsError : Outcome::kOtherError;
      name_the_source(caught, copy.path, source);
    }
    if (source_changed) break;
    if (outcome != Outcome::kOsError || !renaming || !met_a_directory(caught) ||
        judge_entry(dest_b, me).state == State::kComplete) {
      break;
    }
    remove_tree(tmp_b);
    tmp_b.clear();
  }
  if (!tmp_b.empty() && (source_changed || outcome != Outcome::kDone)) remove_tree(tmp_b);
  if (source_changed) return changed();
  // Another process published the same content first: its entry is as good as ours.
  if (outcome == Outcome::kOsError && judge_entry(dest_b, me).state == State::kComplete) {
    global("_hold")(dest);
    return dest;
  }
  // Whatever the unpacker said of a file caught half-written is said of no avatar: it is read
  // again as it is now. One too recent to tell from a broken one (a writer that has only just
  // truncated it, say) is read again too, and refused only when it stays as it was.
  if (outcome != Outcome::kDone) {
    if (file.changed_since(read, change)) return changed();
    if (!read.settled && !last) return {};
  }
  if (outcome == Outcome::kOsError) raise_refused("Failed", py::str(kPrepareFailed), caught);
  if (outcome == Outcome::kOtherError) raise_refused("InvalidAvatar", py::str(kNotUsable), caught);
  global("_hold")(dest);
  set_global("_SWEPT", py::bool_(true));
  sweep_after(avatars, dest);
  return dest;
}

py::object materialise(py::object source) {
  const std::string src_b = fs_bytes(source);
  // One look at the path tells a directory (returned as it is) and, for a file, the identity a
  // hit needs: a hit never opens the file.
  struct stat looked {};
  const bool seen = !has_nul(src_b) && ::stat(src_b.c_str(), &looked) == 0;
  if (seen && S_ISDIR(looked.st_mode)) return source;
  // A file that changes while it is read is read again as it is then, a few times at most: a
  // deploy that rewrites an avatar in place gets the new one, never a mix under either's key.
  std::string change;  // what was seen to change, in words
  for (int round = 1;; ++round) {
    change.clear();
    if (py::object dest = materialise_once(source, round == kRounds, round == 1 && seen ? &looked : nullptr, change)) {
      return dest;
    }
    // A writer caught at work is given a moment to finish (25 ms, then 100 ms): a copy of a few
    // megabytes takes about that long. (Through the module's `time`, as its clock is read.)
    global("time").attr("sleep")(0.025 * (1 << (2 * (round - 1))));
  }
}

}  // namespace

void register_cache_materialise(py::module_& m) {
  m.def("_materialise", &materialise, py::arg("source"),
        "The unpacked bundle directory of an avatar: a directory given as source comes back "
        "unchanged; an avatar file is unpacked into the content-addressed cache the first time "
        "its content is seen, held with a shared lock for the life of the process.");
  m.def("_hold", &hold, py::arg("dest"),
        "Stamps the cache entry dest as used now and, once per entry, takes a shared lock on its "
        "manifest.json that lasts until the process ends (recorded in _HELD).");
}

}  // namespace quorvane::open::bind
