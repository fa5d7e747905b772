// Turning an avatar bundle into what the model chain loads, and refusing bundles that break the
// contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tensorhost/chain/tensor.h"
#include "tensorhost/host/errors.h"

namespace quorvane::m2 {

struct LoadedBundle {
  std::vector<std::string> tflite_paths;  // load order: the first file wins per signature
  std::vector<std::string> members;       // what each path is, for a refusal: the member's name
  std::string model_name;                 // shown in the start-up log
  FloatTensor canon;                      // 74880 float32 values, owned
};

/// Loads a bundle (directory, .imx or zip). Every breach of the contract logs one "FATAL: " line
/// and throws ExitRequest(3), which leaves through Python so the exit hook still removes staged
/// copies: a bundle that is not there or cannot be read (the system's reason given), a member
/// that cannot be read, two members of one base name, a manifest the manifest reading refuses
/// (whatever the model shape), a declaration of the base that cannot be read or is no sha256
/// digest, and the refusals of the contract itself. Other errors (a failing staging write, the
/// dependency store's search) propagate.
LoadedBundle load_bundle(const std::string& bundle, const std::optional<std::string>& engine);

/// A file's identity on this system: its device and inode.
struct FileIdentity {
  uint64_t dev;
  uint64_t ino;
};

/// The avatar the parent handed this host, where it names the bundle by its name (a system
/// without /dev/fd): MIRRANT2_BUNDLE_FD is the number of a descriptor this process inherited, open
/// on the very file or directory the parent opened and checked. Its identity, or nullopt when the
/// variable is unset or empty. Throws ValueError naming the variable and its value when it is not
/// the number of an open descriptor.
std::optional<FileIdentity> handed_bundle();

/// Refuses the bundle (one "FATAL: " line, ExitRequest(3)) when what its name leads to now is not
/// the avatar handed over (handed_bundle), naming both identities: another file or directory was
/// put at that name while the host loaded it. Called once the chain is loaded, before the host
/// serves (load_bundle checks the bundle it opens first): a name swapped at any moment of the load
/// is caught by one of the two. Nothing happens without a handed avatar.
void recheck_handed_bundle(const std::string& bundle);

/// Refuses the bundle for a member too large to read (see MemberTooLarge) as load_bundle refuses
/// a contract breach: one "FATAL: " line, then ExitRequest(3).
[[noreturn]] void refuse_oversized(const MemberTooLarge& e);

/// Called inside a catch handler around a read of `member` of `bundle` (empty: the bundle
/// itself): a bundle that holds a member but cannot give it (a member file that cannot be read, a
/// damaged zip entry, one too large) breaks its contract as a missing member does, and is refused
/// so. Rethrows anything else, a staged copy that cannot be written and a process or system out
/// of file descriptors among it: that is the machine's fault, not the bundle's.
[[noreturn]] void refuse_read_error(const std::string& bundle, const std::string& member);

/// Refuses the bundle for the model file `path` of `lb` that the runtime would not load (`why`,
/// its error), naming the bundle and the member, as a contract breach.
[[noreturn]] void refuse_model(const std::string& bundle, const LoadedBundle& lb, const std::string& path,
                               const std::string& why);

/// Refuses the bundle whose model members, taken together, lack the chain's signatures `missing`
/// (they offer `have`), as a contract breach.
[[noreturn]] void refuse_signatures(const std::string& bundle, const LoadedBundle& lb,
                                    const std::vector<std::string>& missing, const std::vector<std::string>& have);

}  // namespace quorvane::m2
