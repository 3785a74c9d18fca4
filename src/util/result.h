#pragma once
// The result type of every layer, and the one macro that passes its error up.
//
// GCC 12's std::expected is not [[nodiscard]], so a failed write could vanish
// without a word; Result is std::expected that the compiler will not let a
// caller drop. Where dropping one is right, cast it to void and say why.

#include <expected>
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

}  // namespace orvane::util

// Declares `var` as the result of `expr`; when it failed, returns its error
// from the enclosing function. The value is `*var` afterwards.
#define ORVANE_TRY(var, expr)                           \
    auto var = (expr);                                  \
    if (!var) {                                         \
        return std::unexpected(std::move(var.error())); \
    }
