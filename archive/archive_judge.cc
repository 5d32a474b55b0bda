#include "archive/archive_judge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>
#include <utility>

#include "archive/fetch_rules.h"

namespace ombrel {
namespace archive {

namespace {

// No symlink already in the directory is read past this (the kernel's PATH_MAX).
const size_t maxLinkBytes = 4096;

// Whether tar's strip of `strip` components leaves an absolute name: an empty component ("//")
// right after the stripped ones.
bool absoluteOnceStripped(const std::string& stored, unsigned strip) {
  std::string rest;
  return strip > 0 && strippedMemberName(stored, strip, &rest) && !rest.empty() && rest[0] == '/';
}

Refusal about(RefusalCause cause, const Entry& e) {
  Refusal r;
  r.cause = cause;
  r.member = e.name;
  r.memberType = e.type;
  return r;
}

[[noreturn]] void refuse(const Refusal& r) { throw ArchiveError("", r); }

[[noreturn]] void refuse(RefusalCause cause, const Entry& e) { refuse(about(cause, e)); }

// A path that passes more symlinks than this is none the kernel follows (it gives up after
// 40, counting every link followed, also inside other links' targets).
const unsigned maxLinkChain = 40;
// The path nodes the judgement keeps, whatever the archive declares: about 30 MiB of them.
const size_t maxNodes = size_t(1) << 18;

// Thrown when the tree would hold more than maxNodes names; the judgement names the member.
struct TooManyNames {};
Refusal tooManyNames(const Entry& e) {
  Refusal r = about(RefusalCause::TooManyNames, e);
  r.bound = maxNodes;
  return r;
}

// The tree of names that unpacking makes below the output directory, one node per name, with
// what already lies in the directory where a name is met (looked at once, when its node is
// made). Every symlink, the archive's and the directory's, is resolved at most once and its
// result kept, so the whole judgement is linear in the archive's size.
class Tree {
 public:
  enum class Made : uint8_t { Nothing, ImplicitDir, Dir, File, Symlink };
  enum class Disk : uint8_t { Nothing, Dir, File, Symlink };

  explicit Tree(const std::string& directory) : directory_(directory) {
    nodes_.push_back(Node());
    nodes_[0].made = Made::Dir;
    nodes_[0].disk = directory.empty() ? Disk::Nothing : Disk::Dir;
  }

  static constexpr uint32_t root = 0;
  static constexpr uint32_t none = ~uint32_t(0);

  // Where a symlink's target leads: a node, and below it `extra` names that nothing makes
  // (such a path goes nowhere, but "..": climbs back out of it).
  struct Place {
    uint32_t node = root;
    uint32_t extra = 0;
    uint32_t links = 0;  // symlinks followed on the way, as the kernel counts them
  };

  struct Node {
    uint32_t parent = none;
    Made made = Made::Nothing;
    Disk disk = Disk::Nothing;
    uint8_t resolution = 0;  // 0 not yet, 1 under way, 2 done
    uint32_t target = none;  // into targets_, for a symlink
    Place resolved;
    std::string name;
  };

  Node& at(uint32_t n) { return nodes_[n]; }

  // The child `name` of `parent`, made (and looked up in the directory) when new.
  uint32_t child(uint32_t parent, const std::string& name) {
    std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
    key += name;
    const auto found = children_.find(key);
    if (found != children_.end()) return found->second;
    if (nodes_.size() >= maxNodes) throw TooManyNames();
    const uint32_t n = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node());
    nodes_[n].parent = parent;
    nodes_[n].name = name;
    if (nodes_[parent].disk == Disk::Dir && nodes_[parent].made != Made::File &&
        nodes_[parent].made != Made::Symlink)
      probe(n);
    children_.emplace(std::move(key), n);
    return n;
  }

  // The existing child, or none.
  uint32_t find(uint32_t parent, const std::string& name) const {
    std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
    key += name;
    const auto found = children_.find(key);
    return found == children_.end() ? none : found->second;
  }

  uint32_t addTarget(const std::string& target) {
    targets_.push_back(target);
    return static_cast<uint32_t>(targets_.size() - 1);
  }

  bool isSymlink(const Node& n) const {
    return n.made == Made::Symlink || (n.made == Made::Nothing && n.disk == Disk::Symlink);
  }

  std::string pathOf(uint32_t n) const {
    std::vector<const std::string*> names;
    for (; n != root; n = nodes_[n].parent) names.push_back(&nodes_[n].name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
      path += (path.empty() ? "" : "/") + **it;
    return path;
  }

  // Where the symlink at node `link` leads, following the links on its way; false when it
  // leads out of the directory. `why` says where it leads then (its way, via and bound).
  //
  // `pin`: the link is crossed while members are still being placed (one already in the
  // directory, that a member's path passes). Its way may then pass only through directories
  // that stay what they are, and must end at one: each name on it is held as a directory, so
  // that no later member can make it something else, and the result kept holds for the
  // finished tree too.
  bool resolve(uint32_t link, Refusal* why, unsigned depth = 0, bool pin = false) {
    Node& l = nodes_[link];
    if (l.resolution == 2) return true;
    if (l.resolution == 1) {
      why->way = LinkWay::Loop;
      return false;
    }
    if (depth >= maxLinkChain) {
      why->way = LinkWay::TooMany;
      why->bound = maxLinkChain;
      return false;
    }
    l.resolution = 1;
    const std::string target = targets_[l.target];
    Place p;
    p.node = l.parent;
    if (!target.empty() && target[0] == '/') {
      why->way = LinkWay::Out;
      return false;
    }
    for (const std::string& part : pathComponents(target)) {
      if (part == "..") {
        if (p.extra > 0) {
          --p.extra;
        } else if (p.node == root) {
          why->way = LinkWay::Out;
          return false;
        } else {
          p.node = nodes_[p.node].parent;
        }
        continue;
      }
      if (p.extra > 0) {
        ++p.extra;
        continue;
      }
      const uint32_t c = child(p.node, part);
      const Node& n = nodes_[c];
      if (pin && !isSymlink(n)) {
        if (n.made == Made::File || (n.made == Made::Nothing && n.disk != Disk::Dir)) {
          why->way = n.made == Made::Nothing && n.disk == Disk::Nothing ? LinkWay::Missing
                                                                        : LinkWay::NotDirectory;
          why->via = pathOf(c);
          return false;
        }
        if (n.made == Made::Nothing) nodes_[c].made = Made::ImplicitDir;
        p.node = c;
        continue;
      }
      if (pin && n.made == Made::Symlink) {
        why->way = LinkWay::EarlierSymlink;
        why->via = pathOf(c);
        return false;
      }
      if (isSymlink(n)) {
        if (!resolve(c, why, depth + 1, pin)) return false;
        const uint32_t links = p.links + 1 + nodes_[c].resolved.links;
        p = nodes_[c].resolved;
        p.links = links;
        if (links > maxLinkChain) {
          why->way = LinkWay::TooMany;
          why->bound = maxLinkChain;
          return false;
        }
      } else if (n.made == Made::Nothing && n.disk == Disk::Nothing) {
        p.extra = 1;  // nothing there: taken for a directory that nothing makes
      } else {
        p.node = c;
      }
    }
    nodes_[link].resolved = p;
    nodes_[link].resolution = 2;
    return true;
  }

 private:
  void probe(uint32_t n) {
    const std::string path = directory_ + "/" + pathOf(n);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    Node& node = nodes_[n];
    if (S_ISDIR(st.st_mode)) {
      node.disk = Disk::Dir;
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> buffer(maxLinkBytes + 1);
      const ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
      node.disk = Disk::Symlink;
      // A link that cannot be read, or one longer than any name, is taken to lead out.
      node.target = addTarget(got < 0 || static_cast<size_t>(got) > maxLinkBytes
                                  ? std::string("/")
                                  : std::string(buffer.data(), static_cast<size_t>(got)));
    } else {
      node.disk = Disk::File;
    }
  }

  std::string directory_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, uint32_t> children_;
  std::vector<std::string> targets_;
};

// Where a member's path goes on through `link`, a symlink already in the directory: the
// directory it leads to, which must lie inside.
uint32_t throughLink(Tree& tree, const Entry& e, uint32_t link) {
  Refusal why = about(RefusalCause::PathThroughDiskSymlink, e);
  why.other = tree.pathOf(link);
  if (!tree.resolve(link, &why, 0, true)) refuse(why);
  return tree.at(link).resolved.node;
}

// Places one member in the tree: the names on its way become directories, and its own name
// what it is. Refuses what the tree cannot take without a second reading: a path through a
// name that is no directory (a symlink or file an earlier member made, a file already in the
// directory, a symlink already there that does not lead to a directory inside), and a name
// given twice unless both are directories or both regular files (or hard links). Returns the
// member's node.
uint32_t place(Tree& tree, const Entry& e, const std::vector<std::string>& parts) {
  using Made = Tree::Made;
  using Disk = Tree::Disk;
  uint32_t at = Tree::root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at = tree.child(at, parts[i]);
    Tree::Node& n = tree.at(at);
    if (n.made == Made::Symlink || n.made == Made::File) {
      Refusal r = about(n.made == Made::Symlink ? RefusalCause::PathThroughEarlierSymlink
                                                : RefusalCause::PathThroughEarlierFile,
                        e);
      r.other = tree.pathOf(at);
      refuse(r);
    }
    if (n.made == Made::Nothing) {
      if (n.disk == Disk::Symlink) {
        at = throughLink(tree, e, at);
        continue;
      }
      if (n.disk == Disk::File) {
        Refusal r = about(RefusalCause::PathThroughDiskFile, e);
        r.other = tree.pathOf(at);
        refuse(r);
      }
      n.made = Made::ImplicitDir;
    }
  }
  if (parts.empty()) return Tree::root;  // "." or "top/" stripped to nothing but a directory
  const uint32_t node = tree.child(at, parts.back());
  Tree::Node& n = tree.at(node);
  const bool isDir = e.type == EntryType::Directory;
  const bool isFile = e.type == EntryType::Regular || e.type == EntryType::HardLink;
  RefusalCause over = RefusalCause::None;
  if (n.made == Made::Symlink)
    over = RefusalCause::OverEarlierSymlink;
  else if ((n.made == Made::Dir || n.made == Made::ImplicitDir) && !isDir)
    over = RefusalCause::OverEarlierDirectory;
  else if (n.made == Made::File && !isFile)
    over = RefusalCause::OverEarlierFile;
  if (over != RefusalCause::None) {
    Refusal r = about(over, e);
    r.other = tree.pathOf(node);
    refuse(r);
  }
  // A directory member over a symlink already there is unpacked through it; any other member
  // replaces the link.
  if (isDir && n.made == Made::Nothing && n.disk == Disk::Symlink)
    return throughLink(tree, e, node);
  if (isDir) n.made = Made::Dir;
  return node;
}

// Places one member of the archive in the tree (see place), with what its type asks: no
// special file, no absolute symlink, a hard link only to a file or symlink an earlier member
// made. `*node` is its node; left alone when the strip leaves it no name.
void placeMember(Tree& tree, const Entry& e, unsigned stripComponents, uint32_t* nodeOut,
                 std::vector<std::string>* partsBuffer, std::vector<std::string>* targetBuffer) {
  std::vector<std::string>& parts = *partsBuffer;
  std::vector<std::string>& target = *targetBuffer;
  if (!unpackedPath(e.name, stripComponents, &parts)) return;
  // tar strips "top//a" to the absolute "/a" and writes it there, outside the directory (GNU
  // tar 1.34 does); the same holds for a hard link's target.
  if (absoluteOnceStripped(e.name, stripComponents)) {
    Refusal r = about(RefusalCause::AbsoluteOnceStripped, e);
    r.count = stripComponents;
    refuse(r);
  }
  if (e.type == EntryType::HardLink && absoluteOnceStripped(e.linkTarget, stripComponents)) {
    Refusal r = about(RefusalCause::LinkAbsoluteOnceStripped, e);
    r.target = e.linkTarget;
    r.count = stripComponents;
    refuse(r);
  }
  switch (e.type) {
    case EntryType::CharDevice:
    case EntryType::BlockDevice:
    case EntryType::Fifo:
    case EntryType::Socket:
      refuse(RefusalCause::SpecialFile, e);
    case EntryType::Other:
      refuse(RefusalCause::UnknownTypeForUnpacking, e);
    default:
      break;
  }
  if (parts.empty() && e.type != EntryType::Directory) refuse(RefusalCause::NoNameOnDisk, e);
  if (e.type == EntryType::Symlink && !e.linkTarget.empty() && e.linkTarget[0] == '/') {
    Refusal r = about(RefusalCause::SymlinkToAbsolute, e);
    r.target = e.linkTarget;
    refuse(r);
  }
  // A hard link's target must be a file or symlink an earlier member made; one to a symlink
  // is that symlink again, read from the hard link's own directory.
  uint32_t linked = Tree::none;
  if (e.type == EntryType::HardLink) {
    const bool named = unpackedPath(e.linkTarget, stripComponents, &target) && !target.empty();
    if (named) {
      linked = Tree::root;
      for (const std::string& part : target) {
        linked = tree.find(linked, part);
        if (linked == Tree::none) break;
      }
    }
    Refusal r = about(RefusalCause::None, e);
    r.target = e.linkTarget;
    if (linked == Tree::none || tree.at(linked).made == Tree::Made::Nothing)
      r.cause = RefusalCause::HardLinkToNonMember;
    else if (tree.at(linked).made != Tree::Made::File &&
             tree.at(linked).made != Tree::Made::Symlink)
      r.cause = RefusalCause::HardLinkToNonFile;
    if (r.cause != RefusalCause::None) refuse(r);
  }
  const uint32_t node = place(tree, e, parts);
  *nodeOut = node;
  Tree::Node& n = tree.at(node);
  if (e.type == EntryType::Symlink) {
    n.made = Tree::Made::Symlink;
    n.target = tree.addTarget(e.linkTarget);
  } else if (linked != Tree::none && tree.at(linked).made == Tree::Made::Symlink) {
    const uint32_t t = tree.at(linked).target;
    Tree::Node& m = tree.at(node);
    m.made = Tree::Made::Symlink;
    m.target = t;
  } else if (e.type == EntryType::Regular || e.type == EntryType::HardLink) {
    n.made = Tree::Made::File;
  }
}

}  // namespace

void judgeForUnpacking(const Inspection& inspection, unsigned stripComponents) {
  judgeForUnpacking(inspection, stripComponents, std::string());
}

// First every member is placed in the tree, in the archive's order, as tar makes them; then
// every symlink is resolved against the finished tree, since a link is followed after the
// unpacking, when all its members lie on disk.
void judgeForUnpacking(const Inspection& inspection, unsigned stripComponents,
                       const std::string& directory) {
  Tree tree(directory);
  std::vector<uint32_t> nodes(inspection.entries.size(), Tree::none);
  std::vector<std::string> parts, target;
  // Placing stops at the first member refused; the symlinks before it are judged first, on the
  // tree as it stands then (as the directory stands when tar comes to that member), so that a
  // link that leads out is named rather than the member that passes through it.
  std::unique_ptr<ArchiveError> placing;
  size_t placed = 0;
  for (; placed < inspection.entries.size(); ++placed) {
    try {
      placeMember(tree, inspection.entries[placed], stripComponents, &nodes[placed], &parts,
                  &target);
    } catch (const ArchiveError& e) {
      placing.reset(new ArchiveError(e));
      break;
    } catch (const TooManyNames&) {
      placing.reset(new ArchiveError("", tooManyNames(inspection.entries[placed])));
      break;
    }
  }
  for (size_t i = 0; i < placed; ++i) {
    if (nodes[i] == Tree::none || tree.at(nodes[i]).made != Tree::Made::Symlink) continue;
    const Entry& e = inspection.entries[i];
    Refusal why = about(e.type == EntryType::HardLink ? RefusalCause::HardLinkToSymlinkOut
                                                      : RefusalCause::SymlinkOut,
                        e);
    why.target = e.linkTarget;
    try {
      if (tree.resolve(nodes[i], &why)) continue;
    } catch (const TooManyNames&) {
      refuse(tooManyNames(e));
    }
    refuse(why);
  }
  if (placing) throw *placing;
}

}  // namespace archive
}  // namespace ombrel
