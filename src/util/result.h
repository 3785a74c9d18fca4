#pragma once
// The result type of every layer, and the one macro that passes its error up.
//
// GCC 12's std::expected is not [[nodiscard]], so a failed write could vanish
// without a word; Result is std::expected that the compiler will not let a
// caller drop. Where dropping one is right, cast it to void and say why.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvane::util {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    Result() = default;
    Result(const std::expected<T, E>& other) : std::expected<T, E>(other) {}
    Result(std::expected<T, E>&& other) : std::expected<T, E>(std::move(other)) {}
};

// The text of an error of any of the project's error types.
template <class E>
std::string error_text(const E& error) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>) {
        return std::string(std::string_view(error));
    } else if constexpr (requires { error.display(); }) {
        return std::string(error.display());
    } else if constexpr (requires { error.message(); }) {
        return error.message();
    } else if constexpr (requires { error.message; }) {
        return std::string(error.message);
    } else if constexpr (requires { error.detail; }) {
        return std::string(error.detail);
    } else {
        return std::string(error.text);
    }
}

void log_ignored_failure(std::string_view what, std::string_view error);

// For a failure the caller goes on without: logs it at warning level as
// "<what>: <error>" (`what` starts with the log area's tag).
template <class T, class E>
void warn_if_failed(const std::expected<T, E>& result, std::string_view what) {
    if (!result) {
        log_ignored_failure(what, error_text(result.error()));
    }
}

}  // namespace orvane::util

// Declares `var` as the result of `expr`; when it failed, returns its error
// from the enclosing function. The value is `*var` afterwards.
#define ORVANE_TRY(var, expr)                           \
    auto var = (expr);                                  \
    if (!var) {                                         \
        return std::unexpected(std::move(var.error())); \
    }
