// Support for the tests of the metrics listeners: a plain HTTP/1.0 GET over a loopback
// socket, a strict reader of the Prometheus text exposition (version 0.0.4) that checks
// every line, and promtool's own check when Debian's prometheus package put it there.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace tfs_test {

struct HttpReply {
    int status = -1;          // -1: no answer (connection refused, cut, unreadable)
    std::string content_type;
    std::string body;
};

// "METHOD PATH" to 127.0.0.1:port; reads the answer to the end of the connection.
inline HttpReply HttpRequest(int port, const std::string& path,
                             const std::string& method = "GET") {
    HttpReply reply;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return reply;
    }
    const std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        close(fd);
        return reply;
    }
    std::string raw;
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    const size_t head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos || raw.size() < 12) {
        return reply;
    }
    reply.status = atoi(raw.c_str() + 9);
    reply.body = raw.substr(head_end + 4);
    const std::string head = raw.substr(0, head_end + 2);
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        const size_t end = head.find("\r\n", at + 2);
        if (end == std::string::npos) break;
        std::string line = head.substr(at + 2, end - at - 2);
        std::string lower;
        for (char c : line.substr(0, line.find(':'))) lower += static_cast<char>(tolower(c));
        if (lower == "content-type") {
            size_t value = line.find(':') + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            reply.content_type = line.substr(value);
        }
    }
    return reply;
}

// The samples of an exposition text, keyed "name{labels}" as written, after checking every
// line: "# HELP name text" and "# TYPE name counter|gauge" once per family and before its
// samples, samples only of declared families and in one block per family, valid metric and
// label names, label values quoted with only \\, \" and \n escaped, one label name once per
// sample, the same labels never twice in a family, counters named "..._total" with values
// that are whole numbers, every line ending in a line feed. False with `error` naming the
// line.
inline bool ParseExposition(const std::string& text, std::map<std::string, double>& samples,
                            std::string& error) {
    samples.clear();
    auto valid_name = [](const std::string& name, bool label) {
        if (name.empty()) return false;
        for (size_t i = 0; i < name.size(); ++i) {
            const char c = name[i];
            const bool ok = isalpha(static_cast<unsigned char>(c)) || c == '_' ||
                            (c == ':' && !label) || (i > 0 && isdigit(static_cast<unsigned char>(c)));
            if (!ok) return false;
        }
        return true;
    };
    if (!text.empty() && text.back() != '\n') {
        error = "the text does not end with a line feed";
        return false;
    }
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::set<std::string> sampled;    // families with a sample written
    std::string current;              // family of the last sample or comment
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(number) + " (" + line + "): " + why;
            return false;
        };
        if (line.empty()) return fail("empty line");
        if (line[0] == '#') {
            const bool help = line.rfind("# HELP ", 0) == 0;
            const bool type = line.rfind("# TYPE ", 0) == 0;
            if (!help && !type) return fail("a comment that is neither HELP nor TYPE");
            const std::string rest = line.substr(7);
            const size_t space = rest.find(' ');
            if (space == std::string::npos) return fail("no text after the name");
            const std::string name = rest.substr(0, space);
            const std::string what = rest.substr(space + 1);
            if (!valid_name(name, false)) return fail("invalid metric name");
            const bool seen = helped.count(name) || types.count(name);
            if (seen && current != name) return fail("the family was already written");
            if (sampled.count(name)) return fail("HELP or TYPE after the family's samples");
            if (help) {
                if (!helped.insert(name).second) return fail("a second HELP");
                for (size_t i = 0; i < what.size(); ++i) {
                    if (what[i] == '\\' && (i + 1 >= what.size() ||
                                            (what[i + 1] != '\\' && what[i + 1] != 'n'))) {
                        return fail("a bad escape in the help text");
                    }
                    if (what[i] == '\\') ++i;
                }
            } else {
                if (types.count(name)) return fail("a second TYPE");
                if (what != "counter" && what != "gauge") return fail("an unknown type");
                types[name] = what;
            }
            current = name;
            continue;
        }
        size_t at = 0;
        while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
        const std::string name = line.substr(0, at);
        if (!valid_name(name, false)) return fail("invalid metric name");
        if (!types.count(name)) return fail("a sample of a family without TYPE");
        if (!helped.count(name)) return fail("a sample of a family without HELP");
        if (current != name) return fail("a sample outside its family's block");
        std::string labels;
        if (at < line.size() && line[at] == '{') {
            const size_t open = at++;
            std::set<std::string> names;
            for (;;) {
                if (at < line.size() && line[at] == '}') break;
                size_t eq = line.find('=', at);
                if (eq == std::string::npos) return fail("a label without '='");
                const std::string label = line.substr(at, eq - at);
                if (!valid_name(label, true)) return fail("invalid label name");
                if (!names.insert(label).second) return fail("a label given twice");
                at = eq + 1;
                if (at >= line.size() || line[at] != '"') return fail("an unquoted label value");
                ++at;
                for (;;) {
                    if (at >= line.size()) return fail("an unclosed label value");
                    if (line[at] == '"') break;
                    if (line[at] == '\\') {
                        if (at + 1 >= line.size() ||
                            (line[at + 1] != '\\' && line[at + 1] != '"' && line[at + 1] != 'n')) {
                            return fail("a bad escape in a label value");
                        }
                        ++at;
                    }
                    ++at;
                }
                ++at;
                if (at < line.size() && line[at] == ',') {
                    ++at;
                    continue;
                }
                if (at >= line.size() || line[at] != '}') return fail("labels not closed");
            }
            labels = line.substr(open, at + 1 - open);
            ++at;
        }
        if (at >= line.size() || line[at] != ' ') return fail("no space before the value");
        const std::string value = line.substr(at + 1);
        char* stop = nullptr;
        errno = 0;
        const double number_value = strtod(value.c_str(), &stop);
        if (value.empty() || *stop != '\0' || errno != 0) return fail("the value is not a number");
        if (types[name] == "counter") {
            if (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0) {
                return fail("a counter not named ..._total");
            }
            if (value.find_first_not_of("0123456789") != std::string::npos) {
                return fail("a counter value that is not a whole number");
            }
        }
        if (!samples.emplace(name + labels, number_value).second) return fail("a sample twice");
        sampled.insert(name);
    }
    return true;
}

// promtool's verdict on the text ("promtool check metrics"): -1 when promtool is not
// installed, else its exit status, with what it said in `output`.
inline int PromtoolCheck(const std::string& text, std::string& output) {
    const char* promtool = "/usr/bin/promtool";
    if (access(promtool, X_OK) != 0) return -1;
    char in_path[] = "/tmp/tfs_promtool_in_XXXXXX";
    char out_path[] = "/tmp/tfs_promtool_out_XXXXXX";
    int in = mkstemp(in_path);
    int out = mkstemp(out_path);
    if (in < 0 || out < 0) return -2;
    if (write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -2;
    lseek(in, 0, SEEK_SET);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execl(promtool, promtool, "check", "metrics", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    close(in);
    close(out);
    output.clear();
    if (FILE* f = fopen(out_path, "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) output.append(buffer, n);
        fclose(f);
    }
    unlink(in_path);
    unlink(out_path);
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// The samples of one scrape, keyed by name and labels as written ("x_total{a=\"b\"}").
using MetricSamples = std::map<std::string, double>;

// The samples served at port's /metrics; a test failure when the answer is not 200 with
// valid exposition text (promtool's check included when it is installed).
inline MetricSamples ScrapeMetrics(int port) {
    MetricSamples samples;
    HttpReply reply = HttpRequest(port, "/metrics");
    EXPECT_EQ(reply.status, 200) << "port " << port;
    EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4; charset=utf-8");
    std::string error;
    EXPECT_TRUE(ParseExposition(reply.body, samples, error)) << error << "\n" << reply.body;
    std::string said;
    const int verdict = PromtoolCheck(reply.body, said);
    if (verdict != -1) {
        EXPECT_EQ(verdict, 0) << "promtool: " << said << "\n" << reply.body;
    }
    return samples;
}

// The value of one sample, -1 when the text has none of that name and labels.
inline double SampleValue(const MetricSamples& samples, const std::string& key) {
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
}

}  // namespace tfs_test
