// Errors as values: Result<T> is std::expected<T, Error>; an Error carries the
// cause and a chain of context texts and prints as "context: cause".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

struct Error {
  std::string cause;
  std::vector<std::string> context;  // outermost last

  Error() = default;
  explicit Error(std::string c) : cause(std::move(c)) {}

  // Adds an outer context: "ctx: <previous text>".
  Error with_context(std::string ctx) && {
    context.push_back(std::move(ctx));
    return std::move(*this);
  }
  Error with_context(std::string ctx) const& {
    Error e = *this;
    e.context.push_back(std::move(ctx));
    return e;
  }

  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string cause) { return std::unexpected(Error(std::move(cause))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds context to the error of a result, leaves a value unchanged.
template <class T>
Result<T> context(Result<T> r, std::string ctx) {
  if (!r) return std::unexpected(std::move(r.error()).with_context(std::move(ctx)));
  return r;
}

inline Status ok() { return {}; }

}  // namespace base

using base::Error;
using base::Result;
using base::Status;
