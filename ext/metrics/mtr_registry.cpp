/*
 * Keeps metrics grouped in families and writes them out as text. AddCounter and AddGauge both go
 * through Add, which validates the names, renders the labels once and stores a pointer to the
 * caller's object; Render later reads the current values through these pointers. mutex_ guards the
 * family list, not the values, which are atomics that change without it.
 */
#include "ext/metrics/mtr_registry.h"

#include <cctype>

namespace {

// A raw line feed would end the HELP line early, and a bare backslash could read as an escape.
// Double quotes stay as they are, since help text is not quoted.
std::string escape_help(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Tests ASCII ranges directly, so the locale has no say. "a9" passes and "9a" fails, as a digit
// needs i > 0; "a:b" passes as a metric name but not as a label.
bool MtrValidName(const std::string& name, bool is_label) {
    if (name.empty()) return false;
    if (is_label && name.size() >= 2 && name[0] == '_' && name[1] == '_') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                            (c == ':' && !is_label);
        const bool digit = c >= '0' && c <= '9';
        if (!(letter || (digit && i > 0))) return false;
    }
    return true;
}

std::string MtrEscapeLabelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

bool MtrRegistry::AddCounter(const std::string& name, const std::string& help,
                             const MtrLabels& labels, const MtrCounter* counter,
                             std::string& error) {
    return Add(name, help, labels, counter, nullptr, error);
}

bool MtrRegistry::AddGauge(const std::string& name, const std::string& help,
                           const MtrLabels& labels, const MtrGauge* gauge, std::string& error) {
    return Add(name, help, labels, nullptr, gauge, error);
}

bool MtrRegistry::Add(const std::string& name, const std::string& help, const MtrLabels& labels,
                      const MtrCounter* counter, const MtrGauge* gauge, std::string& error) {
    if (!MtrValidName(name, false)) {
        error = "metric name(" + name + ") is not valid";
        return false;
    }
    // AddCounter and AddGauge pass null for the other kind, so past this check exactly one pointer
    // is set, which Render relies on.
    if (counter == nullptr && gauge == nullptr) {
        error = "metric " + name + " has no value";
        return false;
    }
    // Built before the lock is taken. Labels a=x and b=y give {a="x",b="y"}; no labels leave it
    // empty, without braces.
    std::string rendered;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (!MtrValidName(labels[i].first, true)) {
            error = "metric " + name + ": label name(" + labels[i].first + ") is not valid";
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            if (labels[j].first == labels[i].first) {
                error = "metric " + name + ": label " + labels[i].first + " is given twice";
                return false;
            }
        }
        rendered += i == 0 ? "{" : ",";
        rendered += labels[i].first + "=\"" + MtrEscapeLabelValue(labels[i].second) + "\"";
    }
    if (!rendered.empty()) rendered += "}";

    std::lock_guard<std::mutex> hold(mutex_);
    Family* family = nullptr;
    for (Family& known : families_) {
        if (known.name == name) family = &known;
    }
    const bool is_counter = counter != nullptr;
    if (family == nullptr) {
        families_.push_back(Family{name, help, is_counter, {}});
        // Nothing is added to families_ after this, so the pointer into the vector stays valid.
        family = &families_.back();
    } else if (family->is_counter != is_counter || family->help != help) {
        error = "metric " + name + " is already registered with another type or help";
        return false;
    }
    // A family made just above has no samples, so this cannot fail for it and leave an empty
    // family behind.
    for (const Sample& sample : family->samples) {
        if (sample.labels == rendered) {
            error = "metric " + name + rendered + " is registered twice";
            return false;
        }
    }
    family->samples.push_back(Sample{rendered, counter, gauge});
    return true;
}

std::string MtrRegistry::Render() const {
    // Held for the whole text, so no registration moves the vectors meanwhile. The values are
    // relaxed loads and may come from slightly different moments.
    std::lock_guard<std::mutex> hold(mutex_);
    std::string out;
    out.reserve(families_.size() * 160);
    for (const Family& family : families_) {
        out += "# HELP " + family.name + " " + escape_help(family.help) + "\n";
        out += "# TYPE " + family.name + (family.is_counter ? " counter\n" : " gauge\n");
        for (const Sample& sample : family.samples) {
            out += family.name;
            out += sample.labels;
            out += ' ';
            out += sample.counter ? std::to_string(sample.counter->Value())
                                  : std::to_string(sample.gauge->Value());
            out += '\n';
        }
    }
    return out;
}
