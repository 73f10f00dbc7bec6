// The stand-in for std::expected that the clang 14 fuzz build uses, held to
// std::expected's behaviour for the operations this code base uses.
#include "runtime/expected_compat.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace korvel {
namespace {

// Runs one fixed sequence of operations on whichever expected/unexpected pair it is given and
// returns a text trace, so two implementations can be compared as strings.
template <template <class, class> class Ex, template <class> class Un>
std::string exercise() {
    std::string log;
    using R = Ex<std::string, std::string>;
    // A hundred characters exceed the usual in-place string buffer, so the copies, assignments and
    // moves below handle strings that own heap memory.
    R value = std::string(100, 'v');
    R error = Un<std::string>(std::string(100, 'e'));
    log += value.has_value() ? "value " : "error ";
    log += error ? "value " : "error ";
    // Appends "vv", "v" and "ee", hence "vvvee" in the expected text.
    log += (*value).substr(0, 2) + value->substr(0, 1) + error.error().substr(0, 2) + " ";
    R copy = error;
    copy = value;  // error to value
    log += copy.value().substr(0, 1);
    copy = error;  // value to error
    log += copy.error().substr(0, 1);
    R moved = std::move(copy);
    log += moved.error().substr(0, 1) + " ";
    log += error.value_or("fallback") + " ";
    Ex<void, std::string> done;
    Ex<void, std::string> failed = Un<std::string>("no");
    log += done ? "ok " : "fail ";
    log += failed ? "ok " : failed.error() + " ";
    Ex<Ex<void, std::string>, std::string> nested = Un<std::string>("outer");
    Ex<Ex<void, std::string>, std::string> inner_failed = Ex<void, std::string>(Un<std::string>("inner"));
    // The outer object can succeed while the value it holds is itself a failure, so both levels
    // are tested before the inner error is read.
    log += nested.error() + " " + (inner_failed && !*inner_failed ? inner_failed->error() : "?") + " ";
    Ex<std::unique_ptr<int>, std::string> owner = std::make_unique<int>(7);
    // Calling value() on an rvalue is what lets the move-only unique_ptr be moved out.
    auto taken = std::move(owner).value();
    log += std::to_string(*taken);
    try {
        (void)error.value();
        log += " no throw";
    } catch (const std::exception&) {
        log += " threw";
    }
    return log;
}

TEST(ExpectedCompat, BehavesAsStdExpected) {
    auto standard = exercise<std::expected, std::unexpected>();
    EXPECT_EQ(standard, "value error vvvee vee fallback ok no outer inner 7 threw");
    // The extra parentheses keep the macro from splitting the template arguments at their comma.
    EXPECT_EQ((exercise<compat::expected, compat::unexpected>()), standard);
}

}  // namespace
}  // namespace korvel
