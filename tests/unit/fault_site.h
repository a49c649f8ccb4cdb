// Where an injected fault fired: the stack is taken inside the failing platform call and named
// with the debug information of the test program, inlined routines included, so a sweep can
// tell which call site of the library met the fault whatever the optimiser made of it.
#pragma once

#include <link.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/faults.h"

namespace jqr::test {

class FaultSite {
 public:
  // Starts watching; the stack of the next fault that fires is kept until clear().
  static void watch() { platform::fault_set_observer(&FaultSite::record); }
  static void unwatch() { platform::fault_set_observer(nullptr); }
  static void clear() { depth() = 0; }

  // One library routine on the stack and the source line it stood at.
  struct Frame {
    std::string routine;
    std::string code;
  };

  // The library routines on the kept stack, innermost first.
  static std::vector<Frame> library_frames() {
    std::vector<Frame> chain;
    for (int i = 0; i < depth(); ++i) {
      for (const Frame& frame : frames_at(frames()[i])) chain.push_back(frame);
    }
    return chain;
  }

  // "refill<take_buffered_byte<read_input_bytes<run_driver_loop<...", for messages.
  static std::string describe() {
    std::string text;
    for (const Frame& frame : library_frames()) {
      text += (text.empty() ? "" : "<") + frame.routine;
    }
    return text;
  }

  // As describe(), with the source line of every routine.
  static std::string describe_with_code() {
    std::string text;
    for (const Frame& frame : library_frames()) {
      text += "\n    " + frame.routine + "  {" + frame.code + "}";
    }
    return text;
  }

 private:
  static constexpr int kMaxFrames = 48;

  static void** frames() {
    static void* kept[kMaxFrames];
    return kept;
  }
  static int& depth() {
    static int kept = 0;
    return kept;
  }

  // Unwinds with the call frame information, not with frame pointers (which the sanitizers'
  // own backtrace would follow), so that no frame is missed whatever the build.
  static _Unwind_Reason_Code keep_frame(_Unwind_Context* context, void*) {
    if (depth() >= kMaxFrames) return _URC_END_OF_STACK;
    frames()[depth()++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
  }

  static void record(platform::FaultOp) {
    if (depth() == 0) _Unwind_Backtrace(&FaultSite::keep_frame, nullptr);
  }

  static uintptr_t load_bias() {
    static const uintptr_t bias = [] {
      uintptr_t found = 0;
      dl_iterate_phdr(
          [](dl_phdr_info* info, size_t, void* out) {
            *static_cast<uintptr_t*>(out) = info->dlpi_addr;
            return 1;  // the first object is the program itself
          },
          &found);
      return found;
    }();
    return bias;
  }

  static std::string program_path() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    return path;
  }

  // "jqr::(anonymous namespace)::refill(jqr::ConversionState&)" -> "refill".
  static std::string bare_name(std::string name) {
    const std::string anonymous = "(anonymous namespace)::";
    for (size_t at; (at = name.find(anonymous)) != std::string::npos;) {
      name.erase(at, anonymous.size());
    }
    name = name.substr(0, name.find('('));
    const size_t last_scope = name.rfind("::");
    return last_scope == std::string::npos ? name : name.substr(last_scope + 2);
  }

  // Routines of the library itself: their code lies under src/, outside the platform layer.
  static bool in_library(const std::string& location) {
    const std::string sources = std::string(JQR_SOURCE_DIR) + "/src/";
    return location.rfind(sources, 0) == 0 && location.rfind(sources + "platform/", 0) != 0;
  }

  // The text of "file:line:column", without its indentation.
  static std::string source_line(const std::string& location) {
    static std::map<std::string, std::vector<std::string>> files;
    const size_t line_at = location.find(':');
    if (line_at == std::string::npos) return "";
    const std::string file = location.substr(0, line_at);
    const int line = std::atoi(location.c_str() + line_at + 1);
    auto found = files.find(file);
    if (found == files.end()) {
      std::vector<std::string> lines;
      std::ifstream in(file);
      for (std::string text; std::getline(in, text);) lines.push_back(text);
      found = files.emplace(file, std::move(lines)).first;
    }
    if (line < 1 || line > static_cast<int>(found->second.size())) return "";
    const std::string& text = found->second[static_cast<size_t>(line - 1)];
    const size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? "" : text.substr(start);
  }

  static std::map<void*, std::vector<Frame>>& cache() {
    static std::map<void*, std::vector<Frame>> resolved;
    return resolved;
  }

  // Names every kept return address not named yet, with one run of the symbolizer.
  static void resolve_kept_frames() {
    std::string command = "llvm-symbolizer --inlining --demangle --obj='" + program_path() + "'";
    std::vector<void*> asked;
    for (int i = 0; i < depth(); ++i) {
      if (cache().contains(frames()[i])) continue;
      char address[32];
      std::snprintf(
          address, sizeof address, " 0x%lx",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frames()[i]) - load_bias() - 1));
      command += address;
      asked.push_back(frames()[i]);
      cache()[frames()[i]];
    }
    if (asked.empty()) return;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return;
    // Per address: pairs of lines, the routine and then where in it the address lies, the
    // innermost inlined routine first; a blank line ends the address.
    size_t current = 0;
    std::string routine;
    bool routine_line = true;
    for (char line[4096]; std::fgets(line, sizeof line, pipe) != nullptr;) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text.empty()) {
        ++current;
        routine_line = true;
        continue;
      }
      if (routine_line) {
        routine = text;
      } else if (current < asked.size() && in_library(text) && !bare_name(routine).empty()) {
        cache()[asked[current]].push_back({bare_name(routine), source_line(text)});
      }
      routine_line = !routine_line;
    }
    pclose(pipe);
  }

  // The routines at one return address, innermost inlined one first.
  static const std::vector<Frame>& frames_at(void* frame) {
    resolve_kept_frames();
    return cache()[frame];
  }
};

}  // namespace jqr::test
