#include "open/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "open/cache_dirs.h"
#include "open/content_key.h"
#include "open/errors.h"
#include "open/fs.h"
#include "pytext/text.h"

namespace quorvane::open {

void order_candidates(std::vector<Candidate>& c) {
  std::vector<std::u32string> text(c.size());
  for (size_t i = 0; i < c.size(); ++i) text[i] = pytext::decode_fs_name(c[i].path);
  std::vector<size_t> order(c.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (c[a].idle_s != c[b].idle_s) return c[a].idle_s > c[b].idle_s;
    if (c[a].size_bytes != c[b].size_bytes) return c[a].size_bytes > c[b].size_bytes;
    return text[a] > text[b];
  });
  std::vector<Candidate> sorted;
  sorted.reserve(c.size());
  for (size_t i : order) sorted.push_back(std::move(c[i]));
  c = std::move(sorted);
}

namespace {

/// Removes the directory `name` of `dir` only while it is the very one the listing found
/// (`listed`), owned as it was then: an owner changed meanwhile (a chown while the sweep ran)
/// makes it another's, which the sweep leaves in place.
void remove_if_as_listed(int dir, const std::string& name, dev_t dev, ino_t ino, uid_t owner, uid_t me) {
  posixfs::remove_tree_at_if(dir, name, [&](const struct stat& now) {
    return now.st_dev == dev && now.st_ino == ino && now.st_uid == owner && !foreign_owner(now, me);
  });
}

/// Removes the memo drafts of writers that are gone: a draft is made before its file is read, so
/// a process killed while it hashed leaves one behind. Only in a memo directory of this user's
/// own and closed to others, and only drafts idle beyond the idle floor.
void sweep_memo_drafts(int avatars_fd, uid_t me, double now, SweepHooks& hooks) {
  const int raw = ::openat(avatars_fd, std::string(kMemoDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return;  // none yet, or not a directory: nothing of the cache's to clear
  const UniqueFd idx(raw);
  struct stat ist {};
  if (::fstat(idx.get(), &ist) != 0 || !private_dir(ist, me)) return;
  std::vector<posixfs::DirName> names;
  if (posixfs::list_names_at(idx.get(), names) != 0) return;
  for (const posixfs::DirName& item : names) {
    std::optional<std::string> pid = memo_draft_writer(item.name);
    if (!pid) continue;
    struct stat st {};
    if (::fstatat(idx.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - mtime_seconds(st) > hooks.min_idle_s() && !hooks.pid_alive(*pid)) {
      ::unlinkat(idx.get(), item.name.c_str(), 0);
    }
  }
}

}  // namespace

void sweep(const std::string& avatars, const std::string& keep, SweepHooks& hooks) {
  const double now = hooks.now_s();
  hooks.read_cap();
  const UniqueFd dir = open_dir(avatars);
  struct stat dst {};
  if (::fstat(dir.get(), &dst) != 0) throw OSError(errno, avatars);
  // What others can write in is not the cache this user's processes keep: nothing there is theirs
  // to remove.
  const uid_t me = ::geteuid();
  if (!private_dir(dst, me)) return;
  sweep_memo_drafts(dir.get(), me, now, hooks);
  std::vector<posixfs::DirName> names;
  if (int err = posixfs::list_names_at(dir.get(), names)) throw OSError(err, avatars);
  std::vector<Candidate> entries;
  std::int64_t total = 0;
  for (const posixfs::DirName& item : names) {
    // Dot names (the memo directory) and anything the listing already calls no directory are
    // passed over without a status call, and so is every name that is not the cache's own.
    if (item.name.front() == '.' || (item.type != DT_DIR && item.type != DT_UNKNOWN)) continue;
    std::optional<std::string> pid = hooks.tmp_writer(item.name);
    if (!pid && !is_key_name(item.name)) continue;
    const std::string path = join_path(avatars, item.name);
    struct stat st {};
    if (::fstatat(dir.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw OSError(errno, path);
    if (!S_ISDIR(st.st_mode)) continue;
    // What the cache refuses to use is not its to remove: another user's entry may be in use by
    // them, and their unpack directory is theirs to finish.
    if (foreign_owner(st, me)) {
      hooks.foreign(path, st.st_uid);
      continue;
    }
    const double idle = now - mtime_seconds(st);
    if (pid) {
      // An unpack directory is never an entry; it goes once its writer is gone or it is
      // abandoned, and never while it changed within the idle floor.
      if (idle > hooks.min_idle_s() && (idle > kTmpAbandonedS || !hooks.pid_alive(*pid))) {
        remove_if_as_listed(dir.get(), item.name, st.st_dev, st.st_ino, st.st_uid, me);
      }
      continue;
    }
    const std::int64_t size = hooks.du(path);
    if (__builtin_add_overflow(total, size, &total)) throw OverflowError("cache size out of range");
    if (path != keep) entries.push_back({idle, size, path, item.name, st.st_dev, st.st_ino, st.st_uid});
  }
  order_candidates(entries);
  for (const Candidate& c : entries) {
    if (hooks.within_cap(total)) break;
    if (c.idle_s < hooks.min_idle_s()) continue;
    if (hooks.in_use(c.path, c.idle_s)) continue;
    remove_if_as_listed(dir.get(), c.name, c.dev, c.ino, c.owner, me);
    // Only what is really gone stops counting: a partial removal leaves the total as it was.
    struct stat left {};
    if (::fstatat(dir.get(), c.name.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) total -= c.size_bytes;
  }
}

}  // namespace quorvane::open
