// qorv_bench: each card operation through the library against the direct sequence of the same
// module calls, on SoftHSM2 tokens with 0, 100 and 500 extra certificates.
//
//   qorv_bench [--tokens DIR] [--certs 0,100,500] [--seconds S] [--only REGEX] [--tsv FILE]
//              [--no-log-stream] [Google Benchmark flags]
//   qorv_bench --check [--tokens DIR] [--certs ...]      the two sides make the same calls
//   qorv_bench --count CASE --certs N [--tokens DIR]     one call for callgrind; its log lines
//   qorv_bench --line-cost SINK [--tokens DIR] [--certs N]   the log's cost per line (TSV)
//   qorv_bench --line-vs-write SINK [--tokens DIR] [--certs N]   the same lines against one
//                                                        bare write(2) of their bytes (TSV)
//   qorv_bench --list                                    the cases
//   qorv_bench --card DIR --tsv FILE                     APDUs of both sides on the virtual
//                                                        card of scripts/pcsc-card.sh
//
// Each benchmark alternates the two sides call by call (library first, then direct first), so
// that a drift of the machine touches both alike, and reports the medians and their ratio.
// The log stand-in writes to /dev/null unless QORV_LOG_FILE names another file (scripts/bench.sh
// names a file on disk); --no-log-stream has it format each line, once as always, and then
// neither assemble the line nor write it.
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "card.h"
#include "log_capture.h"
#include "module.h"
#include "operations.h"
#include "tokens.h"

namespace {

using bench::Case;
using bench::Inputs;
using bench::Outcome;
using bench::Token;

constexpr double kLibraryTarget = 1.03;  // the library within 3 % of the direct sequence
constexpr int kWarmupPairs = 2;
constexpr int kMinPairs = 25;
constexpr int kMaxPairs = 400;

struct Options {
  std::string tokens;
  std::vector<int> certs = {0, 100, 500};
  double seconds = 4.0;  // of alternating calls per case
  std::string only = ".*";
  std::string tsv;
  bool check = false;
  bool list = false;
  bool log_stream = true;
  std::string count;
  std::string line_cost;           // the sink's name in the table
  std::string line_against_write;  // the same, side by side with a bare write(2)
  std::string card;                // the virtual card's folder
};

// One registered benchmark and what it measured.
struct Entry {
  Case c;
  const Token* token = nullptr;
  Inputs in;
  int pairs = 0;
  double library_ms = 0;
  double direct_ms = 0;
  double ratio = 0;
  double ratio_p25 = 0;
  double ratio_p75 = 0;
  std::string error;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const double position = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<size_t>(position);
  const size_t above = std::min(below + 1, values.size() - 1);
  const double weight = position - static_cast<double>(below);
  return values[below] * (1 - weight) + values[above] * weight;
}

template <typename F>
double seconds_of(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void measure(benchmark::State& state, Entry* e) {
  bench::select_token(*e->token);
  const CK_FUNCTION_LIST& module = *bench::module();
  Outcome library_out;
  Outcome direct_out;
  auto library = [&] { bench::run_library(e->c.op, e->in, &library_out); };
  auto direct = [&] { bench::run_direct(module, e->c.op, e->in, &direct_out); };
  for (int i = 0; i < kWarmupPairs; ++i) {
    library();
    direct();
  }
  std::vector<double> library_s;
  std::vector<double> direct_s;
  std::vector<double> ratios;
  bool library_first = true;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    double l = 0;
    double d = 0;
    if (library_first) {
      l = seconds_of(library);
      d = seconds_of(direct);
    } else {
      d = seconds_of(direct);
      l = seconds_of(library);
    }
    library_first = !library_first;
    state.SetIterationTime(l);
    library_s.push_back(l);
    direct_s.push_back(d);
    ratios.push_back(l / d);
  }
  const std::string wrong = bench::judge(e->c, *e->token, e->in, library_out);
  const std::string wrong_direct = bench::judge(e->c, *e->token, e->in, direct_out);
  if (!wrong.empty() || !wrong_direct.empty()) {
    e->error = "library: " + (wrong.empty() ? "ok" : wrong) +
               ", direct: " + (wrong_direct.empty() ? "ok" : wrong_direct);
    state.SkipWithError(e->error.c_str());
    return;
  }
  e->pairs = static_cast<int>(library_s.size());
  e->library_ms = percentile(library_s, 0.5) * 1e3;
  e->direct_ms = percentile(direct_s, 0.5) * 1e3;
  e->ratio = e->library_ms / e->direct_ms;
  e->ratio_p25 = percentile(ratios, 0.25);
  e->ratio_p75 = percentile(ratios, 0.75);
  state.counters["library_ms"] = e->library_ms;
  state.counters["direct_ms"] = e->direct_ms;
  state.counters["ratio"] = e->ratio;
}

// The console output of Google Benchmark, followed by the table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(const std::vector<std::unique_ptr<Entry>>& entries, std::string tsv)
      : entries_(entries), tsv_(std::move(tsv)) {}

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    std::ostringstream table;
    table << "case\tcerts\tlibrary_ms\tdirect_ms\tratio\tratio_p25\tratio_p75\tpairs\n";
    (void)std::printf("\n%-20s %6s %11s %11s %7s  %s\n", "case", "certs", "library ms", "direct ms",
                      "ratio", "target: library within 3 % of direct");
    for (const auto& e : entries_) {
      if (e->pairs == 0) {
        (void)std::printf("%-20s %6d %s\n", e->c.name().c_str(), e->token->extra_certs,
                          e->error.empty() ? "not run" : e->error.c_str());
        continue;
      }
      (void)std::printf("%-20s %6d %11.3f %11.3f %7.3f  %s\n", e->c.name().c_str(),
                        e->token->extra_certs, e->library_ms, e->direct_ms, e->ratio,
                        e->ratio <= kLibraryTarget ? "met" : "MISSED");
      table << e->c.name() << '\t' << e->token->extra_certs << '\t' << e->library_ms << '\t'
            << e->direct_ms << '\t' << e->ratio << '\t' << e->ratio_p25 << '\t' << e->ratio_p75
            << '\t' << e->pairs << '\n';
    }
    if (!tsv_.empty()) {
      std::ofstream(tsv_) << table.str();
    }
  }

 private:
  const std::vector<std::unique_ptr<Entry>>& entries_;
  std::string tsv_;
};

std::vector<int> parse_sizes(const std::string& text) {
  std::vector<int> sizes;
  std::istringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    sizes.push_back(std::atoi(item.c_str()));
  }
  return sizes;
}

// Takes this program's own flags out of argv and leaves Google Benchmark's.
Options parse_options(int* argc, char** argv) {
  Options o;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < *argc;
    if (arg == "--tokens" && has_value) {
      o.tokens = argv[++i];
    } else if (arg == "--certs" && has_value) {
      o.certs = parse_sizes(argv[++i]);
    } else if (arg == "--seconds" && has_value) {
      o.seconds = std::atof(argv[++i]);
    } else if (arg == "--only" && has_value) {
      o.only = argv[++i];
    } else if (arg == "--tsv" && has_value) {
      o.tsv = argv[++i];
    } else if (arg == "--count" && has_value) {
      o.count = argv[++i];
    } else if (arg == "--card" && has_value) {
      o.card = argv[++i];
    } else if (arg == "--line-cost" && has_value) {
      o.line_cost = argv[++i];
    } else if (arg == "--line-vs-write" && has_value) {
      o.line_against_write = argv[++i];
    } else if (arg == "--check") {
      o.check = true;
    } else if (arg == "--no-log-stream") {
      o.log_stream = false;
    } else if (arg == "--list") {
      o.list = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return o;
}

std::string take_journal() {
  using Take = void (*)(std::string*);
  static auto take = reinterpret_cast<Take>(bench::module_symbol("qorv_recorder_take"));
  std::string journal;
  if (take != nullptr) {
    take(&journal);
  }
  return journal;
}

// Whether two journals hold the same lines, in whatever order.
bool same_lines(const std::string& a, const std::string& b) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> list;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
      list.push_back(line);
    }
    std::sort(list.begin(), list.end());
    return list;
  };
  return lines(a) == lines(b);
}

// Runs each case twice on each side, library first, and compares the calls they made.
int check_sequences(const std::vector<Token>& tokens, const std::regex& only) {
  if (bench::module_symbol("qorv_recorder_take") == nullptr) {
    (void)std::fprintf(stderr, "qorv_bench: the recording module is not loaded\n");
    return 1;
  }
  int failures = 0;
  for (const Token& token : tokens) {
    for (const Case& c : bench::all_cases()) {
      if (!std::regex_search(c.name(), only)) {
        continue;
      }
      Inputs in;
      (void)bench::make_inputs(c, token, &in);
      bench::select_token(token);
      (void)take_journal();
      std::string verdict = "same calls";
      for (int round = 0; round < 2; ++round) {
        Outcome library_out;
        Outcome direct_out;
        bench::run_library(c.op, in, &library_out);
        const std::string library_calls = take_journal();
        bench::run_direct(*bench::module(), c.op, in, &direct_out);
        const std::string direct_calls = take_journal();
        const std::string wrong =
            bench::judge(c, token, in, library_out) + bench::judge(c, token, in, direct_out);
        const bool same_order = library_calls == direct_calls;
        if (wrong.empty() && (same_order || same_lines(library_calls, direct_calls))) {
          if (!same_order) {
            // The module's search order may differ from one session to the next.
            verdict = "same calls (objects found in another order)";
          }
        } else {
          std::ostringstream text;
          text << "DIFFERENT (round " << round + 1 << ")" << (wrong.empty() ? "" : ": ") << wrong
               << "\n--- library\n"
               << library_calls << "--- direct\n"
               << direct_calls;
          verdict = text.str();
          ++failures;
          break;
        }
      }
      (void)std::printf("%-20s certs %-4d %s\n", c.name().c_str(), token.extra_certs,
                        verdict.c_str());
    }
  }
  return failures == 0 ? 0 : 1;
}

// One library call between two toggles of callgrind's collection, after a warm-up call; then,
// uncounted, one more whose log lines are counted. Prints "log_lines N".
int count_one(const std::vector<Token>& tokens, const std::string& name) {
  for (const Case& c : bench::all_cases()) {
    if (c.name() != name) {
      continue;
    }
    Inputs in;
    if (!bench::make_inputs(c, tokens.front(), &in)) {
      return 1;
    }
    bench::select_token(tokens.front());
    Outcome out;
    bench::run_library(c.op, in, &out);
    CALLGRIND_TOGGLE_COLLECT;
    bench::run_library(c.op, in, &out);
    CALLGRIND_TOGGLE_COLLECT;
    const std::string wrong = bench::judge(c, tokens.front(), in, out);
    if (!wrong.empty()) {
      (void)std::fprintf(stderr, "qorv_bench: %s: %s\n", name.c_str(), wrong.c_str());
      return 1;
    }
    hostlog::start_capture();
    bench::run_library(c.op, in, &out);
    hostlog::stop_capture();
    (void)std::printf("log_lines %zu\n", hostlog::captured().size());
    return 0;
  }
  (void)std::fprintf(stderr, "qorv_bench: no case %s\n", name.c_str());
  return 1;
}

// The median time of `rounds` runs of `call`, in seconds.
template <typename F>
double median_seconds(int rounds, F&& call) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    times.push_back(seconds_of(call));
  }
  return percentile(times, 0.5);
}

// What one case logs: its records, each with the bytes the log writes for it (the
// "<letter>/<tag>: " prefix on each of its text's lines, a newline after each), and how to log
// them again.
struct LoggedSet {
  std::string name;
  std::vector<std::string> written;  // one entry per record
  std::function<void()> log;
  size_t bytes() const {
    size_t total = 0;
    for (const std::string& w : written) {
      total += w.size();
    }
    return total;
  }
};

// The bytes the log writes for one record: a prefixed line for each line of its text; a final
// newline of the text only ends its last line.
std::string written_bytes(int priority, const std::string& tag, const std::string& text) {
  const std::string prefix = std::string{hostlog::priority_letter(priority), '/'} + tag + ": ";
  std::string out;
  size_t start = 0;
  do {
    const size_t newline = text.find('\n', start);
    const size_t end = newline == std::string::npos ? text.size() : newline;
    out += prefix;
    out.append(text, start, end - start);
    out += '\n';
    start = end + 1;
  } while (start < text.size());
  return out;
}

// For each case, the records of one library call, logged again through __android_log_print
// (each record's priority, tag and text, formatted with "%s"); then the decrypt native's line
// per input byte ("inputdata[%d] = %d") for blocks of 256 and 512 bytes, as the native writes
// it. Empty when a case has no inputs.
std::vector<LoggedSet> logged_sets(const std::vector<Token>& tokens) {
  std::vector<LoggedSet> sets;
  for (const Case& c : bench::all_cases()) {
    Inputs in;
    if (!bench::make_inputs(c, tokens.front(), &in)) {
      return {};
    }
    bench::select_token(tokens.front());
    Outcome out;
    hostlog::start_capture();
    bench::run_library(c.op, in, &out);
    hostlog::stop_capture();
    auto records = std::make_shared<std::vector<hostlog::Record>>(hostlog::captured());
    LoggedSet set{c.name(), {}, [records] {
                    for (const hostlog::Record& r : *records) {
                      (void)__android_log_print(r.priority, r.tag.c_str(), "%s", r.text.c_str());
                    }
                  }};
    for (const hostlog::Record& r : *records) {
      set.written.push_back(written_bytes(r.priority, r.tag, r.text));
    }
    sets.push_back(std::move(set));
  }
  for (const int block : {256, 512}) {
    auto byte_of = [](int i) { return (i * 151 + 7) & 0xFF; };
    LoggedSet set{"decrypt-native-" + std::to_string(block), {}, [block, byte_of] {
                    for (int i = 0; i < block; ++i) {
                      (void)__android_log_print(ANDROID_LOG_DEBUG,
                                                "qorv-jni:", "inputdata[%d] = %d", i, byte_of(i));
                    }
                  }};
    for (int i = 0; i < block; ++i) {
      set.written.push_back(written_bytes(
          ANDROID_LOG_DEBUG,
          "qorv-jni:", "inputdata[" + std::to_string(i) + "] = " + std::to_string(byte_of(i))));
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

// The log's cost per line on this process's sink: one TSV line for each logged set, with the
// sink, what was logged, its lines, nanoseconds per line, microseconds for all of them, bytes
// per written line. Medians of 101 rounds.
int line_cost(const std::vector<Token>& tokens, const std::string& sink) {
  constexpr int kRounds = 101;
  const std::vector<LoggedSet> sets = logged_sets(tokens);
  if (sets.empty()) {
    return 1;
  }
  (void)std::printf("sink\tlines_of\tlines\tns_per_line\tus_per_call\tbytes_per_line\n");
  for (const LoggedSet& set : sets) {
    set.log();  // warm-up
    const double seconds = median_seconds(kRounds, set.log);
    const auto lines = static_cast<double>(set.written.size());
    (void)std::printf("%s\t%s\t%zu\t%.1f\t%.2f\t%.1f\n", sink.c_str(), set.name.c_str(),
                      set.written.size(), seconds / lines * 1e9, seconds * 1e6,
                      static_cast<double>(set.bytes()) / lines);
  }
  return 0;
}

// The same sink as the log stand-in's, opened as it opens it.
int open_sink() {
  const char* path = std::getenv("QORV_LOG_FILE");
  return path != nullptr && *path != '\0'
             ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
             : dup(STDERR_FILENO);
}

// Each logged set through the log against one bare write(2) of each record's bytes to the same
// sink, round by round, each side first in every other round. One TSV line each: the sink, what
// was logged, its lines, nanoseconds per line through the log and by the bare write (medians),
// the ratio of those, and the middle half of the rounds' ratios.
int line_against_write(const std::vector<Token>& tokens, const std::string& sink) {
  constexpr int kRounds = 301;
  const std::vector<LoggedSet> sets = logged_sets(tokens);
  const int fd = open_sink();
  if (sets.empty() || fd < 0) {
    return 1;
  }
  (void)std::printf(
      "sink\tlines_of\tlines\tlog_ns_per_line\twrite_ns_per_line\tratio\tratio_p25\tratio_p75\n");
  for (const LoggedSet& set : sets) {
    auto bare = [&set, fd] {
      for (const std::string& w : set.written) {
        (void)!write(fd, w.data(), w.size());
      }
    };
    set.log();  // warm-up
    bare();
    std::vector<double> logged;
    std::vector<double> written;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      double l = 0;
      double w = 0;
      if (round % 2 == 0) {
        l = seconds_of(set.log);
        w = seconds_of(bare);
      } else {
        w = seconds_of(bare);
        l = seconds_of(set.log);
      }
      logged.push_back(l);
      written.push_back(w);
      ratios.push_back(l / w);
    }
    const auto lines = static_cast<double>(set.written.size());
    const double log_ns = percentile(logged, 0.5) / lines * 1e9;
    const double write_ns = percentile(written, 0.5) / lines * 1e9;
    (void)std::printf("%s\t%s\t%zu\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f\n", sink.c_str(), set.name.c_str(),
                      set.written.size(), log_ns, write_ns, log_ns / write_ns,
                      percentile(ratios, 0.25), percentile(ratios, 0.75));
  }
  close(fd);
  return 0;
}

// The tokens' folder: the one given, else a temporary one removed at exit.
std::string token_root(const Options& o, std::string* temporary) {
  if (!o.tokens.empty()) {
    return o.tokens;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/qorv-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return "";
  }
  *temporary = pattern;
  return pattern;
}

int run_benchmarks(const Options& o, const std::vector<Token>& tokens, int argc, char** argv) {
  const std::regex only(o.only);
  std::vector<std::unique_ptr<Entry>> entries;
  for (const Token& token : tokens) {
    for (const Case& c : bench::all_cases()) {
      if (!std::regex_search(c.name(), only)) {
        continue;
      }
      auto e = std::make_unique<Entry>();
      e->c = c;
      e->token = &token;
      if (!bench::make_inputs(c, token, &e->in)) {
        (void)std::fprintf(stderr, "qorv_bench: no inputs for %s\n", c.name().c_str());
        return 1;
      }
      // One pair, untimed by the benchmark, sets the number of pairs for the time budget.
      bench::select_token(token);
      Outcome out;
      const double pair = seconds_of([&] {
        bench::run_library(c.op, e->in, &out);
        bench::run_direct(*bench::module(), c.op, e->in, &out);
      });
      const int pairs =
          std::clamp(static_cast<int>(o.seconds / std::max(pair, 1e-6)), kMinPairs, kMaxPairs);
      Entry* raw = e.get();
      benchmark::RegisterBenchmark(
          (c.name() + "/certs:" + std::to_string(token.extra_certs)).c_str(),
          [raw](benchmark::State& state) { measure(state, raw); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(pairs);
      entries.push_back(std::move(e));
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(entries, o.tsv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

int run(int argc, char** argv) {
  Options o = parse_options(&argc, argv);
  if (o.list) {
    for (const Case& c : bench::all_cases()) {
      (void)std::printf("%s\n", c.name().c_str());
    }
    return 0;
  }
  // The log's stream must not set the figure; /dev/null still costs a write per line, as the
  // platform log does.
  (void)setenv("QORV_LOG_FILE", "/dev/null", 0);
  hostlog::set_stream_enabled(o.log_stream);
  if (!o.card.empty()) {
    const int status = bench::card_apdus(o.card, o.tsv);
    bench::reset_module();
    return status;
  }
  if (o.check) {
    // Both sides go through the recording module, which forwards to the real one.
    (void)setenv("QORV_BENCH_REAL_MODULE", bench::module_path().c_str(), 1);
    (void)setenv("QORV_PKCS11_MODULE", QORV_RECORDING_MODULE, 1);
  }
  if (!o.count.empty() && o.certs.size() != 1) {
    (void)std::fprintf(stderr, "qorv_bench: --count needs one --certs size\n");
    return 2;
  }
  std::string temporary;
  const std::string root = token_root(o, &temporary);
  std::vector<Token> tokens;
  int status = 1;
  if (!root.empty() && bench::module() != nullptr &&
      bench::prepare_tokens(root, o.certs, &tokens)) {
    if (o.check) {
      status = check_sequences(tokens, std::regex(o.only));
    } else if (!o.count.empty()) {
      status = count_one(tokens, o.count);
    } else if (!o.line_cost.empty()) {
      status = line_cost(tokens, o.line_cost);
    } else if (!o.line_against_write.empty()) {
      status = line_against_write(tokens, o.line_against_write);
    } else {
      status = run_benchmarks(o, tokens, argc, argv);
    }
  }
  bench::reset_module();
  if (!temporary.empty()) {
    (void)std::system(("rm -rf '" + temporary + "'").c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "qorv_bench: %s\n", e.what());
    return 1;
  }
}
