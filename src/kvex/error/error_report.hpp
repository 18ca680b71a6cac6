// The error value of every fallible operation in the driver.
//
// An ErrorReport is a never-empty stack of context frames: frame 0 is the
// newest context, the last frame is the root cause. Each layer that adds
// meaning pushes a frame instead of replacing the error, so the one-line
// print can say both what failed and why ("raw read failed - early eof").
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvex {

// A context value is anything that can print itself on one line through a
// `std::string message() const` member.
template <class T>
concept ErrorContext = requires(const T& t) {
  { t.message() } -> std::convertible_to<std::string>;
} && std::copy_constructible<T>;  // checked second: it can recurse through our own constructors

// A plain text context; also one frame per cause of an OS error.
struct TextContext {
  std::string text;
  std::string message() const { return text; }
};

// A value that did not fit the integer type it was converted to.
struct IntConversionError {
  std::string message() const { return "out of range integral type conversion attempted"; }
};

// Input/output failure as seen by the socket and file layers. `kind` lets the
// callers tell an end of stream or a timeout from other failures; `causes`
// is the chain of underlying errors, nearest first.
enum class IoErrorKind : std::uint8_t { Other, UnexpectedEof, TimedOut, NotFound, ConnectionRefused, InvalidData };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  std::vector<std::string> causes;

  static IoError early_eof() { return {IoErrorKind::UnexpectedEof, "early eof", {}}; }
  static IoError idle_timeout() { return {IoErrorKind::TimedOut, "idle timeout", {}}; }
  std::string message() const { return text; }
};

class ReportFrame {
 public:
  template <ErrorContext T>
  ReportFrame(T ctx, std::optional<std::source_location> loc)
      : value_(std::move(ctx)), print_(&print_as<T>), location_(loc) {}

  std::string message() const { return print_(value_); }
  const std::optional<std::source_location>& location() const { return location_; }

  // The context as a T, or null when the frame holds another kind of value.
  template <class T>
  const T* get_if() const {
    return std::any_cast<T>(&value_);
  }

 private:
  template <class T>
  static std::string print_as(const std::any& v) {
    return std::any_cast<const T&>(v).message();
  }

  std::any value_;
  std::string (*print_)(const std::any&);
  std::optional<std::source_location> location_;
};

class [[nodiscard]] ErrorReport {
 public:
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, ErrorReport>) && ErrorContext<T>
  explicit ErrorReport(T ctx, std::source_location loc = std::source_location::current()) {
    frames_.emplace_back(std::move(ctx), loc);
  }

  // Frame 0 is the I/O error itself; then one text frame, without location,
  // per cause in its chain, nearest first.
  static ErrorReport from_io(IoError err, std::source_location loc = std::source_location::current());

  // Pushes a new newest frame; the old frames follow in their order.
  template <ErrorContext T>
  ErrorReport context(T ctx, std::source_location loc = std::source_location::current()) && {
    frames_.emplace(frames_.begin(), std::move(ctx), loc);
    return std::move(*this);
  }
  template <ErrorContext T>
  ErrorReport& push_context(T ctx, std::source_location loc = std::source_location::current()) & {
    frames_.emplace(frames_.begin(), std::move(ctx), loc);
    return *this;
  }

  const std::vector<ReportFrame>& frames() const { return frames_; }
  const ReportFrame& newest() const { return frames_.front(); }
  const ReportFrame& root_cause() const { return frames_.back(); }

  // The newest frame holding a T, or null.
  template <class T>
  const T* find() const {
    for (const auto& f : frames_)
      if (const T* p = f.get_if<T>()) return p;
    return nullptr;
  }

  // One line: the newest frame's text, and, when there are more frames,
  // " - " and the root cause's text.
  std::string to_string() const;

  // Every frame's text on one line, newest first, joined by " - ": what
  // to_string gives, with the frames between too. The faces show it as a
  // failure's whole cause.
  std::string to_string_full() const;

  // Every frame on its own line, with its source location when it has one.
  std::string to_string_verbose() const;

 private:
  ErrorReport() = default;
  std::vector<ReportFrame> frames_;
};

// A value, or the report of why there is none; never to be dropped unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, ErrorReport> {
  using Base = std::expected<T, ErrorReport>;

 public:
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Shorthand for `return fail(SomeContext{...});` in functions returning Result.
template <ErrorContext T>
std::unexpected<ErrorReport> fail(T ctx, std::source_location loc = std::source_location::current()) {
  return std::unexpected(ErrorReport(std::move(ctx), loc));
}

// The failure of a result, passed on as the caller's own:
// `if (!r) return forward_error(std::move(r));`
template <class T, class E>
std::unexpected<E> forward_error(std::expected<T, E>&& r) {
  return std::unexpected(std::move(r).error());
}

}  // namespace kvex
