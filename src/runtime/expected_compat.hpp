// A stand-in for std::expected for compilers that cannot use libstdc++'s: clang before
// 16 cannot choose between its constrained destructors (P0848), and the fuzz build uses
// clang 14. Only the part of the interface this code base uses; same meaning.
// Included through runtime/expected.hpp only.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace korvel::compat {

// Wraps an error so that it cannot be taken for a value: expected<std::string, std::string> reads
// a bare string as its value, but an unexpected holding a string as its error.
template <class E>
class unexpected {
public:
    template <class G = E>
    requires std::is_constructible_v<E, G&&>
    constexpr explicit unexpected(G&& error) : m_error(std::forward<G>(error)) {}

    constexpr E& error() & noexcept { return m_error; }
    constexpr const E& error() const& noexcept { return m_error; }
    // On an rvalue the error is handed out as an rvalue too, which lets the moving constructor of
    // expected take a string over instead of copying it.
    constexpr E&& error() && noexcept { return std::move(m_error); }

    friend constexpr bool operator==(const unexpected& a, const unexpected& b) { return a.m_error == b.m_error; }

private:
    E m_error;
};

// The constructor deduces G but not E, so unexpected(x) needs this guide. It takes its argument by
// value, so unexpected("gone") is an unexpected<const char*>, which expected then converts to its
// own E.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<unexpected<E>> = true;

// Thrown by value() when the object holds an error. The text is fixed, so a handler learns nothing
// of the stored error from it.
class bad_expected_access : public std::exception {
public:
    const char* what() const noexcept override { return "bad access to expected without value"; }
};

// Keeps a T or an E in the same storage, with m_has_value telling which one is alive. Constructors
// set the flag and build that member in place; the unchecked accessors leave the test of the flag
// to the caller.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() requires std::is_default_constructible_v<T> : m_has_value(true) { new (&m_value) T(); }

    // The constraints keep this greedy template from catching an expected of the same type, which
    // belongs to the copy and move constructors, or an unexpected, which must become an error even
    // where T could be built from it.
    template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> && !is_unexpected<std::remove_cvref_t<U>> &&
             std::is_constructible_v<T, U&&>) constexpr expected(U&& value)
        : m_has_value(true) {
        new (&m_value) T(std::forward<U>(value));
    }

    template <class G>
    constexpr expected(const unexpected<G>& e) : m_has_value(false) {
        new (&m_error) E(e.error());
    }
    template <class G>
    constexpr expected(unexpected<G>&& e) : m_has_value(false) {
        new (&m_error) E(std::move(e).error());
    }

    expected(const expected& other) : m_has_value(other.m_has_value) {
        if (m_has_value) {
            new (&m_value) T(other.m_value);
        } else {
            new (&m_error) E(other.m_error);
        }
    }
    // The source keeps its flag and a moved-from T or E, which its own destructor still has to
    // end: after a success is moved away, other.has_value() remains true.
    expected(expected&& other) noexcept(
        std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_constructible_v<E>)
        : m_has_value(other.m_has_value) {
        if (m_has_value) {
            new (&m_value) T(std::move(other.m_value));
        } else {
            new (&m_error) E(std::move(other.m_error));
        }
    }
    expected& operator=(const expected& other) {
        if (this != &other) {
            destroy();
            new (this) expected(other);
        }
        return *this;
    }
    expected& operator=(expected&& other) noexcept(
        std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_constructible_v<E>) {
        // Without this test, moving an object onto itself would destroy the member and then read
        // from it.
        if (this != &other) {
            destroy();
            new (this) expected(std::move(other));
        }
        return *this;
    }
    ~expected() { destroy(); }

    constexpr bool has_value() const noexcept { return m_has_value; }
    constexpr explicit operator bool() const noexcept { return m_has_value; }

    // Unchecked: on an error this refers to a T that was never constructed, so test has_value()
    // first. error() has the same rule the other way round.
    constexpr T& operator*() & noexcept { return m_value; }
    constexpr const T& operator*() const& noexcept { return m_value; }
    constexpr T&& operator*() && noexcept { return std::move(m_value); }
    constexpr T* operator->() noexcept { return &m_value; }
    constexpr const T* operator->() const noexcept { return &m_value; }

    constexpr T& value() & { return checked(), m_value; }
    constexpr const T& value() const& { return checked(), m_value; }
    constexpr T&& value() && { return checked(), std::move(m_value); }

    // Copies the stored value and leaves it in place; the fallback is converted to T only on an
    // error. value_or(0) gives 7 for a stored 7.
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return m_has_value ? m_value : static_cast<T>(std::forward<U>(fallback));
    }

    constexpr E& error() & noexcept { return m_error; }
    constexpr const E& error() const& noexcept { return m_error; }
    constexpr E&& error() && noexcept { return std::move(m_error); }

private:
    void checked() const {
        if (!m_has_value) throw bad_expected_access();
    }
    // Ends the live member but leaves the flag as it was, so the caller must either build a new
    // object in the same place, as assignment does, or be the destructor.
    void destroy() {
        if (m_has_value) {
            m_value.~T();
        } else {
            m_error.~E();
        }
    }

    // An anonymous union constructs and destroys none of its members by itself, which is why the
    // constructors use placement new and the destructor calls destroy().
    union {
        T m_value;
        E m_error;
    };
    bool m_has_value;
};

// Success has nothing to store here, so the flag alone represents it and the union holds only an
// error.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept : m_has_value(true) {}

    template <class G>
    constexpr expected(const unexpected<G>& e) : m_has_value(false) {
        new (&m_error) E(e.error());
    }
    template <class G>
    constexpr expected(unexpected<G>&& e) : m_has_value(false) {
        new (&m_error) E(std::move(e).error());
    }

    expected(const expected& other) : m_has_value(other.m_has_value) {
        // After a success there is no live member to copy; the flag, already set above, is the
        // whole state.
        if (!m_has_value) new (&m_error) E(other.m_error);
    }
    expected(expected&& other) noexcept(std::is_nothrow_move_constructible_v<E>) : m_has_value(other.m_has_value) {
        if (!m_has_value) new (&m_error) E(std::move(other.m_error));
    }
    expected& operator=(const expected& other) {
        if (this != &other) {
            destroy();
            new (this) expected(other);
        }
        return *this;
    }
    expected& operator=(expected&& other) noexcept(std::is_nothrow_move_constructible_v<E>) {
        if (this != &other) {
            destroy();
            new (this) expected(std::move(other));
        }
        return *this;
    }
    ~expected() { destroy(); }

    constexpr bool has_value() const noexcept { return m_has_value; }
    constexpr explicit operator bool() const noexcept { return m_has_value; }
    // Does nothing, but lets generic code dereference a result without a special case for void.
    constexpr void operator*() const noexcept {}
    void value() const {
        if (!m_has_value) throw bad_expected_access();
    }

    constexpr E& error() & noexcept { return m_error; }
    constexpr const E& error() const& noexcept { return m_error; }
    constexpr E&& error() && noexcept { return std::move(m_error); }

private:
    void destroy() {
        if (!m_has_value) m_error.~E();
    }

    union {
        E m_error;
    };
    bool m_has_value;
};

}  // namespace korvel::compat
