// Line conversion cost: one 200-byte line tested against
//   - a default-deny rule with ten expression entries of which only the last matches (nine
//     failed regexec calls, one match and a rewrite into a new buffer), and
//   - a default-deny rule with one plain entry that matches (a substring search; the line is
//     passed on without a copy).
// Prints lines per second for each and their ratio, measured in one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/tfs_info.h"
#include "client/tfs_match.h"

namespace {

// 199 visible bytes and a line feed; the expressions look for the user and id fields.
std::vector<char> MakeLine() {
    std::string line = "2026-12-21T10:00:00.123 host-17 app[4242]: GET /api/v1/items?page=3 ";
    line += "user=alice id=90210 ";
    while (line.size() < 199) line += 'x';
    line += '\n';
    std::vector<char> data(line.begin(), line.end());
    data.push_back('\0');
    return data;
}

std::unique_ptr<tfs_rule> MakeRule(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto rule = std::make_unique<tfs_rule>();
    rule->deny_default = true;
    for (const auto& [compptn, replaceptn] : entries) {
        tfs_match_pattern* entry = build_tfs_match_pattern(compptn.c_str(), replaceptn.c_str());
        if (!entry) {
            fprintf(stderr, "pattern refused: %s\n", compptn.c_str());
            std::exit(1);
        }
        rule->match_list.push_back(entry);
    }
    return rule;
}

void RunLines(benchmark::State& state, const tfs_rule& rule, bool expect_copy) {
    std::vector<char> line = MakeLine();
    size_t outlen = 0;
    for (auto _ : state) {
        char* out = CvtPushData(line.data(), line.size(), &rule, outlen);
        benchmark::DoNotOptimize(out);
        if (!out || (out != line.data()) != expect_copy) {
            state.SkipWithError("unexpected conversion result");
            break;
        }
        if (out != line.data()) free(out);
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void BM_TenExpressionsLastMatches(benchmark::State& state) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 9; ++i) {
        entries.push_back({"\"code=" + std::to_string(500 + i) + " (fatal|panic)[a-z]*\"", ""});
    }
    entries.push_back({"\"user=([a-z]+) id=([0-9]+)\"", "\"$1:$2\""});
    auto rule = MakeRule(entries);
    RunLines(state, *rule, true);
}
BENCHMARK(BM_TenExpressionsLastMatches);

void BM_PlainEntryPassesUnchanged(benchmark::State& state) {
    auto rule = MakeRule({{"user=alice", ""}});
    RunLines(state, *rule, false);
}
BENCHMARK(BM_PlainEntryPassesUnchanged);

// Keeps each benchmark's rate so that the ratio can be printed after the table.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto found = run.counters.find("lines/s");
            if (found != run.counters.end()) rates[run.benchmark_name()] = found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double regex = reporter.rates["BM_TenExpressionsLastMatches"];
    const double plain = reporter.rates["BM_PlainEntryPassesUnchanged"];
    if (regex > 0 && plain > 0) {
        printf("ten expressions, last matches : %12.0f lines/s\n", regex);
        printf("one plain entry, unchanged    : %12.0f lines/s\n", plain);
        printf("plain / expressions           : %12.1f x\n", plain / regex);
    }
    benchmark::Shutdown();
    return 0;
}
