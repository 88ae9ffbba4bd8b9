// Counters and gauges of one program and their text exposition (the Prometheus text format,
// version 0.0.4).
//
// A counter or gauge is one atomic word: a hot path changes it with one relaxed atomic add,
// with no lock and no allocation. Each sits on a cache line of its own, so that threads that
// count different events do not contend for one line. The objects have constant initialisation, so they may be
// globals used before main. A registry names them for the exposition: each sample is a family
// name, a help text, a type and its labels, pointing to an object that must outlive the
// registry's use (the listener that renders it). Registration takes a lock; it is meant for
// the start (or the rare new label, such as a new peer), rendering takes the same lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class alignas(64) MtrCounter {
public:
    constexpr MtrCounter() = default;
    MtrCounter(const MtrCounter&) = delete;
    MtrCounter& operator=(const MtrCounter&) = delete;

    void Add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

class alignas(64) MtrGauge {
public:
    constexpr MtrGauge() = default;
    MtrGauge(const MtrGauge&) = delete;
    MtrGauge& operator=(const MtrGauge&) = delete;

    void Set(int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
    void Add(int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    void Sub(int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
    int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

using MtrLabels = std::vector<std::pair<std::string, std::string>>;

class MtrRegistry {
public:
    MtrRegistry() = default;
    MtrRegistry(const MtrRegistry&) = delete;
    MtrRegistry& operator=(const MtrRegistry&) = delete;

    // False with `error` set when the name or a label name is not a valid metric name, when
    // the family exists with another type or help, or when the same labels are given twice.
    bool AddCounter(const std::string& name, const std::string& help, const MtrLabels& labels,
                    const MtrCounter* counter, std::string& error);
    bool AddGauge(const std::string& name, const std::string& help, const MtrLabels& labels,
                  const MtrGauge* gauge, std::string& error);

    // The exposition text: per family "# HELP", "# TYPE" and its samples, families in the
    // order of their first registration.
    std::string Render() const;

private:
    struct Sample {
        std::string labels;   // rendered: {a="b",c="d"} or empty
        const MtrCounter* counter = nullptr;
        const MtrGauge* gauge = nullptr;
    };
    struct Family {
        std::string name;
        std::string help;
        bool is_counter = true;
        std::vector<Sample> samples;
    };
    bool Add(const std::string& name, const std::string& help, const MtrLabels& labels,
             const MtrCounter* counter, const MtrGauge* gauge, std::string& error);

    mutable std::mutex mutex_;
    std::vector<Family> families_;
};

// A metric or label name: [a-zA-Z_:][a-zA-Z0-9_:]* (labels without ':' and not starting "__").
bool MtrValidName(const std::string& name, bool is_label);
// A label value in the exposition: backslash, double quote and line feed escaped.
std::string MtrEscapeLabelValue(const std::string& value);
