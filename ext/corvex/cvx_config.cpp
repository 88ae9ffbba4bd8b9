/*
 * Turns the CORVEX section of an INI, YAML or JSON source into a checked CvxNodeConfig.
 * LoadCvxNodeConfig and CheckCvxNodeConfig both run load_config, and a null or set `findings`
 * pointer decides whether a refused key ends the run or is noted and passed over. The INI and YAML
 * readers hand their keys to set_key, which judges one value by itself; finish then runs once over
 * the filled config for defaults and for rules that span keys. An `error` string passed down by
 * reference carries the reason for a failure back up.
 */
#include "ext/corvex/cvx_config.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/tfs_dbg.h"
#include "base/tfs_ini.h"
#include "base/tfs_util.h"
#include "base/tfs_yaml.h"
#include "ext/corvex/conf/cvx_conf.h"
#include "ext/metrics/mtr_address.h"

namespace {

// A unix socket path holds at most 107 bytes; ZeroMQ adds nothing to it.
constexpr size_t kMaxSocketPath = 107;

// Trims carriage returns too, so a value from a CRLF file compares cleanly. Blank or empty text
// has to return early: substr with npos as its start would throw.
std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Gives refusals one shape, for example "CORVEX section: MODE is not set; use SERVER or SLAVE".
// Callers that know a file and line put place() in front of it.
std::string section_error(const std::string& key, const std::string& what) {
    return std::string(CVX_SECTION) + " section: " + key + " " + what;
}

// Writes `out` only on success, so a refused number leaves the config's default standing. The cast
// is lossless only while callers pass bounds that fit an int. Base 10 is fixed, so "010" is ten,
// not octal eight.
bool parse_int(const std::string& text, long low, long high, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so a value left by an
    // earlier call would otherwise look like a failure here.
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

// "123", "64K", "256M", "2G", "1T" (powers of 1024; case-insensitive).
bool parse_size(const std::string& text, uint64_t& out) {
    // A digit must come first because strtoull itself skips blanks and takes a sign: "-1" would
    // wrap round to a huge unsigned number instead of failing.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (errno != 0) return false;
    int shift = 0;
    switch (toupper(static_cast<unsigned char>(*end))) {
        case '\0': break;
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        case 'T': shift = 40; break;
        default: return false;
    }
    // One suffix letter may follow the digits and nothing after it: "64K" passes, "64KB" does not.
    // The `*end` test comes first so that end[1] is not read past the terminator.
    if (*end && end[1] != '\0') return false;
    // Catches bits that the shift would push out. For T the limit is 2^24 - 1, so "16777215T"
    // still fits while "16777216T" would be 2^64 and shift to zero.
    if (value > (~0ULL >> shift)) return false;
    out = static_cast<uint64_t>(value) << shift;
    return true;
}

// The name becomes part of the default socket path, so it must stay a single harmless path
// component: no slash, and not "." or "..".
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    // The unsigned char matters: passing a negative char to isalnum is undefined behaviour, and
    // bytes above 127 are negative where char is signed.
    for (unsigned char c : name) {
        if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return name != "." && name != "..";
}

// One key of the section, the same for every source form.
bool set_key(CvxNodeConfig& config, const std::string& raw_key, const std::string& raw_value,
             std::string& error) {
    // Keys are folded to upper case, but the value keeps its case because paths and names depend
    // on it. Branches that take a keyword fold their own copy.
    std::string key = upper(trim(raw_key));
    std::string value = trim(raw_value);
    if (key.empty()) {
        error = section_error("(empty)", "is not a key");
        return false;
    }
    // This list, the message below and the if chain must change together. A key listed here
    // without a branch of its own would fall through to the final return and be accepted without
    // effect.
    static const char* const kKnown[] = {"MODE",  "NAME",       "LOCAL",     "LISTEN",
                                         "SERVER", "REPLICA",   "HWM",       "METRICS",
                                         "SPOOL",  "SPOOL_SIZE", "SPOOL_SYNC",
                                         "MAX_RECORD", "COMPRESS",
                                         "CURVE",  "CURVE_SECRET", "CURVE_CLIENTS",
                                         "CURVE_SERVER_KEY"};
    bool known = false;
    for (const char* k : kKnown) known = known || key == k;
    if (!known) {
        error = section_error(key, "is not a known key (MODE, NAME, LOCAL, LISTEN, SERVER, "
                                   "REPLICA, HWM, METRICS, SPOOL, SPOOL_SIZE, SPOOL_SYNC, "
                                   "MAX_RECORD, COMPRESS, CURVE, CURVE_SECRET, CURVE_CLIENTS, CURVE_SERVER_KEY)");
        return false;
    }
    // Past this point the value has at least one character, which the value[0] and value.back()
    // tests below rely on.
    if (value.empty()) {
        error = section_error(key, "has no value");
        return false;
    }
    if (key == "MODE") {
        std::string mode = upper(value);
        if (mode == "SERVER") {
            config.mode = CVX_MODE_SERVER;
        } else if (mode == "SLAVE") {
            config.mode = CVX_MODE_SLAVE;
        } else {
            error = section_error(key, "(" + value + ") is unknown; use SERVER or SLAVE");
            return false;
        }
    } else if (key == "NAME") {
        if (!valid_name(value)) {
            error = section_error(key, "(" + value +
                                           ") may hold only letters, digits, \".\", \"_\" "
                                           "and \"-\" (at most 64)");
            return false;
        }
        config.name = value;
    } else if (key == "LOCAL") {
        // A bare "/" is refused as well, since it also ends in a slash.
        if (value[0] != '/' || value.size() > kMaxSocketPath || value.back() == '/') {
            error = section_error(key, "(" + value +
                                           ") must be an absolute socket path of at most 107 "
                                           "bytes");
            return false;
        }
        config.local = value;
    } else if (key == "LISTEN") {
        // Stored unchecked: whether LISTEN matters depends on MODE, which may come later in the
        // section. finish parses it.
        config.listen = value;
    } else if (key == "SERVER") {
        // Entries are appended, so repeated SERVER lines and lists add up, while the other keys
        // keep their last value. Empty pieces are dropped: "a:1, b:2," gives "a:1" and "b:2". A
        // value of commas alone adds nothing and passes here; finish then refuses a SLAVE without
        // servers.
        size_t start = 0;
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            std::string entry = trim(value.substr(start, comma == std::string::npos
                                                             ? std::string::npos
                                                             : comma - start));
            if (!entry.empty()) config.servers.push_back(entry);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (key == "REPLICA") {
        // Only the fixed range is tested here; finish lowers the count to what the number of
        // SERVER entries allows.
        if (!parse_int(value, 0, 64, config.replica)) {
            error = section_error(key, "(" + value + ") must be a number from 0 to 64");
            return false;
        }
    } else if (key == "HWM") {
        if (!parse_int(value, 1, 10000000, config.hwm)) {
            error = section_error(key, "(" + value + ") must be a number from 1 to 10000000");
            return false;
        }
    } else if (key == "SPOOL") {
        if (value[0] != '/' || value.back() == '/' || value.size() > PATH_MAX / 2) {
            error = section_error(key, "(" + value + ") must be an absolute directory path");
            return false;
        }
        config.spool = value;
    } else if (key == "SPOOL_SIZE") {
        // The suffix is applied before the range test: "256M" becomes 268435456 and passes, while
        // "512K" becomes 524288, which is below the 1M minimum.
        if (!parse_size(value, config.spool_size) || config.spool_size < kMinSpoolBytes ||
            config.spool_size > kMaxSpoolBytes) {
            error = section_error(key, "(" + value + ") must be a size from 1M to 1T (a number "
                                           "of bytes, or with K, M, G or T)");
            return false;
        }
    } else if (key == "MAX_RECORD") {
        if (!parse_size(value, config.max_record) || config.max_record < kMinMaxRecord ||
            config.max_record > kMaxMaxRecord) {
            error = section_error(key, "(" + value + ") must be a size from 64K to 1G (a number "
                                           "of bytes, or with K, M or G)");
            return false;
        }
    } else if (key == "COMPRESS") {
        const std::string how = upper(value);
        if (how != "NONE" && how != "ZSTD") {
            error = section_error(key, "(" + value + ") must be NONE or ZSTD");
            return false;
        }
        config.compress = how == "ZSTD";
    } else if (key == "SPOOL_SYNC") {
        if (!parse_int(value, 0, 3600000, config.spool_sync_ms)) {
            error = section_error(key, "(" + value + ") must be milliseconds from 0 (never) to "
                                           "3600000");
            return false;
        }
    } else if (key == "CURVE") {
        std::string on = upper(value);
        if (on == "ON") {
            config.curve = CVX_CURVE_ON;
        } else if (on == "OFF") {
            config.curve = CVX_CURVE_OFF;
        } else {
            error = section_error(key, "(" + value + ") must be ON or OFF");
            return false;
        }
    } else if (key == "CURVE_SECRET" || key == "CURVE_CLIENTS") {
        // Only the form of the path is tested; neither the key file nor the directory is opened
        // here. Unlike SPOOL, a trailing slash is allowed, since CURVE_CLIENTS names a directory.
        if (value[0] != '/' || value.size() > PATH_MAX / 2) {
            error = section_error(key, "(" + value + ") must be an absolute path");
            return false;
        }
        (key == "CURVE_SECRET" ? config.curve_secret : config.curve_clients) = value;
    } else if (key == "CURVE_SERVER_KEY") {
        // Both forms land in the same string, and nothing in the config records which one was
        // given.
        if (value.size() != 40 && value[0] != '/') {
            error = section_error(key, "(" + value + ") must be a public key (40 characters "
                                           "of Z85 text) or the absolute path of a .pub file");
            return false;
        }
        config.curve_server_key = value;
    } else if (key == "METRICS") {
        std::string host;
        std::string port;
        std::string why;
        // Parsing serves only as a test: host and port are dropped, and the text is stored as
        // written, not respelled as LISTEN and SERVER are.
        if (!MtrParseAddress(value, host, port, why)) {
            error = section_error(key, "(" + value + ") " + why);
            return false;
        }
        config.metrics = value;
    }
    return true;
}

// "file:line: " for a finding; "file: " without a line.
std::string place(const std::string& file, int line) {
    // With "a.conf" and 12 this gives "a.conf:12: ", with only the line "12: ", and with neither
    // an empty string, so callers can prepend the result without testing it.
    std::string out = file.empty() ? std::string() : file + ":";
    if (line > 0) out += std::to_string(line) + ":";
    return out.empty() ? out : out + " ";
}

// A section no program reads: a warning at a start, a finding of a check (`findings` set).
void note_unknown_section(const std::string& where, const std::string& name, bool ini,
                          std::vector<std::string>* findings) {
    // At a start this is no more than a warning, because the file is shared and a stray section
    // does not affect the node being loaded.
    const std::string text =
        where + "unknown section " + name + " is read by no program (known: " +
        (ini ? "[CORVEX], [TIDEFS], [TIDEFS_RULE], [TIDEFS_RULE_DIR], [TIDEFSSVR])"
             : "CORVEX, TIDEFS, TIDEFSSVR)");
    if (findings) {
        findings->push_back(text);
    } else {
        TFSWAN("%s", text.c_str());
    }
}

// Reads the INI form. A check (`findings` set) notes each refused key and goes on; a start
// stops at the first with `error` set.
bool load_ini(const char* path, CvxNodeConfig& config, bool& found, std::string& error,
              std::vector<std::string>* findings) {
    strlst_t lines;
    strlst_t loaded;
    tfs_ini_origin_list origins;
    if (!read_ini_file_contents(path, lines, loaded, &origins)) {
        error = std::string("Could not read configuration file(") + path + ")";
        return false;
    }
    const std::string header = std::string("[") + CVX_SECTION + "]";
    bool inside = false;
    bool in_section = false;
    size_t index = 0;
    for (const std::string& line : lines) {
        // `origins` runs parallel to `lines`, so the index must advance for each line, before any
        // of the `continue` branches below.
        const tfs_ini_origin& at = origins[index++];
        if (!line.empty() && line.front() == '[') {
            // Recomputed at each header, so a later foreign section ends this one, and a second
            // CORVEX section adds its keys to the same config.
            inside = line == header;
            in_section = true;
            found = found || inside;
            if (!cvx_is_known_ini_section(line)) {
                note_unknown_section(place(at.file, at.line), line, true, findings);
            }
            continue;
        }
        if (!inside) {
            // Keys inside another section belong to its reader and are skipped silently. Keys
            // before the first header belong to no section, and only a check mentions them.
            if (!in_section && findings) {
                findings->push_back(place(at.file, at.line) + "key line(" + line +
                                    ") before the first section is read by no program");
            }
            continue;
        }
        std::string key;
        std::string value;
        parse_ini_keyvalue(line, key, value);
        // set_key knows no position, so a finding gets file and line here, while a start returns
        // the bare text. Clearing `error` afterwards marks the refusal as dealt with.
        if (!set_key(config, key, value, error)) {
            if (!findings) return false;
            findings->push_back(place(at.file, at.line) + error);
            error.clear();
        }
    }
    return true;
}

// Consumes the value of the CORVEX key: a mapping of scalars or sequences of scalars. A check
// (`findings` set) notes each refused key, placed in `source`, and goes on.
bool load_yaml_section(yaml_parser_t* parser, CvxNodeConfig& config, std::string& error,
                       std::vector<std::string>* findings, const std::string& source) {
    // Fetches one event, which the caller must delete exactly once; after a failure there is none
    // to delete. libyaml counts lines from zero, hence the + 1.
    auto next = [&](yaml_event_t& event) {
        if (!yaml_parser_parse(parser, &event)) {
            error = place(findings ? source : std::string(),
                          static_cast<int>(parser->problem_mark.line) + 1) +
                    CVX_SECTION + " section: YAML syntax error (" +
                    (parser->problem ? parser->problem : "unknown") + ")";
            return false;
        }
        return true;
    };
    // A refused key: the end of a start, a finding of a check.
    int key_line = 0;
    // Returns true when the loop may go on. Clearing `error` matters beyond this function:
    // load_config takes a non-empty text as the reason if LoadYaml fails later, and would report a
    // refusal already noted.
    auto refused = [&]() {
        if (!findings) return false;
        findings->push_back(place(source, key_line) + error);
        error.clear();
        return true;
    };
    // Copies the bytes by length, so the string outlives the event, whose buffer is freed by
    // yaml_event_delete.
    auto text_of = [](const yaml_event_t& event) {
        return std::string(reinterpret_cast<const char*>(event.data.scalar.value),
                           event.data.scalar.length);
    };
    yaml_event_t event;
    if (!next(event)) return false;
    // The type has to be saved first, since deleting the event also clears the struct.
    bool is_mapping = event.type == YAML_MAPPING_START_EVENT;
    yaml_event_delete(&event);
    if (!is_mapping) {
        error = std::string(CVX_SECTION) + " section: must be a mapping of keys";
        return false;
    }
    for (;;) {
        if (!next(event)) return false;
        if (event.type == YAML_MAPPING_END_EVENT) {
            yaml_event_delete(&event);
            return true;
        }
        // Faults of structure, here and below, end a check as well as a start. Only values that
        // set_key refuses can be noted and passed over.
        if (event.type != YAML_SCALAR_EVENT) {
            yaml_event_delete(&event);
            error = std::string(CVX_SECTION) + " section: keys must be plain scalars";
            return false;
        }
        // Folded here already because the sequence branch compares the key with "SERVER" before
        // set_key sees it.
        std::string key = upper(text_of(event));
        // Taken from the key's own event before it is deleted. Every refused entry of a SERVER
        // list is therefore placed at the line of the key, not at that of the entry.
        key_line = static_cast<int>(event.start_mark.line) + 1;
        yaml_event_delete(&event);
        if (!next(event)) return false;
        if (event.type == YAML_SCALAR_EVENT) {
            std::string value = text_of(event);
            yaml_event_delete(&event);
            if (!set_key(config, key, value, error) && !refused()) return false;
        } else if (event.type == YAML_SEQUENCE_START_EVENT && key == "SERVER") {
            yaml_event_delete(&event);
            // Each list entry goes through set_key as if SERVER had been repeated, so an entry may
            // itself hold a comma-separated list and an empty entry is refused. An empty list adds
            // no servers.
            for (;;) {
                if (!next(event)) return false;
                if (event.type == YAML_SEQUENCE_END_EVENT) {
                    yaml_event_delete(&event);
                    break;
                }
                if (event.type != YAML_SCALAR_EVENT) {
                    yaml_event_delete(&event);
                    error = section_error(key, "entries must be host:port scalars");
                    return false;
                }
                std::string value = text_of(event);
                yaml_event_delete(&event);
                if (!set_key(config, key, value, error) && !refused()) return false;
            }
        } else {
            yaml_event_delete(&event);
            error = section_error(key, key == "SERVER" ? "takes a host:port or a list of them"
                                                       : "takes a single value");
            return false;
        }
    }
}

// The CURVE keys belong together: a secret key and, by mode, the keys of the peers.
bool finish_curve(CvxNodeConfig& config, std::string& error) {
    // The mode decides which key names the peers: a SERVER needs the directory of its clients'
    // keys, a SLAVE the key of its servers. MODE must be settled before this runs.
    const bool server = config.mode == CVX_MODE_SERVER;
    const std::string& peers = server ? config.curve_clients : config.curve_server_key;
    const char* peers_key = server ? "CURVE_CLIENTS" : "CURVE_SERVER_KEY";
    const char* other_key = server ? "CURVE_SERVER_KEY" : "CURVE_CLIENTS";
    // The key meant for the other mode is only warned about; its value stays in the config.
    if (!(server ? config.curve_server_key : config.curve_clients).empty()) {
        TFSWAN("%s section: %s is ignored by a %s node.", CVX_SECTION, other_key,
               CvxModeName(config.mode));
    }
    // OFF wins over any keys given. The secret is cleared so that an empty curve_secret means no
    // CURVE, whatever the section held.
    if (config.curve == CVX_CURVE_OFF) {
        if (!config.curve_secret.empty() || !peers.empty()) {
            TFSWAN("%s section: CURVE = OFF: the CURVE keys given are not used.", CVX_SECTION);
        }
        config.curve_secret.clear();
        return true;
    }
    // Without a secret, CURVE is an error if it was asked for, either by ON or by naming the
    // peers' keys. With none of these, the mode stays UNSET and the links run without CURVE.
    if (config.curve_secret.empty()) {
        if (config.curve == CVX_CURVE_ON || !peers.empty()) {
            error = section_error("CURVE_SECRET", "is not set; CURVE needs this node's secret "
                                                  "key file (corvex -k DIR/NAME writes one)");
            return false;
        }
        return true;
    }
    if (peers.empty()) {
        error = section_error(peers_key, server ? "is not set; CURVE needs the directory of "
                                                  "the SLAVE nodes' public keys"
                                                : "is not set; CURVE needs the SERVER nodes' "
                                                  "public key");
        return false;
    }
    // A secret with peers' keys switches CURVE on even when the key CURVE was not given, so UNSET
    // remains only for a section without CURVE.
    config.curve = CVX_CURVE_ON;
    return true;
}

// The order counts: the mode selects the CURVE and address rules, the default socket path needs
// the name, and the lock and default spool paths need the socket path. It stops at the first
// fault, so it adds at most one finding to a check.
bool finish(CvxNodeConfig& config, std::string& error) {
    if (config.mode == CVX_MODE_UNSET) {
        error = section_error("MODE", "is not set; use SERVER or SLAVE");
        return false;
    }
    if (!finish_curve(config, error)) return false;
    if (config.name.empty()) {
        // Host names may hold characters a path should not; keep the safe ones.
        std::string host = get_local_hostname();
        // For example "web/1" becomes "web_1". What still fails valid_name, such as an empty name
        // or one longer than 64 characters, is replaced by "localhost".
        for (char& c : host) {
            if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
        }
        config.name = valid_name(host) ? host : "localhost";
    }
    if (config.local.empty()) {
        config.local = CvxDefaultLocalPath(config.mode, config.name);
        config.local_is_default = true;
    }
    config.lock = config.local + ".lock";
    std::string endpoint;
    bool ipv6 = false;
    std::string why;
    if (config.mode == CVX_MODE_SERVER) {
        if (config.listen.empty()) {
            error = section_error("LISTEN", "is not set; a SERVER node needs host:port to "
                                            "listen on");
            return false;
        }
        if (!CvxTcpEndpoint(config.listen, true, endpoint, ipv6, why)) {
            error = section_error("LISTEN", "(" + config.listen + ") " + why);
            return false;
        }
        config.listen = endpoint.substr(6);
        if (!config.servers.empty()) {
            TFSWAN("%s section: SERVER entries are ignored by a SERVER node.", CVX_SECTION);
        }
        // A SERVER node is done here. The replica limit and the default spool directory below
        // apply to a SLAVE only.
        return true;
    }
    if (config.servers.empty()) {
        error = section_error("SERVER", "is not set; a SLAVE node needs at least one SERVER "
                                        "entry");
        return false;
    }
    for (size_t i = 0; i < config.servers.size(); ++i) {
        if (!CvxTcpEndpoint(config.servers[i], false, endpoint, ipv6, why)) {
            error = section_error("SERVER", "(" + config.servers[i] + ") " + why);
            return false;
        }
        // One spelling per address, so that duplicates show and every slave that lists the
        // same servers builds the same ring.
        config.servers[i] = endpoint.substr(6);
        for (size_t j = 0; j < i; ++j) {
            if (config.servers[j] == config.servers[i]) {
                error = section_error("SERVER", "(" + config.servers[i] + ") is given twice");
                return false;
            }
        }
    }
    // Copies go to servers other than the first, so three entries allow two replicas and REPLICA =
    // 5 becomes 2. The list is not empty here, so the limit is never negative.
    int most = static_cast<int>(config.servers.size()) - 1;
    if (config.replica > most) {
        TFSWAN("%s section: REPLICA(%d) is more than the %d other SERVER nodes; using %d.",
               CVX_SECTION, config.replica, most, most);
        config.replica = most;
    }
    if (!config.listen.empty()) {
        TFSWAN("%s section: LISTEN is ignored by a SLAVE node.", CVX_SECTION);
    }
    // "/run/a.sock" leads to "/run/a.spool"; a LOCAL without that ending, such as "/run/a", just
    // gets ".spool" appended.
    if (config.spool.empty()) {
        // Beside the LOCAL socket, in the directory whose safety the node checks anyway.
        const std::string suffix = ".sock";
        std::string base = config.local;
        if (base.size() > suffix.size() &&
            base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
            base.resize(base.size() - suffix.size());
        }
        config.spool = base + ".spool";
        config.spool_is_default = true;
    }
    return true;
}

}  // namespace

// Values other than the two real modes print as UNSET, so the result is never null and can go
// straight into a log format.
const char* CvxModeName(CvxNodeMode mode) {
    switch (mode) {
        case CVX_MODE_SERVER: return "SERVER";
        case CVX_MODE_SLAVE: return "SLAVE";
        default: return "UNSET";
    }
}

// The user id keeps nodes of different users apart, and mode and name keep one user's nodes apart:
// user 1000 with a SLAVE named web1 gets /tmp/corvex-1000/slave-web1.sock. Any mode but SERVER
// counts as a slave.
std::string CvxDefaultLocalPath(CvxNodeMode mode, const std::string& name) {
    std::string lower = mode == CVX_MODE_SERVER ? "server" : "slave";
    return "/tmp/corvex-" + std::to_string(geteuid()) + "/" + lower + "-" + name + ".sock";
}

bool CvxTcpEndpoint(const std::string& hostport, bool for_bind, std::string& endpoint,
                    bool& ipv6, std::string& error) {
    std::string text = hostport;
    if (text.rfind("tcp://", 0) == 0) text = text.substr(6);
    // The last colon divides host and port, because an IPv6 host holds colons itself: "[::1]:7000"
    // splits into "[::1]" and "7000". A colon in front means an empty host and is refused, so
    // host.front() below is valid.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "must be host:port";
        return false;
    }
    std::string host = text.substr(0, colon);
    int port = 0;
    if (!parse_int(text.substr(colon + 1), 1, 65535, port)) {
        error = "has no port from 1 to 65535";
        return false;
    }
    ipv6 = false;
    if (host.front() == '[') {
        // The size test refuses "[]", which has both brackets but no address.
        if (host.back() != ']' || host.size() < 3) {
            error = "has an unclosed IPv6 bracket";
            return false;
        }
        // Unbracketed "::1:7000" would be ambiguous, as its last group could be the port or part
        // of the address, so the next branch refuses it.
        ipv6 = true;
    } else if (host.find(':') != std::string::npos) {
        error = "writes an IPv6 address without brackets";
        return false;
    }
    if (host == "*" && !for_bind) {
        error = "names no host to connect to";
        return false;
    }
    // A semicolon would change the meaning of the endpoint: ZeroMQ reads it as the divider between
    // a source address and the peer's.
    for (unsigned char c : host) {
        if (isspace(c) || c == '/' || c == ';') {
            error = "holds a character a host name cannot";
            return false;
        }
    }
    endpoint = "tcp://" + host + ":" + std::to_string(port);
    return true;
}

namespace {

// The first syntax fault of a YAML/JSON source, placed at the line libyaml marks; "" when the
// whole text parses (or cannot be opened: the load says so).
std::string yaml_syntax_fault(const char* text, bool is_string) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return "";
    FILE* fp = nullptr;
    if (!TfsYamlSetInput(&parser, text, is_string, &fp)) {
        yaml_parser_delete(&parser);
        return "";
    }
    std::string fault;
    for (;;) {
        yaml_event_t event;
        // A failed parse yields no event, so the loop leaves without deleting one. The parser's
        // problem text must be copied into `fault` before the parser is deleted.
        if (!yaml_parser_parse(&parser, &event)) {
            fault = place(is_string ? "(JSON text)" : text,
                          static_cast<int>(parser.problem_mark.line) + 1) +
                    "YAML/JSON syntax error: " +
                    (parser.problem ? parser.problem : "unknown problem");
            break;
        }
        const bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        if (end) break;
    }
    // The parser goes before the file it reads from is closed.
    yaml_parser_delete(&parser);
    if (fp != nullptr) fclose(fp);
    return fault;
}

// Reads the configuration. A check (`findings` set) notes every fault it can and goes on; a
// start stops at the first, with `error` set.
bool load_config(const char* text, CvxNodeConfig& config, std::string& error,
                 std::vector<std::string>* findings) {
    // Starts from defaults, so a config object used before cannot add its old SERVER entries to
    // the new list.
    config = CvxNodeConfig();
    int type = check_cvxconf_type(text);
    if (type == CVXCONF_NONE) {
        error = "No configuration file or JSON text was given.";
        return false;
    }
    if (type == CVXCONF_UNUSABLE) {
        error = std::string("Configuration(") + text +
                ") is neither a readable configuration file nor JSON text.";
        return false;
    }
    bool found = false;
    if (type == CVXCONF_INI_FILE) {
        // During a check this fails only when the file cannot be read; refused keys are already in
        // `findings` by then.
        if (!load_ini(text, config, found, error, findings)) return false;
    } else {
        const bool is_string = type == CVXCONF_JSON_STRING;
        const std::string source = is_string ? "(JSON text)" : text;
        // A check first parses the whole text, so that a syntax fault outside the section is also
        // reported with its line. After such a fault nothing more is loaded or checked.
        if (findings) {
            error = yaml_syntax_fault(text, is_string);
            if (!error.empty()) return false;
        }
        // Kept apart from `error` so that a failure inside the section can be told from one in
        // LoadYaml itself, which leaves it empty and gets the general message below.
        std::string section_failure;
        bool loaded = LoadYaml(
            text, is_string, CVX_SECTION,
            [&](yaml_parser_t* parser) {
                found = true;
                return load_yaml_section(parser, config, section_failure, findings, source);
            },
            [&](const std::string& key, int line) {
                if (!cvx_is_known_top_key(key)) {
                    note_unknown_section(place(source, line), key, false, findings);
                }
            });
        if (!loaded) {
            error = section_failure.empty()
                        ? std::string("Could not read configuration(") + text + ")"
                        : section_failure;
            return false;
        }
    }
    if (!found) {
        error = std::string("There is no ") + CVX_SECTION + " section in configuration(" +
                text + ").";
        return false;
    }
    // Runs even after a check has noted refused keys, on whatever values were accepted.
    return finish(config, error);
}

}  // namespace

// The null pointer selects the strict run: the first refused key ends it. `config` may be partly
// filled after a failure and must not be used then.
bool LoadCvxNodeConfig(const char* text, CvxNodeConfig& config, std::string& error) {
    return load_config(text, config, error, nullptr);
}

bool CheckCvxNodeConfig(const char* text, std::vector<std::string>& findings) {
    findings.clear();
    CvxNodeConfig config;
    std::string error;
    // The fault that ended the run joins the list as its last entry. One mistake can give two
    // findings: MODE = FOO is refused as unknown, and finish then reports that MODE is not set.
    if (!load_config(text, config, error, &findings)) findings.push_back(error);
    return findings.empty();
}
