// jqr_bench_pair: times two commands as whole processes in turn, A B A B ..., and prints each
// one's wall time, CPU time and peak resident size, and the ratio A/B taken pair by pair, so
// that a comparison holds while the machine's speed drifts.
//
//   jqr_bench_pair [-n RUNS] [--warmup N] --vs 'COMMAND B' -- COMMAND A ...
//
// COMMAND B is one string split into words as a shell would split it (quotes and backslashes),
// but neither command runs under a shell.  Their standard output goes to /dev/null.  Each row
// is "<what> <min> <median> <max>":
//
//   A wall s   0.101 0.104 0.110
//   A/B wall   0.95 0.97 1.02
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace {

using jqr::bench::ChildRun;
using jqr::bench::Command;

struct Options {
  int runs = 5;
  int warmup = 1;
  std::vector<std::string> a;
  std::vector<std::string> b;
};

// Words of `line` as a shell splits them: blanks part words, single quotes keep everything,
// double quotes keep everything but a backslash before '"' or '\', a backslash outside quotes
// keeps the byte after it.  Nothing when a quote is left open.
std::optional<std::vector<std::string>> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '\'' || c == '"') {
      const size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      for (size_t j = i + 1; j < close; ++j) {
        const bool escaped = c == '"' && line[j] == '\\' && j + 1 < close &&
                             (line[j + 1] == '"' || line[j + 1] == '\\');
        word += line[escaped ? ++j : j];
      }
      i = close;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool parse_count(const char* text, int low, int high, int* value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = static_cast<int>(parsed);
  return true;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "-n") {
      if (!parse_count(value, 1, 1000, &o.runs)) return std::nullopt;
    } else if (arg == "--warmup") {
      if (!parse_count(value, 0, 100, &o.warmup)) return std::nullopt;
    } else if (arg == "--vs") {
      auto words = split_words(value);
      if (!words || words->empty()) return std::nullopt;
      o.b = std::move(*words);
    } else {
      return std::nullopt;
    }
  }
  for (++i; i < argc; ++i) o.a.emplace_back(argv[i]);
  if (o.a.empty() || o.b.empty()) return std::nullopt;
  return o;
}

ChildRun run_quietly(const std::vector<std::string>& argv) {
  Command c;
  c.argv = argv;
  c.stdout_path = "/dev/null";
  return jqr::bench::run_child(c);
}

void print_row(const char* what, const std::vector<double>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::printf("%-12s %.4f %.4f %.4f\n", what, *low, jqr::bench::median(values), *high);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(
        stderr, "usage: jqr_bench_pair [-n RUNS] [--warmup N] --vs 'COMMAND B' -- COMMAND A ...\n");
    return 2;
  }
  const Options& o = *options;
  struct Side {
    std::vector<double> wall, user, system, peak_mib;
    std::vector<int> exit_codes;
  } a, b;
  std::vector<double> ratios;
  for (int run = 0; run < o.warmup + o.runs; ++run) {
    const ChildRun ra = run_quietly(o.a);
    const ChildRun rb = run_quietly(o.b);
    if (!ra.started || !rb.started) {
      std::fprintf(stderr, "jqr_bench_pair: cannot start %s\n",
                   (ra.started ? o.b : o.a).front().c_str());
      return 2;
    }
    if (run < o.warmup) continue;
    for (auto [side, r] : {std::pair{&a, &ra}, std::pair{&b, &rb}}) {
      side->wall.push_back(r->wall_seconds);
      side->user.push_back(r->user_seconds);
      side->system.push_back(r->system_seconds);
      side->peak_mib.push_back(static_cast<double>(r->max_rss_kib) / 1024);
      side->exit_codes.push_back(r->exit_code);
    }
    ratios.push_back(rb.wall_seconds > 0 ? ra.wall_seconds / rb.wall_seconds : 0);
  }
  std::printf("runs %d after %d not counted\n", o.runs, o.warmup);
  print_row("A wall s", a.wall);
  print_row("A user s", a.user);
  print_row("A sys s", a.system);
  print_row("A peak MiB", a.peak_mib);
  print_row("B wall s", b.wall);
  print_row("B user s", b.user);
  print_row("B sys s", b.system);
  print_row("B peak MiB", b.peak_mib);
  print_row("A/B wall", ratios);
  for (auto [name, side] : {std::pair{"A", &a}, std::pair{"B", &b}}) {
    for (const int code : side->exit_codes) {
      if (code != 0) {
        std::printf("note: %s exited with %d in at least one run\n", name, code);
        break;
      }
    }
  }
  return 0;
}
