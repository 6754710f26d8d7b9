// The project-wide result type: an operation returns a value or an Error.
// Exceptions never cross module boundaries; errors travel as values.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace common {

// An error: its text is what logs and clients see, byte for byte. The code
// carries the underlying system error where one exists (for example
// EADDRINUSE when a port is taken), so callers can test the cause.
struct Error {
  std::string text;
  std::error_code code{};

  Error() = default;
  explicit Error(std::string t, std::error_code c = {}) : text(std::move(t)), code(c) {}

  const std::string& what() const { return text; }
  bool operator==(const Error& other) const { return text == other.text; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that yields nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status Ok() {
  return {};
}

}  // namespace common
