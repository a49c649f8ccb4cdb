// Throughput beside the copying tools, and instructions per input byte under callgrind.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "process.h"
#include "runner.h"

namespace jqr::bench {
namespace {

// Tool numbers tie the throughput code together: 0 is the converter, 1 dd, 2 cat, 3 tr and 4
// iconv. The switch in time_tool, the times and mbps arrays, the printed columns and the findings
// taken from ratio(1), ratio(3) and ratio(4) share this order, so adding or moving a tool means
// changing them together.
constexpr int kToolCount = 5;

// Seconds of one file-to-file run of tool `t`; negative when it failed.
double time_tool(const Settings& s, int t, const std::string& doc, const std::string& out,
                 Findings& f, const std::string& what) {
  ::unlink(out.c_str());
  // The converter reports its own seconds, while the tools below are timed from outside by
  // run_child. A failed conversion becomes -1, which the caller drops.
  if (t == 0) {
    const ConversionReport r = convert_document_file(s, doc, out);
    return conversion_ok(r, f, what) ? r.seconds : -1;
  }
  Command c;
  switch (t) {
    case 1:
      c.argv = {"dd", "if=" + doc, "of=" + out, "bs=8k", "status=none"};
      break;
    case 2:
      c.argv = {"cat", doc};
      c.stdout_path = out;
      break;
    case 3:
      c.argv = {"tr", "a-z", "A-Z"};
      c.stdin_path = doc;
      c.stdout_path = out;
      break;
    default:
      c.argv = {"iconv", "-f", "CP437", "-t", "UTF-8", doc};
      c.stdout_path = out;
      break;
  }
  // Done after the old output is unlinked and before the child starts, so its cost stays out of
  // the wall time returned.
  settle_page_cache();
  const ChildRun run = run_child(c);
  return run.exit_code == 0 ? run.wall_seconds : -1;
}

void print_throughput_header() {
  std::printf("%-8s %9s %9s %9s %9s %9s   %7s %7s %7s %7s\n", "document", "jqr18t", "dd bs=8k",
              "cat", "tr", "iconv437", "/dd", "/cat", "/tr", "/iconv");
  std::printf("%-8s %9s %9s %9s %9s %9s   %7s %7s %7s %7s\n", "", "MB/s", "MB/s", "MB/s", "MB/s",
              "MB/s", "ratio", "ratio", "ratio", "ratio");
}

}  // namespace

// Takes the median time of each tool per document kind and turns it into MB/s and ratios. The
// tools alternate within a run, so a slow spell of the machine is spread over them instead of
// hitting one tool.
void throughput_section(const Settings& s, Findings& f) {
  std::printf(
      "\n== Throughput: %s documents, file to file, page cache warm, median of %d runs "
      "(MB = 10^6 bytes)\n",
      size_text(s.size).c_str(), s.runs);
  print_throughput_header();
  for (DocKind kind : kAllKinds) {
    const std::string doc = ensure_document(s, kind, s.size);
    const std::string name(kind_name(kind));
    std::vector<double> times[kToolCount];
    // Run 0 warms the page cache and is not counted; the tools take turns within every run.
    for (int run = 0; run <= s.runs; ++run) {
      for (int t = 0; t < kToolCount; ++t) {
        const std::string out = s.dir + "/out-" + name + "-" + std::to_string(t);
        const double seconds = time_tool(s, t, doc, out, f, name);
        // With 5 runs the loop makes six rounds and counts five. A failed run adds nothing, so a
        // tool's list can be shorter than s.runs or even empty.
        if (run > 0 && seconds > 0) times[t].push_back(seconds);
        if (run == s.runs) ::unlink(out.c_str());
      }
    }
    double mbps[kToolCount];
    for (int t = 0; t < kToolCount; ++t) {
      const double m = median(times[t]);
      // For example, 256 MiB is 268435456 bytes, so a median of 0.5 s gives about 537 MB/s. The
      // test on m keeps a zero time out of the division.
      mbps[t] = m > 0 ? static_cast<double>(s.size) / m / 1e6 : 0;
    }
    // Above 1 means the converter was faster: 800 MB/s against 400 gives 2.00. A tool without a
    // throughput gives 0 instead of a division by zero.
    auto ratio = [&](int t) { return mbps[t] > 0 ? mbps[0] / mbps[t] : 0; };
    std::printf("%-8s %9.0f %9.0f %9.0f %9.0f %9.0f   %7.2f %7.2f %7.2f %7.2f\n", name.c_str(),
                mbps[0], mbps[1], mbps[2], mbps[3], mbps[4], ratio(1), ratio(2), ratio(3),
                ratio(4));
    if (kind == DocKind::plain) f.plain_vs_dd = ratio(1);
    if (kind == DocKind::tokens) {
      f.tokens_vs_tr = ratio(3);
      f.tokens_vs_iconv = ratio(4);
    }
    if (kind == DocKind::headers) f.headers_vs_tr = ratio(3);
    if (kind == DocKind::columns) f.columns_mbps = mbps[0];
  }
  std::printf(
      "ratio: jqr18t throughput / the tool's, on the same file in the same run. "
      "jqr18t is timed around JQRT (its copy of the document is made before the clock "
      "starts); the tools as whole processes.\n");
}

namespace {

// The collected instruction count of a callgrind profile ("totals:" or "summary:").
double callgrind_total(const std::string& path) {
  // A profile that cannot be opened yields no lines, so the result stays -1 and the caller prints
  // "no profile".
  std::ifstream in(path);
  std::string line;
  double summary = -1;
  while (std::getline(in, line)) {
    // A "totals:" line wins at once; a "summary:" value is only kept in case none follows. The
    // offsets 7 and 8 skip the labels, and atof passes over the blanks after them.
    if (line.rfind("totals:", 0) == 0) return std::atof(line.c_str() + 7);
    if (line.rfind("summary:", 0) == 0) summary = std::atof(line.c_str() + 8);
  }
  return summary;
}

}  // namespace

void instructions_section(const Settings& s, Findings& f) {
  std::printf("\n== Instructions per input byte (callgrind, inside JQRT only), %s documents\n",
              size_text(s.small_size).c_str());
  // Returning here leaves the per-byte findings at the values they came in with.
  if (!have_program("valgrind")) {
    std::printf("valgrind not found: skipped\n");
    return;
  }
  std::printf("%-8s %16s %12s\n", "document", "instructions", "per byte");
  for (DocKind kind : kAllKinds) {
    const std::string name(kind_name(kind));
    const std::string doc = ensure_document(s, kind, s.small_size);
    const std::string profile = s.dir + "/callgrind-" + name + ".out";
    const std::string out = s.dir + "/out-cg-" + name;
    ::unlink(profile.c_str());
    // The toggle limits counting to the time inside JQRT, so start-up and file preparation outside
    // it are left out. The old profile was deleted first, so a run that writes none cannot pass
    // off an earlier count as its own.
    const ConversionReport r =
        convert_document_file(s, doc, out,
                              {"valgrind", "--tool=callgrind", "--toggle-collect=JQRT",
                               "--callgrind-out-file=" + profile});
    ::unlink(out.c_str());
    // valgrind cannot run every build (one with the address sanitizer, say): no count then,
    // and no failure of the filter.
    Findings under_valgrind;
    const double total = conversion_ok(r, under_valgrind, name) ? callgrind_total(profile) : -1;
    if (total < 0) {
      std::printf("%-8s %16s\n", name.c_str(), "no profile");
      continue;
    }
    // The divisor is the requested size: 83886080 instructions over 8 MiB (8388608 bytes) give
    // 10.00.
    const double per_byte = total / static_cast<double>(s.small_size);
    std::printf("%-8s %16.0f %12.2f\n", name.c_str(), total, per_byte);
    if (kind == DocKind::plain) f.plain_instructions_per_byte = per_byte;
    if (kind == DocKind::tokens) f.tokens_instructions_per_byte = per_byte;
    if (kind == DocKind::columns) f.columns_instructions_per_byte = per_byte;
  }
}

}  // namespace jqr::bench
