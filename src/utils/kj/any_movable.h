#pragma once
// A holder of one value of any type, for things that only need to stay alive.

#include <memory>
#include <type_traits>
#include <utility>

namespace oxmira {

class AnyMovable {
 public:
  AnyMovable() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, AnyMovable>) explicit AnyMovable(T&& value)
      : m_value(std::make_shared<std::remove_cvref_t<T>>(std::forward<T>(value))) {}
  AnyMovable(AnyMovable&&) noexcept = default;
  AnyMovable& operator=(AnyMovable&&) noexcept = default;

  bool empty() const { return !m_value; }

 private:
  std::shared_ptr<void> m_value;
};

}  // namespace oxmira
