#include "tensorhost/bundle/unfold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <vector>

#include "posixfs/fdops.h"
#include "tensorhost/bundle/bundle.h"
#include "tensorhost/bundle/manifest.h"
#include "tensorhost/fsops.h"
#include "tensorhost/pystr.h"

namespace quorvane::m2 {

namespace {

/// Bytes asked of the input per read once the table is known.
constexpr size_t kChunkBytes = size_t{1} << 20;
/// Bytes asked per read while the table is parsed: it is a few hundred bytes as a rule.
constexpr size_t kHeadReadBytes = size_t{1} << 16;

/// read(2) of `in`, retried when a signal interrupts it (after `on_interrupt`). The count, or -1
/// with errno set.
ssize_t read_some(int in, char* dst, size_t n, const std::function<void()>& on_interrupt) {
  for (;;) {
    const ssize_t r = ::read(in, dst, n);
    if (r >= 0 || errno != EINTR) return r;
    if (on_interrupt) on_interrupt();
  }
}

/// Reads the input in order and keeps every byte it read, so that what the table's reading took
/// (and what it read ahead) can be handed to the members that lie there.
class HeadReader {
 public:
  HeadReader(int in, const std::function<void()>& on_interrupt) : in_(in), on_interrupt_(on_interrupt) {}

  bool read(void* dst, size_t n, size_t& got) {
    auto* out = static_cast<char*>(dst);
    got = 0;
    while (got < n) {
      if (pos_ == bytes_.size()) {
        if (eof_) return true;
        const size_t had = bytes_.size();
        bytes_.resize(had + kHeadReadBytes);
        const ssize_t r = read_some(in_, bytes_.data() + had, kHeadReadBytes, on_interrupt_);
        bytes_.resize(had + static_cast<size_t>(std::max<ssize_t>(r, 0)));
        if (r < 0) {
          err_ = errno;
          return false;
        }
        if (r == 0) eof_ = true;
        continue;
      }
      const size_t take = std::min(n - got, bytes_.size() - pos_);
      std::memcpy(out + got, bytes_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return true;
  }

  /// Every byte read so far, from the first.
  const std::string& bytes() const { return bytes_; }
  bool at_end() const { return eof_; }
  int error() const { return err_; }

 private:
  int in_;
  const std::function<void()>& on_interrupt_;
  std::string bytes_;
  size_t pos_ = 0;
  bool eof_ = false;
  int err_ = 0;
};

bool plain_name(std::string_view base) {
  return base != "" && base != "." && base != ".." && base.find('\\') == std::string_view::npos &&
         base.find('\0') == std::string_view::npos && base.find('/') == std::string_view::npos;
}

/// One member on its way to the sink.
struct Member {
  std::size_t index;
  const TocEntry* entry;
  std::string base;
  bool manifest;
  bool whole = false;
  uint64_t end() const { return entry->off + entry->size; }
};

[[noreturn]] void refuse_past_end(const TocEntry& e, uint64_t total) {
  throw RuntimeError("member " + repr_str(e.name) + " runs past the end of the container (" + std::to_string(e.off) +
                     " + " + std::to_string(e.size) + " > " + std::to_string(total) + " bytes)");
}

class Unfolder {
 public:
  Unfolder(std::vector<Member>& members, UnfoldSink& sink, const std::string& shown)
      : members_(members), sink_(sink), shown_(shown), order_(members.size()) {
    std::iota(order_.begin(), order_.end(), size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return members_[a].entry->off < members_[b].entry->off; });
  }

  bool done() const { return next_ == order_.size() && active_.empty(); }

  /// Hands the bytes [at, at + n) of the input to every member that holds some of them.
  void take(uint64_t at, const char* data, size_t n) {
    const uint64_t stop = at + n;
    while (next_ < order_.size()) {
      Member& m = members_[order_[next_]];
      if (m.entry->off > stop || (m.entry->off == stop && m.entry->size != 0)) break;
      if (!m.manifest) sink_.begin(m.index, m.base);
      active_.push_back(order_[next_++]);
    }
    for (size_t i : active_) {
      Member& m = members_[i];
      const uint64_t lo = std::max(at, m.entry->off);
      const uint64_t hi = std::min(stop, m.end());
      if (lo >= hi) continue;
      if (m.manifest) {
        manifest_.append(data + (lo - at), static_cast<size_t>(hi - lo));
      } else {
        sink_.write(m.index, data + (lo - at), static_cast<size_t>(hi - lo));
      }
    }
    std::erase_if(active_, [&](size_t i) {
      Member& m = members_[i];
      if (m.end() > stop) return false;
      m.whole = true;
      // Judged as soon as it is whole, so that an avatar with a broken manifest is refused
      // before the members after it are handed on.
      if (m.manifest) {
        manifest_object(shown_, manifest_);
      } else {
        sink_.end(m.index);
      }
      return true;
    });
  }

  /// The manifest's bytes, gathered as they went by.
  const std::string& manifest() const { return manifest_; }

 private:
  std::vector<Member>& members_;
  UnfoldSink& sink_;
  const std::string& shown_;
  std::vector<size_t> order_;  // members by offset
  size_t next_ = 0;            // the first in `order_` not begun
  std::vector<size_t> active_;
  std::string manifest_;
};

/// Writes each member to a file of its base name in a directory.
class DirSink final : public UnfoldSink {
 public:
  explicit DirSink(const std::string& dest_dir) : dest_dir_(dest_dir), dir_(open_dir(dest_dir)) {}

  void begin(std::size_t index, const std::string& base) override {
    Out& o = out_[index];
    o.path = join_path(dest_dir_, base);
    int raw;
    do {
      raw = ::openat(dir_.get(), base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) throw OSError(errno, o.path);
    o.fd = UniqueFd(raw);
  }

  void write(std::size_t index, const char* data, std::size_t n) override {
    Out& o = out_[index];
    if (int err = posixfs::write_all(o.fd.get(), std::string_view(data, n))) throw OSError(err, o.path);
  }

  void end(std::size_t index) override {
    Out& o = out_[index];
    // A full disk or a quota may only be reported when the file is closed.
    const int err = o.fd.close();
    const std::string path = std::move(o.path);
    out_.erase(index);
    if (err != 0) throw OSError(err, path);
  }

 private:
  struct Out {
    std::string path;
    UniqueFd fd;
  };
  std::string dest_dir_;
  UniqueFd dir_;
  std::unordered_map<std::size_t, Out> out_;  // by member index, while being written
};

}  // namespace

void unfold_imx_stream(int in, const std::string& shown, UnfoldSink& sink, const std::function<void()>& on_interrupt) {
  struct stat ist {};
  if (::fstat(in, &ist) != 0) throw OSError(errno, shown);
  HeadReader head(in, on_interrupt);
  const ByteReader read = [&](void* dst, size_t n, size_t& got) { return head.read(dst, n, got); };
  const std::optional<std::vector<TocEntry>> toc =
      S_ISREG(ist.st_mode) || S_ISFIFO(ist.st_mode) ? imx_toc_from(read) : std::nullopt;
  if (head.error() != 0) throw OSError(head.error(), shown);
  if (!toc) throw RuntimeError("not an .imx container: " + shown);

  std::vector<Member> members;
  members.reserve(toc->size());
  const Member* manifest = nullptr;
  for (const TocEntry& e : *toc) {
    std::string base = base_name(e.name);
    if (!plain_name(base)) throw RuntimeError("member name " + repr_str(e.name) + " is not a plain file name");
    if (S_ISREG(ist.st_mode) && (e.off > static_cast<uint64_t>(ist.st_size) ||
                                 e.size > static_cast<uint64_t>(ist.st_size) - e.off)) {
      refuse_past_end(e, static_cast<uint64_t>(ist.st_size));
    }
    const bool is_manifest = base == MANIFEST_MEMBER;
    members.push_back({members.size(), &e, std::move(base), is_manifest});
  }
  check_base_names_once(shown, *toc);
  for (const Member& m : members) {
    if (m.manifest) manifest = &m;
  }
  if (manifest == nullptr) throw RuntimeError("the container holds no manifest.json: " + shown);
  if (manifest->entry->size > MANIFEST_CAP_BYTES) throw BadManifest(larger_than_cap(shown));
  for (const Member& m : members) {
    if (m.entry->size > MEMBER_CEILING) {
      throw MemberTooLarge("member " + repr_str(m.entry->name) + " of " + repr_str(shown) + " holds " +
                           std::to_string(m.entry->size) + " bytes, more than the " + std::to_string(MEMBER_CEILING) +
                           " bytes a member may hold here");
    }
  }

  Unfolder unfolder(members, sink, shown);
  uint64_t at = head.bytes().size();
  unfolder.take(0, head.bytes().data(), head.bytes().size());
  bool ended = head.at_end();
  std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
  while (!unfolder.done()) {
    if (ended) {
      for (const Member& m : members) {
        if (!m.whole) refuse_past_end(*m.entry, at);
      }
    }
    const ssize_t r = read_some(in, chunk.get(), kChunkBytes, on_interrupt);
    if (r < 0) throw OSError(errno, shown);
    if (r == 0) {
      ended = true;
      continue;
    }
    unfolder.take(at, chunk.get(), static_cast<size_t>(r));
    at += static_cast<uint64_t>(r);
  }

  // Last, so that its presence means every other member is whole.
  sink.begin(manifest->index, manifest->base);
  sink.write(manifest->index, unfolder.manifest().data(), unfolder.manifest().size());
  sink.end(manifest->index);
}

void unfold_imx_to_dir(int in, const std::string& shown, const std::string& dest_dir,
                       const std::function<void()>& on_interrupt) {
  // The directory is opened first: one that is not there is refused before anything is read.
  DirSink sink(dest_dir);
  unfold_imx_stream(in, shown, sink, on_interrupt);
}

}  // namespace quorvane::m2
