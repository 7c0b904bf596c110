#pragma once
// Errors travel as values. An Error carries a message built from short contexts
// ("config json: <cause>") and an optional machine code (an errno, a MariaDB error number)
// that wrapping keeps, so callers can test the cause without parsing text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zb {

struct Error {
  std::string message;
  int code = 0;
  // The HTTP status a handler's failure is answered with (0: 500, an internal failure).
  int status = 0;

  Error() = default;
  explicit Error(std::string msg, int c = 0) : message(std::move(msg)), code(c) {}
  const std::string& what() const { return message; }
};

// std::expected that the compiler does not let a caller drop: a result is tested, returned,
// or logged where it is given up.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

// A failure answered with its own status and message ("not found" with 404) rather than 500.
inline std::unexpected<Error> fail_status(int status, std::string message) {
  Error e(std::move(message));
  e.status = status;
  return std::unexpected<Error>(std::move(e));
}

// "context: cause", keeping the cause's code.
inline Error wrap(std::string_view context, Error cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.message.size());
  m.append(context).append(": ").append(cause.message);
  cause.message = std::move(m);
  return cause;
}

inline std::unexpected<Error> fail_wrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(wrap(context, std::move(cause)));
}

}  // namespace zb
