// Result<T>: a value or one ready-to-show Korean message. Every operation that
// can fail returns one, so ignoring a failure is always a visible decision.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace zema {

struct Error {
    std::string message;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return storage_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(storage_); }
    const T& value() const& { assert(ok()); return std::get<0>(storage_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(storage_)); }

    const std::string& error() const { assert(!ok()); return std::get<1>(storage_).message; }

private:
    std::variant<T, Error> storage_;
};

// Operations with nothing to return on success.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

// Wraps an inner failure with a fixed Korean prefix ("설정 파일 저장 실패: " …).
inline Error prefixed(std::string_view prefix, std::string_view inner) {
    std::string text(prefix);
    text.append(inner);
    return Error{std::move(text)};
}

}  // namespace zema
