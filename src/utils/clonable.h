#pragma once
// Base of polymorphic values that are copied through a base pointer.

#include <memory>

namespace oxmira::utils {

template <class T>
class Clonable {
 public:
  std::unique_ptr<T> clone() const { return doClone(); }
  virtual std::unique_ptr<T> doClone() const = 0;
  virtual ~Clonable() = default;
};

}  // namespace oxmira::utils

namespace oxmira {
using utils::Clonable;
}  // namespace oxmira
