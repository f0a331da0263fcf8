#pragma once
// MatTree: flat node paths folded into nested, named fields.
//
// Every tree node has named fields; a field is an ordered list of elements, and each element is again a
// `MatTree` that may carry one value (a node of a node tree). `pathToBranch` turns a node path such as
// /dev1234/demods/0/sample into a branch, the list of (field name, element index) steps that addresses one
// element. Consumers use the tree in one pattern:
//
//   MatTree<std::shared_ptr<VxNode>> root;
//   for (const auto& [path, node] : nodeTree) {
//     root(pathToBranch<std::shared_ptr<VxNode>>(path, true, true)).setValue(node);
//   }
//   ... then read it back from the root with children(), at() and value().
//
// Fields are kept in natural order (`alphanumCompare`: ch2 before ch10); two names that compare equal, such
// as ch01 and ch1, are one field, which keeps the name that created it. An element made by a lookup is
// provisional until it receives a value or a field; reading a provisional element fails. Element indices
// are capped at `kMatTreeMaxIndex`, so a path cannot make the tree allocate without bound. One thread
// builds and reads a tree; it has no lock.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "nodes/common/vx_node.h"
#include "utils/string_utils.h"

namespace oxmira {

// The largest element index a branch may address (a field then holds up to 2^20 elements).
inline constexpr uint64_t kMatTreeMaxIndex = (uint64_t{1} << 20) - 1;

namespace detail {
// Exception (invalid argument) "Element index <index> in '<context>' is above the largest index 1048575.".
[[noreturn]] inline void throwMatTreeIndexTooLarge(std::string_view index, std::string_view context) {
  throwError(VX_ERROR_INVALID_ARGUMENT, "Element index {} in '{}' is above the largest index {}.", index,
             context, kMatTreeMaxIndex);
}
}  // namespace detail

template <typename T>
class MatTree {
 public:
  // Natural order of field names.
  struct SortComp {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
      return alphanumCompare(a, b) < 0;
    }
  };
  // One step of a branch: a field name and an element index.
  struct KeyIndex {
    std::string key;
    uint64_t index = 0;
    bool operator==(const KeyIndex&) const = default;
  };
  using Branch = std::deque<KeyIndex>;
  using Elements = std::vector<std::unique_ptr<MatTree>>;
  using Fields = std::map<std::string, Elements, SortComp>;

  // A root: named "root", no parent.
  MatTree() : name_("root") {}
  MatTree(const MatTree&) = delete;
  MatTree& operator=(const MatTree&) = delete;

  // The element at the end of the branch, created where missing; the node itself for an empty branch.
  MatTree& operator()(const Branch& branch) {
    MatTree* node = this;
    for (const auto& step : branch) {
      node = &(*node)(step.key, step.index);
    }
    return *node;
  }

  // Element `index` of field `name`, created where missing. A newly created or appended element is marked
  // provisional; an element that existed is returned unchanged.
  MatTree& operator()(const std::string& name, uint64_t index) {
    if (index > kMatTreeMaxIndex) {
      detail::throwMatTreeIndexTooLarge(std::to_string(index), name);
    }
    auto field = fields_.try_emplace(name).first;
    Elements& elements = field->second;
    const size_t wanted = static_cast<size_t>(index) + 1;
    if (elements.empty()) {
      addChild(field->first, wanted);
    } else if (elements.size() < wanted) {
      resize(field->first, wanted);
    } else {
      return *elements[index];
    }
    MatTree& element = *elements[index];
    element.provisional_ = true;
    return element;
  }

  // Field `name` holds exactly `count` new elements; elements it held before are dropped with a warning.
  // Takes this node out of the provisional state, with every provisional ancestor.
  void addChild(const std::string& name, size_t count) {
    clearProvisional();
    auto field = fields_.try_emplace(name).first;
    if (!field->second.empty()) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "MATTree: Field " << name << " did already exist and was replaced by the new structure.";
      field->second.clear();
    }
    append(field, count);
  }

  // Field `name` holds `count` elements: surplus ones are dropped, missing ones appended.
  void resize(const std::string& name, size_t count) {
    auto field = fields_.try_emplace(name).first;
    if (count < field->second.size()) {
      field->second.resize(count);
    } else {
      append(field, count - field->second.size());
    }
  }

  // (field name, number of elements) per field, in field order.
  std::vector<std::pair<std::string, size_t>> children() const {
    throwIfProvisional();
    std::vector<std::pair<std::string, size_t>> result;
    result.reserve(fields_.size());
    for (const auto& [name, elements] : fields_) {
      result.emplace_back(name, elements.size());
    }
    return result;
  }

  // Element `index` of an existing field; std::out_of_range when there is none.
  const MatTree& at(const std::string& name, size_t index) const { return *fields_.at(name).at(index); }

  // The stored value; fails for a provisional element, an element without value and a value whose node is
  // empty.
  const T& value() const {
    throwIfProvisional();
    if (!value_ || value_->empty()) {
      throwWithLocation(Exception("Empty field. Tried to read from an empty field."));
    }
    return value_;
  }
  // The stored value as it is, possibly empty; never fails.
  const T& storedValue() const { return value_; }

  // Stores `value` (replacing and releasing a former one) and takes this node out of the provisional state,
  // with every provisional ancestor.
  void setValue(T value) {
    clearProvisional();
    value_ = std::move(value);
  }

  const std::string& name() const { return name_; }
  const MatTree* parent() const { return parent_; }
  bool isProvisional() const { return provisional_; }
  bool hasFields() const { return !fields_.empty(); }

 private:
  MatTree(std::string name, MatTree* parent) : name_(std::move(name)), parent_(parent) {}

  void append(typename Fields::iterator field, size_t count) {
    Elements& elements = field->second;
    elements.reserve(elements.size() + count);
    for (size_t i = 0; i < count; ++i) {
      elements.push_back(std::unique_ptr<MatTree>(new MatTree(field->first, this)));
    }
  }

  void clearProvisional() {
    for (MatTree* node = this; node != nullptr && node->provisional_; node = node->parent_) {
      node->provisional_ = false;
    }
  }

  void throwIfProvisional() const {
    if (provisional_) {
      throwWithLocation(Exception("Field does not exist. Access to a non-existent branch of the tree."));
    }
  }

  std::string name_;
  Fields fields_;
  T value_{};
  bool provisional_ = false;
  MatTree* parent_ = nullptr;
};

// Splits `path` at "/" (empty pieces dropped) into a branch. With `parseIndices`, a piece of decimal digits
// only is the element index of the name that follows it (a later number replaces an earlier one), and a
// number that no name follows qualifies the name "value"; otherwise every piece is a name with index 0.
// With `replaceDots`, every "." of a name becomes "_". An index above `kMatTreeMaxIndex` throws Exception
// (invalid argument) naming the path.
template <typename T>
std::deque<typename MatTree<T>::KeyIndex> pathToBranch(const std::string& path, bool parseIndices,
                                                       bool replaceDots) {
  std::deque<typename MatTree<T>::KeyIndex> branch;
  uint64_t pending = 0;
  bool hasPending = false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string_view piece(path.data() + start, end - start);
    start = end + 1;
    if (piece.empty()) {
      continue;
    }
    const bool digits = piece.find_first_not_of("0123456789") == std::string_view::npos;
    if (parseIndices && digits) {
      uint64_t index = 0;
      const auto [last, error] = std::from_chars(piece.data(), piece.data() + piece.size(), index);
      if (error != std::errc() || last != piece.data() + piece.size() || index > kMatTreeMaxIndex) {
        detail::throwMatTreeIndexTooLarge(piece, path);
      }
      pending = index;
      hasPending = true;
      continue;
    }
    std::string name(piece);
    if (replaceDots) {
      for (char& c : name) {
        if (c == '.') {
          c = '_';
        }
      }
    }
    branch.push_back({std::move(name), pending});
    pending = 0;
    hasPending = false;
  }
  if (hasPending) {
    branch.push_back({"value", pending});
  }
  return branch;
}

}  // namespace oxmira
