/*
 * Builds the frames of an I/O failure and prints reports in three widths: the two end frames, all
 * frames on one line, or one numbered line per frame.
 */
#include "kvex/error/error_report.hpp"

#include <fmt/format.h>

namespace kvex {

ErrorReport ErrorReport::from_io(IoError err, std::source_location loc) {
  ErrorReport r;
  std::vector<std::string> causes = std::move(err.causes);
  err.causes.clear();
  r.frames_.emplace_back(std::move(err), loc);
  // Appended rather than pushed on top, so the I/O error stays frame 0 and the deepest cause ends
  // up last.
  for (auto& c : causes) r.frames_.emplace_back(TextContext{std::move(c)}, std::nullopt);
  return r;
}

std::string ErrorReport::to_string() const {
  // A single frame is both newest and root, and its text would otherwise appear twice.
  if (frames_.size() == 1) return frames_.front().message();
  return frames_.front().message() + " - " + frames_.back().message();
}

std::string ErrorReport::to_string_full() const {
  std::string out;
  for (const auto& f : frames_) {
    if (!out.empty()) out += " - ";
    out += f.message();
  }
  return out;
}

std::string ErrorReport::to_string_verbose() const {
  std::string out;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const auto& f = frames_[i];
    if (i) out += '\n';
    out += fmt::format("{}: {}", i, f.message());
    if (const auto& loc = f.location())
      out += fmt::format(" (at {}:{}:{})", loc->file_name(), loc->line(), loc->column());
  }
  return out;
}

}  // namespace kvex
