/*
 * Checks node paths and translates them between the client's view and the server's. Both
 * validators rest on path_fault, which returns the first broken rule as a fixed string or null,
 * and refuse turns that into an error holding the text as the caller gave it. child_path and
 * Chroot only join and cut strings; they check nothing and count on paths that are already valid.
 */
#include "kvex/zk/path.hpp"

#include <cstdint>

#include "kvex/error/utf8.hpp"
#include "kvex/util/text.hpp"

namespace kvex::zk {

std::string PathError::message() const { return "invalid path " + quoted(path, kMaxQuotedInput) + ": " + reason; }

namespace {

// Decodes the code point at s[i] of text already checked as UTF-8.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  // There is no bounds check: check_utf8 must have passed first, or a cut sequence would read past
  // the end. Bytes C3 A9 give (3 << 6) | 0x29, which is U+00E9.
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k]) & 0x3F); };
  char32_t cp;
  std::size_t n;
  if (b0 < 0x80) {
    cp = b0;
    n = 1;
  } else if (b0 < 0xE0) {
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
    n = 2;
  } else if (b0 < 0xF0) {
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    n = 3;
  } else {
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    n = 4;
  }
  i += n;
  return cp;
}

// The server's forbidden ranges, which also exclude every code point that
// Java would store as a surrogate pair.
bool forbidden(char32_t cp) {
  // The last test also covers everything above U+FFFF, so an emoji such as U+1F600 is refused.
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xD800 && cp <= 0xF8FF) || cp >= 0xFFF0;
}

Result<void> refuse(std::string_view path, std::string_view reason) {
  return fail(PathError{std::string(path), std::string(reason)});
}

// Why a path is not valid, or null when it is.
const char* path_fault(std::string_view path) {
  if (path.empty()) return "empty path";
  if (path.front() != '/') return "must start with /";
  if (path.size() == 1) return nullptr;
  if (path.back() == '/') return "must not end with /";
  if (check_utf8(path)) return "not valid UTF-8";
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto name = path.substr(start, end - start);
    // In "/a//b" the second round starts at index 3, finds a slash right there and gets an empty
    // name.
    if (name.empty()) return "empty node name";
    if (name == "." || name == "..") return "relative node name";
    start = end + 1;
  }
  for (std::size_t i = 0; i < path.size();) {
    if (forbidden(decode_at(path, i))) return "forbidden character";
  }
  return nullptr;
}

}  // namespace

Result<void> validate_path(std::string_view path) {
  if (const char* fault = path_fault(path)) return refuse(path, fault);
  return {};
}

Result<void> validate_node_name(std::string_view name) {
  // This test and the next come before path_fault because it would accept the input once a slash
  // is put in front: "a/b" becomes a valid path, and "" becomes the root.
  if (name.find('/') != std::string_view::npos) return refuse(name, "a node name cannot hold /");
  if (name.empty()) return refuse(name, "empty node name");
  if (const char* fault = path_fault("/" + std::string(name))) return refuse(name, fault);
  return {};
}

std::string child_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (out != "/") out += '/';
  out += name;
  return out;
}

std::string Chroot::to_server(std::string_view client_path) const {
  if (root_.empty()) return std::string(client_path);
  // Appending "/" would give "/app/", which path_fault refuses for its trailing slash.
  if (client_path == "/") return root_;
  return root_ + std::string(client_path);
}

std::string Chroot::to_client(std::string_view server_path) const {
  if (root_.empty()) return std::string(server_path);
  if (server_path == root_) return "/";
  // The size test guards the index after the prefix. With root "/app", "/app/x" becomes "/x",
  // while "/apple" has an "l" at index 4 and stays as it is.
  if (server_path.size() > root_.size() && server_path.starts_with(root_) && server_path[root_.size()] == '/')
    return std::string(server_path.substr(root_.size()));
  return std::string(server_path);
}

}  // namespace kvex::zk
