#pragma once

#include <string>
#include <utility>
#include <variant>

namespace installer {

// A failure as the user will read it: already rendered, never translated or prefixed later.
struct Failure {
    std::string text;
};

// Either a value or a failure text. Failures cross the worker boundary as values, never as
// exceptions.
template <class T>
class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(state_).text; }

private:
    std::variant<T, Failure> state_;
};

}  // namespace installer
