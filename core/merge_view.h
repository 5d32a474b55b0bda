// The merged tree: DIR as the merge will leave it, its own entries looked up once each (never
// through a symlink the kernel follows), with the staged entries placed over them; and the
// resolution of symlinks through it. Before the final view (seeFinal()), lookups see DIR as it
// is; after it, the merged tree. Where the tree lacks a name, the rest of a target is followed
// as written, so that a link that dangles now cannot lead out once the name exists. Each
// symlink is resolved once; every later way through it takes the result.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_MERGE_VIEW_H
#define OMBREL_CORE_MERGE_VIEW_H

#include <string>
#include <unordered_map>
#include <vector>

#include "archive/refusal.h"
#include "core/descriptor.h"
#include "core/merge_steps.h"

namespace ombrel {
namespace core {
namespace merge {

// A symlink resolution gives up after this many links, as the kernel does.
const unsigned MAX_LINKS = 40;

struct Resolution {
  enum Outcome : uint8_t { Inside, Out, Absolute, TooMany, Loop, Reserved } outcome = Inside;
  int at = ROOT;                  // the node reached
  std::vector<std::string> rest;  // below `at`, names the merged tree lacks
  unsigned links = 0;             // links followed
  int link = -1;                  // the symlink whose own way went wrong
  std::string reservedName;
};

struct ChildKey {
  int parent;
  std::string name;
  bool operator==(const ChildKey& other) const {
    return parent == other.parent && name == other.name;
  }
};
struct ChildKeyHash {
  size_t operator()(const ChildKey& key) const {
    return std::hash<std::string>()(key.name) ^
           (static_cast<size_t>(key.parent) * 0x9e3779b97f4a7c15ULL);
  }
};

class MergedView {
 public:
  MergedView(const MergeRequest& request, MergePlan::Steps& plan);

  // The node of `name` below `parent`, made when new.
  int child(int parent, const std::string& name);
  // DIR's directory at `view`, open (one kept at a time); MergeFailed when it cannot be.
  int dirFdOf(int view);
  // What DIR holds at `view` as it is, and in the merged tree.
  Kind dirKind(int view);
  Kind finalKind(int view);
  Kind kind(int view) { return finalView_ ? finalKind(view) : dirKind(view); }
  // A symlink's target at `view`: the staged one placed there in the final view, else DIR's.
  const std::string& linkTarget(int view);
  // Where the symlink at `view` leads.
  Resolution resolveLink(int view);
  // Follows `components` from the directory `from`.
  Resolution walkPath(int from, const std::vector<std::string>& components);
  // Fills in the refusal of a way that went wrong (`self`: the symlink judged).
  void whereItLeads(const Resolution& r, int self, archive::Refusal* refusal);

  // Whether a name at the top of DIR is reserved, and what it is kept for.
  bool reserved(const std::string& name) const {
    return reservedByPrefix(name) || request_.reservedNames.count(name) > 0;
  }
  std::string keptFor(const std::string& name) const {
    return reservedByPrefix(name) ? std::string("unpacking directories")
                                  : request_.reservedNamesRole;
  }

  // From now on lookups see the merged tree.
  void seeFinal() { finalView_ = true; }
  // The staged directory whose way through DIR's symlink is being resolved (-1: none).
  void following(int staged) { following_ = staged; }

 private:
  void look(int view);
  bool backed(int view);
  bool reservedByPrefix(const std::string& name) const {
    return !request_.reservedPrefix.empty() &&
           name.compare(0, request_.reservedPrefix.size(), request_.reservedPrefix) == 0;
  }
  // A name at the top of DIR that the caller removes with the change.
  bool removedAtTop(int view) const {
    return nodes_[view].parent == ROOT && request_.removedNames.count(nodes_[view].name) > 0;
  }

  const MergeRequest& request_;
  MergePlan::Steps& p_;
  std::vector<Staged>& staged_;
  std::vector<Node>& nodes_;
  std::unordered_map<ChildKey, int, ChildKeyHash> children_;
  std::vector<Resolution> resolutions_;
  bool finalView_ = false;
  int following_ = -1;
  int cachedView_ = -1;
  Descriptor cachedFd_;
};

}  // namespace merge
}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_MERGE_VIEW_H
