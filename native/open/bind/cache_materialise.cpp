// Materialising an avatar file into the cache, and holding the entries this process uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include "open/read_pass.h"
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

/// What this process found complete at an entry: its manifest's status and bytes. An entry's
/// content is fixed by its key, so while that very manifest file, unchanged (device, inode,
/// size, change time), is still at the entry's name in the avatars directory that is this
/// user's alone, the entry is what it was: later uses need one status call, not a reading.
struct KnownEntry {
  struct stat manifest_st;
  std::string manifest;
};
std::map<std::string, KnownEntry>& known_entries() {
  static auto* known = new std::map<std::string, KnownEntry>;  // never destroyed: threads may outlive exit
  return *known;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/// The known entry at `dest`, while its manifest is still the one judged.
const KnownEntry* still_known(const std::string& dest) {
  auto& known = known_entries();
  const auto it = known.find(dest);
  if (it == known.end()) return nullptr;
  struct stat st {};
  if (::stat(join_path(dest, "manifest.json").c_str(), &st) == 0 && same_file_state(st, it->second.manifest_st)) {
    return &it->second;
  }
  known.erase(it);
  return nullptr;
}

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
  bool owner_known = false;
  std::string at{};  // the path a kUnknown could not look at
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
  last_look() = {};
  if (key == posixfs::base_name(dest)) {
    if (const KnownEntry* known = still_known(dest)) {
      last_look() = {dest, known->manifest_st.st_dev, known->manifest_st.st_ino};
      return {State::kComplete};
    }
  }
  EntryLook look = look_at_entry(dest, key, me);
  switch (look.kind) {
    case EntryLook::Kind::kManifest:
      if (!json_object(look.manifest)) return {State::kIncomplete};
      last_look() = {dest, look.manifest_st.st_dev, look.manifest_st.st_ino};
      if (key == posixfs::base_name(dest)) known_entries()[dest] = {look.manifest_st, std::move(look.manifest)};
      return {State::kComplete};
    case EntryLook::Kind::kIncomplete:
      return {State::kIncomplete};
    case EntryLook::Kind::kForeign:
      return {State::kForeign, 0, look.owner, look.mode, true};
    case EntryLook::Kind::kUnreadable:
      break;
  }
  return {State::kUnknown, look.err, look.owner, look.mode, look.owner_known, look.at};
}

Judged judge_entry(const std::string& dest, uid_t me) { return judge_entry(dest, posixfs::base_name(dest), me); }

/// Threads of this process that read the same avatar file take turns, so one content is read and
/// unpacked once. The set of names is guarded by the interpreter lock; a name carries the pid, so
/// a child made by fork while a thread of its parent was reading is never kept waiting for it.
class UnpackTurn {
 public:
  explicit UnpackTurn(const std::string& what) : name_(what + '\0' + std::to_string(::getpid())) {
    while (!taken().insert(name_).second) {
      waited_ = true;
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

  /// Whether another thread had the turn first: what it did may have made this one's work moot.
  bool waited() const { return waited_; }

 private:
  static std::set<std::string>& taken() {
    static auto* names = new std::set<std::string>;  // never destroyed: threads may outlive exit
    return *names;
  }
  std::string name_;
  bool waited_ = false;
};

/// A new unpack directory beside `stem` (an entry's path): {stem}.tmp.{pid}.{random}, made
/// exclusively with mode 0700. Whatever is found under a name is never taken over: another name
/// is drawn.
std::string make_unpack_dir(const std::string& stem) {
  const std::string prefix = stem + ".tmp." + std::to_string(::getpid()) + ".";
  for (int attempt = 0;; ++attempt) {
    const std::string tmp = prefix + posixfs::random_hex(16);
    int err = 0;
    if (posixfs::make_private_dir_at(AT_FDCWD, tmp, err).valid()) return tmp;
    if (err != EEXIST || attempt == 7) throw OSError(err, tmp);
  }
}

/// Removes a directory of this process's making once its work is over, however it ended.
struct OwnDir {
  std::string path;
  OwnDir() = default;
  OwnDir(const OwnDir&) = delete;
  OwnDir& operator=(const OwnDir&) = delete;
  ~OwnDir() { clear(); }
  void clear() {
    if (!path.empty()) remove_tree(std::exchange(path, {}));
  }
};

/// Clears the way for a new entry where one is there but provably broken: it is moved to an
/// unpack directory name of its own (one rename, so a sweep removing it meanwhile is not raced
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

/// Whether an error is the file system's refusal of more bytes: the disk is full or the user's
/// quota is used up.
int space_errno(py::handle error) {
  if (!error || !py::isinstance(error, PyExc_OSError)) return 0;
  py::object e = error.attr("errno");
  if (e.is_none()) return 0;
  const int err = e.cast<int>();
  return err == ENOSPC || err == EDQUOT ? err : 0;
}

py::object shell_quoted(const std::string& path) { return import_module("shlex").attr("quote")(fs_str(path)); }

/// Refuses an entry that cannot be looked at, naming the setting, the entry, its owner (as its
/// own lstat gave it) and the fix: the cache neither uses nor removes what it cannot read, since
/// another process may be using it.
[[noreturn]] void refuse_unreadable(const std::string& dest, const Judged& entry) {
  py::object detail =
      pytext::bind::py_os_error(OSError(entry.err, entry.at.empty() ? join_path(dest, "manifest.json") : entry.at));
  const uid_t me = ::geteuid();
  py::str where = fs_str(dest);
  py::object rm = py::str("rm -rf {}").format(shell_quoted(dest));
  py::str message;
  if (!entry.owner_known) {
    message = py::str("{}: the avatar cache's entry {} cannot be looked at, so who owns it cannot be told: {}; remove "
                      "it as its owner or as the superuser ({}) and the avatar is unpacked again")
                  .format(root_setting().name, where, detail, rm);
  } else if (entry.owner == me) {
    message = py::str("{}: the avatar cache's entry {} is this user's (uid {}) but cannot be read: {}; make it "
                      "readable again (chmod -R u+rwX {}) or remove it ({}) and the avatar is unpacked again")
                  .format(root_setting().name, where, me, detail, shell_quoted(dest), rm);
  } else {
    message = py::str("{}: the avatar cache's entry {} belongs to the superuser (uid {}) and cannot be read by this "
                      "user (uid {}): {}; remove it as the superuser ({}) and the avatar is unpacked again")
                  .format(root_setting().name, where, entry.owner, me, detail, rm);
  }
  raise_refused("Failed", message, detail);
}

/// Refuses a cache root or avatars directory that is not this user's alone, naming the setting
/// and what is wrong, before anything in it is read, moved or deleted. Where the cache is this
/// user's but was open to others, a chmod alone would leave in use whatever they put there
/// meanwhile: the fix named also removes the avatars directory, which is unpacked again.
[[noreturn]] void refuse_cache_dir(const CacheDirFault& fault, const std::string& root) {
  py::str where = fs_str(fault.path);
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
                      ? py::str("rm -rf {}").format(shell_quoted(avatars))
                      : py::str("chmod 700 {} && rm -rf {}").format(shell_quoted(fault.path), shell_quoted(avatars));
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
          .format(root_setting().name, where, entry.owner, py::str("rm -rf {}").format(shell_quoted(dest)));
  raise_refused("Failed", message,
                py::str("{}: owner uid {}, mode {:04o}; this process runs as uid {}")
                    .format(where, entry.owner, entry.mode, ::geteuid()));
}

/// Refuses an entry that is neither usable nor provably broken: one that cannot be looked at, or
/// one another user left there while the cache was open to others.
void refuse_unless_judged(const std::string& dest, const Judged& entry) {
  if (entry.state == State::kUnknown) refuse_unreadable(dest, entry);
  if (entry.state == State::kForeign) refuse_foreign_entry(dest, entry);
}

/// A number of bytes as a person reads it, in the decimal units of the cache's cap.
std::string bytes_text(std::uint64_t n) {
  char out[32];
  if (n >= 1000000000) {
    std::snprintf(out, sizeof out, "%.2f GB", static_cast<double>(n) / 1e9);
  } else if (n >= 1000000) {
    std::snprintf(out, sizeof out, "%.1f MB", static_cast<double>(n) / 1e6);
  } else if (n >= 1000) {
    std::snprintf(out, sizeof out, "%.1f kB", static_cast<double>(n) / 1e3);
  } else {
    std::snprintf(out, sizeof out, "%llu bytes", static_cast<unsigned long long>(n));
  }
  return out;
}

/// The bytes this user may still write on the file system of `path`; nullopt when it cannot
/// be told.
std::optional<std::uint64_t> free_bytes(const std::string& path) {
  struct statvfs v {};
  if (has_nul(path) || ::statvfs(path.c_str(), &v) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

/// Refuses an avatar that the cache has no room for, naming the setting the root came from, the
/// root, the room it needs (the avatar's size: an entry holds its members), what is free, and
/// what to do.
[[noreturn]] void refuse_no_space(py::handle error, int err, const std::string& root, const std::string& avatars,
                                  std::uint64_t needed) {
  const RootSetting setting = root_setting();
  const bool own_setting = std::string(py::str(setting.name)) == "QUORVANE_CACHE_DIR";
  std::string why;
  if (err == EDQUOT) {
    why = "this user's disk quota there is used up";
  } else if (std::optional<std::uint64_t> free = free_bytes(avatars)) {
    why = bytes_text(*free) + " is free there";
  } else {
    why = "its disk is full";
  }
  py::str message =
      py::str("{}: no room in the avatar cache {} for this avatar: unpacking it needs about {}, and {}; free some "
              "space there, lower QUORVANE_AVATAR_CACHE_GB (entries unused for an hour are then removed down to it), "
              "or {} a directory on a bigger disk")
          .format(setting.name, fs_str(root), bytes_text(needed), why,
                  own_setting ? "point QUORVANE_CACHE_DIR at" : "set QUORVANE_CACHE_DIR to");
  raise_refused("Failed", message, error);
}

/// `error`, raised by the unpacker while it read `from` (the pipe that handed it the avatar),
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

/// Why a try of materialising gave no entry: the file changed while it was read (read it again
/// after a moment), room was made in the cache for an avatar it had none for, or another thread
/// of this process has just read the same file (either way, try again at once).
enum class Again { kChanged, kRoomMade, kAtOnce };

/// The read of the avatar file under way, and the file's status as it began.
struct Pass {
  std::optional<ReadPass> read;
  struct stat before {};
};

/// One try at materialising the avatar file `source` (first looked at as `looked`, when that look
/// is still to be used): its entry, or none when the file changed while it was read (`change`
/// says how) and this is not the `last` try (the file is then opened afresh), or when room was
/// made (`again` says which). A try that meets a full cache makes room (a sweep) only when
/// `may_make_room`.
py::object materialise_once(py::object source, bool last, const struct stat* looked, std::string& change,
                            bool may_make_room, Again& again) {
  const std::string src_b = fs_bytes(source);
  py::object os = global("os");
  py::object path = os.attr("path");
  const uid_t me = ::geteuid();
  Source file(src_b);
  const struct stat& st = file.status(looked);
  again = Again::kChanged;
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

  // The entry this try settles on, and what a hit does with it.
  py::object dest;
  std::string dest_b;
  const auto entry_at = [&](const std::string& key) {
    dest = path.attr("join")(avatars, py::str(key));
    dest_b = fs_bytes(dest);
  };
  const auto hit = [&]() -> py::object {
    global("_hold")(dest);
    if (!truthy(global("_SWEPT"))) {
      set_global("_SWEPT", py::bool_(true));
      sweep_after(avatars, dest);
    }
    return dest;
  };
  const auto key_of = [](const std::string& digits) { return std::string(kKeyPrefix) + digits; };

  // The key: a memo's, when the file had settled before it was written (then the file itself is
  // not even opened), or another `_content_key`'s, taken as it is; else it is the digest of the
  // one whole read below.
  const bool own_key = global("_content_key").is(original_content_key());
  const std::int64_t margin = racy_margin_ns();
  const std::string idx = join_path(avatars_b, kMemoDir);
  std::string identity;
  py::object key_error;
  try {
    if (own_key) {
      identity = identity_text(with_core_errors([&] { return abs_path(src_b); }), st);
      if (std::optional<Memo> memo = read_memo(idx, identity, me); memo && settled_at(st, memo->written, margin)) {
        entry_at(key_of(memo->digits));
      }
    } else {
      const int fd = file.open(change);
      change.clear();
      entry_at(py::str(global("_content_key")(source, os.attr("fstat")(fd), avatars)));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    key_error = e.value();
  }
  if (key_error) raise_refused("Failed", py::str(kPrepareFailed), key_error);
  if (dest) {
    Judged entry = judge_entry(dest_b, me);
    refuse_unless_judged(dest_b, entry);
    if (entry.state == State::kComplete) return hit();
  }

  // The file is read. Threads of this process that read the same file take turns: the one that
  // waited finds the work done, and starts over to use it.
  UnpackTurn turn(own_key ? identity : dest_b);
  if (turn.waited()) {
    again = Again::kAtOnce;
    return {};
  }
  const int fd = file.open(change);
  if (!change.empty()) return changed();
  // Begun before the read, so its change time is the moment the read began, by the cache's clock.
  std::optional<MemoDraft> draft;
  if (own_key) draft.emplace(idx, identity, static_cast<long>(::getpid()), me);
  const std::optional<struct timespec> begun = draft ? draft->begun() : std::nullopt;
  const auto judged_read = [&](std::string digits, const struct stat& before) {
    WholeRead out;
    out.digits = std::move(digits);
    out.before = before;
    struct stat after {};
    out.unchanged = ::fstat(fd, &after) == 0 && same_identity(after, before) && same_identity(before, st);
    out.settled = begun.has_value() && settled_at(before, *begun, margin);
    return out;
  };
  const auto remember = [&](const WholeRead& read, const std::string& head_hex) {
    if (!own_key || !read.proves()) return;
    draft->store(read.digits);
    // What the cache holds for a file of this head: a later first read of another name or
    // identity of the same content then hashes it without unpacking it.
    if (!head_hex.empty()) {
      MemoDraft(idx, head_identity_text(static_cast<std::uint64_t>(st.st_size), head_hex),
                static_cast<long>(::getpid()), me)
          .store(read.digits);
    }
  };
  const auto on_signal = [] {
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };

  // Declared before the read, which ends before they are removed: a FIFO it may feed lies in one.
  OwnDir tmp;
  OwnDir feed_dir;
  Pass pass;
  std::string head_hex;
  try {
    with_core_errors([&] {
      if (::fstat(fd, &pass.before) != 0) throw OSError(errno);
    });
    read_unlocked([&](const std::function<void()>& sig) { pass.read.emplace(fd, sig); });
    head_hex = pass.read->head_hex();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    key_error = e.value();
  }
  if (key_error) raise_refused("Failed", py::str(kPrepareFailed), key_error);

  // A file whose head names, by its hint, an entry the cache holds is most likely a content it
  // holds (a copy, or a file touched since): it is hashed alone, and unpacked only if not.
  if (own_key && !dest) {
    const std::string head = head_identity_text(static_cast<std::uint64_t>(st.st_size), head_hex);
    if (std::optional<Memo> hint = read_memo(idx, head, me);
        hint && look_at_entry(join_path(avatars_b, key_of(hint->digits)), key_of(hint->digits), me).kind ==
                    EntryLook::Kind::kManifest) {
      WholeRead read;
      try {
        const std::string digits = read_unlocked([&](const std::function<void()>& sig) { return pass.read->finish(sig); });
        read = judged_read(digits, pass.before);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        key_error = e.value();
      }
      if (key_error) raise_refused("Failed", py::str(kPrepareFailed), key_error);
      pass.read.reset();
      if (!read.unchanged) {
        file.unchanged(change);
        return changed();
      }
      remember(read, {});
      entry_at(key_of(read.digits));
      Judged entry = judge_entry(dest_b, me);
      refuse_unless_judged(dest_b, entry);
      if (entry.state == State::kComplete) return hit();
      // Not held after all: read again, unpacking as it hashes.
      try {
        with_core_errors([&] {
          if (::fstat(fd, &pass.before) != 0) throw OSError(errno);
        });
        read_unlocked([&](const std::function<void()>& sig) { pass.read.emplace(fd, sig); });
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        key_error = e.value();
      }
      if (key_error) raise_refused("Failed", py::str(kPrepareFailed), key_error);
    }
  }

  // The pass goes on, handing every byte it hashes to the unpacker through a pipe: the entry is
  // all that is written, and it holds exactly the content its key names.
  py::object unfold_imx = import_from("quorvane._offline", "unfold_imx");
  // Named after the entry when its key is known, else after the file's memo.
  const std::string stem = dest ? dest_b : join_path(avatars_b, key_of(memo_name(identity)));
  enum class Outcome { kDone, kOsError, kOtherError };
  Outcome outcome = Outcome::kDone;
  py::object caught;
  std::string fifo;
  try {
    with_core_errors([&] {
      tmp.path = make_unpack_dir(stem);
      fifo = pass.read->feed([&] {
        feed_dir.path = make_unpack_dir(stem);
        return join_path(feed_dir.path, "avatar");
      });
    });
    unfold_imx(fs_str(fifo), fs_str(tmp.path));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and the like: the directories go
    caught = e.value();
    outcome = e.matches(PyExc_OSError) ? Outcome::kOsError : Outcome::kOtherError;
    if (!fifo.empty()) name_the_source(caught, fifo, source);
  }
  // What the unpacker did not read is hashed all the same: the key is the whole file's.
  pass.read->reader_done();
  WholeRead read;
  py::object read_error;
  try {
    const std::string digits = with_core_errors([&] {
      py::gil_scoped_release unlocked;
      return pass.read->wait(on_signal);
    });
    read = judged_read(digits, pass.before);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    read_error = e.value();
  }
  pass.read.reset();
  feed_dir.clear();
  // A file that could not be read is what is wrong, whatever the unpacker made of what it got.
  if (read_error) raise_refused("Failed", py::str(kPrepareFailed), read_error);
  if (!read.unchanged) {
    file.unchanged(change);
    return changed();
  }
  remember(read, head_hex);
  if (own_key) entry_at(key_of(read.digits));
  // The content may be there already (published by another process meanwhile, or before this
  // file's hint was known): what was unpacked then goes, the race lost (no sweep), as it goes
  // when a refusal of that entry is due.
  {
    Judged entry = judge_entry(dest_b, me);
    if (entry.state == State::kComplete || entry.state == State::kForeign || entry.state == State::kUnknown) {
      tmp.clear();
      refuse_unless_judged(dest_b, entry);
      global("_hold")(dest);
      return dest;
    }
  }

  bool source_changed = false;
  if (outcome == Outcome::kDone) {
    struct stat man {};
    // Only a complete bundle may become an entry: one published without its manifest would
    // never count as present.
    if (::lstat(join_path(tmp.path, "manifest.json").c_str(), &man) != 0 || !S_ISREG(man.st_mode)) {
      caught = py::reinterpret_borrow<py::object>(PyExc_ValueError)("the unpacked avatar has no manifest.json");
      outcome = Outcome::kOtherError;
    }
  }
  if (outcome == Outcome::kDone) {
    try {
      // The record that names its key is part of what is published.
      with_core_errors([&] { seal_entry(tmp.path, posixfs::base_name(dest_b)); });
      if (file.changed_since(read, change)) {
        // Rewritten, or replaced by renaming over it, while it was unpacked: what was unpacked
        // is what the key names, but no longer what the file holds, which is read again.
        source_changed = true;
      } else {
        // A rename that meets an entry being removed by a sweep fails; the second try finds it
        // gone, or sets its remains aside first.
        for (int attempt = 0;; ++attempt) {
          set_aside_broken(dest_b, me);
          try {
            with_core_errors([&] { rename_path(tmp.path, dest_b); });
            tmp.path.clear();  // published: it is the entry now
            break;
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) || attempt == 1 || !met_a_directory(e.value()) ||
                judge_entry(dest_b, me).state == State::kComplete) {
              throw;
            }
          }
        }
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      caught = e.value();
      outcome = e.matches(PyExc_OSError) ? Outcome::kOsError : Outcome::kOtherError;
    }
  }
  tmp.clear();
  if (source_changed) return changed();
  if (outcome != Outcome::kDone) {
    // Another process published the same content first, or had done so all along: its entry is
    // as good as ours.
    if (outcome == Outcome::kOsError) {
      Judged entry = judge_entry(dest_b, me);
      if (entry.state == State::kComplete) {
        global("_hold")(dest);
        return dest;
      }
    }
    if (const int err = space_errno(caught)) {
      // Room is made as the cap allows (a lowered cap included), and the avatar tried again
      // once; a cache that had none to give is refused, naming where and what to do.
      if (may_make_room) {
        const std::optional<std::uint64_t> was = free_bytes(avatars_b);
        set_global("_SWEPT", py::bool_(true));
        sweep_after(avatars, dest);
        const std::optional<std::uint64_t> now = free_bytes(avatars_b);
        if (was && now && *now > *was) {
          again = Again::kRoomMade;
          return {};
        }
      }
      refuse_no_space(caught, err, root_b, avatars_b, static_cast<std::uint64_t>(st.st_size));
    }
    // Whatever the unpacker said of a file caught half-written is said of no avatar: it is read
    // again as it is now. One too recent to tell from a broken one (a writer that has only just
    // truncated it, say) is read again too, and refused only when it stays as it was.
    if (file.changed_since(read, change)) return changed();
    if (!read.settled && !last) return {};
    if (outcome == Outcome::kOsError) raise_refused("Failed", py::str(kPrepareFailed), caught);
    raise_refused("InvalidAvatar", py::str(kNotUsable), caught);
  }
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
  bool may_make_room = true;
  bool first = true;
  for (int round = 1;;) {
    change.clear();
    Again again = Again::kChanged;
    py::object dest =
        materialise_once(source, round == kRounds, first && seen ? &looked : nullptr, change, may_make_room, again);
    first = false;
    if (dest) return dest;
    if (again == Again::kRoomMade) may_make_room = false;
    if (again != Again::kChanged) continue;
    // A writer caught at work is given a moment to finish (25 ms, then 100 ms): a copy of a few
    // megabytes takes about that long. (Through the module's `time`, as its clock is read.)
    global("time").attr("sleep")(0.025 * (1 << (2 * (round - 1))));
    ++round;
  }
}

}  // namespace

std::optional<std::string> entry_manifest(const std::string& dest) {
  if (const KnownEntry* known = still_known(dest)) return known->manifest;
  return std::nullopt;
}

void register_cache_materialise(py::module_& m) {
  m.def("_materialise", &materialise, py::arg("source"),
        "The unpacked bundle directory of an avatar: a directory given as source comes back "
        "unchanged; an avatar file is unpacked into the content-addressed cache the first time "
        "its content is seen, in the one pass that hashes it, and held with a shared lock for the "
        "life of the process.");
  m.def("_hold", &hold, py::arg("dest"),
        "Stamps the cache entry dest as used now and, once per entry, takes a shared lock on its "
        "manifest.json that lasts until the process ends (recorded in _HELD).");
}

}  // namespace quorvane::open::bind
