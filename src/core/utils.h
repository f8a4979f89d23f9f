#pragma once
// Small shared helpers: the timing and error-logging wrappers, MD5 digests,
// temporary-name suffixes and folder tests.

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace cv { class Mat; }

namespace pixorant {

// Prints "The function 'name' took 0.0123 seconds to run." on standard output.
void print_timing_line(std::string_view name, double seconds);
// Logs "Error in <what>: <message>" at error level.
void log_wrapped_error(std::string_view what, std::string_view message);

// Times a call of `fn(args...)`: on return prints the timing line and passes the
// result through; a throwing call prints nothing and the error goes on unchanged.
template <class F, class... A>
decltype(auto) timed_call(std::string_view name, F&& fn, A&&... args) {
  const auto start = std::chrono::steady_clock::now();
  auto report = [&] {
    print_timing_line(name, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  if constexpr (std::is_void_v<std::invoke_result_t<F, A...>>) {
    std::forward<F>(fn)(std::forward<A>(args)...);
    report();
  } else {
    decltype(auto) r = std::forward<F>(fn)(std::forward<A>(args)...);
    report();
    return r;
  }
}

// The wrapping form: time_function("init_db", f) gives a callable with f's arguments.
template <class F>
auto time_function(std::string name, F fn) {
  return [name = std::move(name), fn = std::move(fn)](auto&&... args) -> decltype(auto) {
    return timed_call(name, fn, std::forward<decltype(args)>(args)...);
  };
}

// handle_errors(error_msg, re_raise)(name, fn): a wrapper that logs
// "Error in <error_msg or name>: <message>" for a std::exception and then rethrows
// (re_raise) or gives an empty result (std::nullopt; false for void operations).
struct handle_errors {
  std::string error_msg;
  bool re_raise = false;

  template <class F>
  auto operator()(std::string name, F fn) const {
    return [name = std::move(name), fn = std::move(fn), msg = error_msg, rr = re_raise](auto&&... args) {
      using R = std::invoke_result_t<F, decltype(args)...>;
      using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
      try {
        if constexpr (std::is_void_v<R>) {
          fn(std::forward<decltype(args)>(args)...);
          return Out(true);
        } else {
          return Out(fn(std::forward<decltype(args)>(args)...));
        }
      } catch (const std::exception& e) {
        log_wrapped_error(msg.empty() ? name : msg, e.what());
        if (rr) throw;
        if constexpr (std::is_void_v<R>) return Out(false);
        else return Out(std::nullopt);
      }
    };
  }
};

// MD5 of raw bytes / of a text's UTF-8 bytes, as 32 lower-case hex digits.
std::string md5_hex(const void* data, size_t size);
std::string generate_md5(std::string_view text);
// MD5 of a picture's pixel rows packed without gaps, in its own channel layout.
std::string get_md5_value(const cv::Mat& img);

// A suffix for a temporary file's name that no other temporary file of this or
// another process has: two writers of one file each rename a file of their own.
std::string unique_suffix();

// Path rules for the folder tests: this platform's (case-sensitive, '/' only) or
// Windows' (drive letters, either slash, case ignored).
enum class PathRules { Native, Windows };

// True when `parent_path` is `given_path` or one of its ancestors, component by
// component, without touching the file system.
bool is_subpath(std::string_view given_path, std::string_view parent_path, PathRules rules = PathRules::Native);
// Resolves both sides (absolute, existing links followed, "." and ".." folded) and
// tells whether `given_path` equals or lies inside any entry of `paths`.
bool is_path_or_subpath_in_list(const std::filesystem::path& given_path,
                                const std::vector<std::filesystem::path>& paths,
                                PathRules rules = PathRules::Native);
// The resolution used above: weakly canonical and absolute.
std::filesystem::path resolve_path(const std::filesystem::path& p);

// Runs part(0) ... part(parts - 1) at once: part 0 on the calling thread, each other
// on a thread of its own (on the calling thread, after part 0, when no thread can be
// had), and returns when all have ended. `part` must not throw.
void run_in_parallel(std::size_t parts, const std::function<void(std::size_t)>& part);

}  // namespace pixorant
