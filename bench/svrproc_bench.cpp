// Server record processing: received records per second through Processing into one unify
// file, for records of 1 and of 40 lines of 100 bytes, with
//   - pass-through (no FORMAT: the line data is copied as it is), and
//   - FORMAT "%T %H %l\n" with FILE_TIMEFORM "%Y-%m-%d %H:%M:%S.%-" (every line rendered);
// and, as the floor, the fd cache's append of a ready buffer of the pass-through size (what
// one record costs when nothing but its one write is done). Pass-through is also measured as
// tidefssvr runs it (BM_PassThroughNoted): each write noted as under way in a delivery state
// before it is made and the record's number stored after it. Prints the rates and their
// ratios after the table, all measured in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/tfs_dbg.h"
#include "lib/tfs_fdcache.h"
#include "server/tfs_svr_delivered.h"
#include "server/tfs_svr_info.h"
#include "server/tfs_svr_proc.h"
#include "tests/support/tidefssvr_records.h"

namespace {

struct BenchWorld {
    std::string root;
    TfsFdCache cache;
    std::map<std::string, std::unique_ptr<TfsSvrInfo>> confs;

    BenchWorld() {
        char tmpl[] = "/tmp/tfs_svrbench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        root = tmpl;
        if (!cache.Initialize()) abort();
        Add("passthrough", "");
        Add("format", "FORMAT = \"%T %H %l\\n\"\nFILE_TIMEFORM = \"%Y-%m-%d %H:%M:%S.%-\"\n");
    }
    ~BenchWorld() {
        cache.Close();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void Add(const std::string& name, const std::string& keys) {
        std::string ini = root + "/" + name + ".ini";
        FILE* fp = fopen(ini.c_str(), "w");
        if (fp == nullptr) abort();
        fprintf(fp, "[TIDEFSSVR]\nFILE_BASEDIR = %s/out\nFILE_UNIFY = %s.log\n%s", root.c_str(),
                name.c_str(), keys.c_str());
        fclose(fp);
        auto conf = std::make_unique<TfsSvrInfo>();
        if (!conf->Load(ini.c_str(), nullptr)) abort();
        confs[name] = std::move(conf);
    }
};

BenchWorld& world() {
    static BenchWorld w;
    return w;
}

std::string MakeRecord(int lines) {
    std::vector<svr_test_line> list;
    for (int i = 0; i < lines; ++i) {
        std::string text = "2026-12-21T10:00:00 app[4242]: request " + std::to_string(i) + " done ";
        while (text.size() < 99) text += 'x';
        list.push_back(svr_test_text_line(text + "\n"));
    }
    return svr_test_record(svr_test_key("logs/app.log", "4242"), svr_test_value(list));
}

void SetRates(benchmark::State& state, int lines) {
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["lines/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * lines, benchmark::Counter::kIsRate);
}

void RunProcessing(benchmark::State& state, const char* name) {
    const int lines = static_cast<int>(state.range(0));
    TfsSvrInfo* conf = world().confs.at(name).get();
    const std::string base = conf->GetUnifyPath();
    const std::string record = MakeRecord(lines);
    truncate(base.c_str(), 0);
    for (auto _ : state) {
        if (!Processing(conf, nullptr, nullptr, &world().cache, true, base, record.data(),
                        record.size())) {
            state.SkipWithError("Processing refused the record");
            break;
        }
    }
    SetRates(state, lines);
    truncate(base.c_str(), 0);
}

void BM_PassThrough(benchmark::State& state) { RunProcessing(state, "passthrough"); }

void BM_PassThroughNoted(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    TfsSvrInfo* conf = world().confs.at("passthrough").get();
    const std::string base = conf->GetUnifyPath();
    const std::string record = MakeRecord(lines);
    const std::string state_path = world().root + "/noted" + std::to_string(lines) + ".delivered";
    TfsSvrDelivered delivered;
    std::string error;
    if (delivered.Open(state_path, error) != TfsSvrDelivered::OpenResult::kOpened) {
        state.SkipWithError(error.c_str());
        return;
    }
    truncate(base.c_str(), 0);
    uint64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        delivered.Begin(0x5eed, sequence);
        if (!Processing(conf, nullptr, nullptr, &world().cache, true, base, record.data(),
                        record.size(), nullptr, &delivered)) {
            state.SkipWithError("Processing refused the record");
            break;
        }
        delivered.Store(0x5eed, sequence);
    }
    SetRates(state, lines);
    truncate(base.c_str(), 0);
}
void BM_FormatTHl(benchmark::State& state) { RunProcessing(state, "format"); }

void BM_WriteFloor(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    const std::string path = world().root + "/out/floor.log";
    std::string text;
    for (int i = 0; i < lines; ++i) text += std::string(99, 'x') + "\n";
    for (auto _ : state) {
        if (!world().cache.Write(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666, text.data(),
                                 text.size())) {
            state.SkipWithError("write failed");
            break;
        }
    }
    SetRates(state, lines);
    truncate(path.c_str(), 0);
}

// What the delivery state adds to one record, alone: the write noted as under way and the
// number stored (stores into the map), beside the system call it spares, an lseek to the end
// of the output file to learn its length.
void BM_DeliveryNote(benchmark::State& state) {
    const std::string state_path = world().root + "/note.delivered";
    const std::string path = world().root + "/out/floor.log";
    TfsSvrDelivered delivered;
    std::string error;
    if (delivered.Open(state_path, error) != TfsSvrDelivered::OpenResult::kOpened) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        delivered.Begin(0x5eed, sequence);
        delivered.BeforeWrite(path.c_str(), 1, 2, sequence * 100, 100);
        delivered.Store(0x5eed, sequence);
    }
}

void BM_LseekEnd(benchmark::State& state) {
    const std::string path = world().root + "/out/floor.log";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(lseek(fd, 0, SEEK_END));
    close(fd);
}

BENCHMARK(BM_DeliveryNote);
BENCHMARK(BM_LseekEnd);
BENCHMARK(BM_WriteFloor)->Arg(1)->Arg(40);
BENCHMARK(BM_PassThrough)->Arg(1)->Arg(40);
BENCHMARK(BM_PassThroughNoted)->Arg(1)->Arg(40);
BENCHMARK(BM_FormatTHl)->Arg(1)->Arg(40);

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // A single run, or the median of repeated runs (--benchmark_repetitions).
        for (const Run& run : runs) {
            if (!run.aggregate_name.empty() && run.aggregate_name != "median") continue;
            auto found = run.counters.find("records/s");
            if (found != run.counters.end()) rates[run.run_name.str()] = found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    tfs_dbg_mode = TFSDBG_SILENT;
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* lines : {"1", "40"}) {
        const double floor = reporter.rates[std::string("BM_WriteFloor/") + lines];
        const double pass = reporter.rates[std::string("BM_PassThrough/") + lines];
        const double form = reporter.rates[std::string("BM_FormatTHl/") + lines];
        const double noted = reporter.rates[std::string("BM_PassThroughNoted/") + lines];
        if (floor > 0 && pass > 0 && form > 0) {
            printf("%2s line(s) per record: write floor %10.0f, pass-through %10.0f, "
                   "%%T %%H %%l %10.0f records/s\n", lines, floor, pass, form);
            printf("   pass-through / floor %.2f, format / pass-through %.2f\n", pass / floor,
                   form / pass);
            if (noted > 0) {
                printf("   pass-through with the delivery state %10.0f records/s, / pass-through "
                       "%.2f\n", noted, noted / pass);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
