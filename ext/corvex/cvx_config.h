// The CORVEX section: what one corvex node, and the programs that use it, read from the
// configuration shared by the whole host.
//
// The section is "[CORVEX]" in an INI file (keys one per line; SERVER repeated, or given as a
// comma-separated list) or the top-level key "CORVEX" in YAML/JSON (a mapping; SERVER a
// scalar or a sequence). Keys are case-insensitive:
//
//   MODE     SERVER (a receiving host) or SLAVE (a sending host); required
//   NAME     node name, letters, digits, ".", "_" and "-"; default: the host name
//   LOCAL    absolute path of the local socket; default
//            /tmp/corvex-<uid>/<mode>-<name>.sock (mode in lower case), in a private directory
//   LISTEN   SERVER: host:port where SLAVE nodes connect ("*:port" for every address); required
//   SERVER   SLAVE: host:port of a server node; at least one; each address once
//   REPLICA  SLAVE: further server nodes that get a copy of each record; default 0
//   HWM      records each link queue holds before its sender waits; default 1000
//   METRICS  host:port where the node serves its counters (GET /metrics); default: none
//   SPOOL    SLAVE: directory of the disk spool that keeps every record until a SERVER node
//            has acknowledged it; default: LOCAL with ".sock" replaced by ".spool"
//   SPOOL_SIZE  SLAVE: bytes of records the spool holds before local senders wait (K, M, G,
//            T suffixes); default 256M
//   SPOOL_SYNC  SLAVE: milliseconds between forced writes of the spool to the disk (0: never;
//            the kernel writes it out in its own time, which survives a kill of the node but
//            not a power loss); default 0
//   MAX_RECORD  the largest record the node takes, in bytes (K, M, G suffixes; 64K to 1G);
//            default 16M. A SERVER node cuts off a peer whose frame is larger; a SLAVE node
//            drops such a record from a local sender with a log line
//   COMPRESS  SLAVE: NONE or ZSTD: whether the records a link sends together go as one
//            compressed batch; default NONE
//   CURVE    ON or OFF: whether TCP links use CURVE security (authenticated, encrypted);
//            default: ON when CURVE_SECRET is set. OFF says the links are meant to be open.
//   CURVE_SECRET  the node's secret key file (written by "corvex -k"); its public key is
//            derived from it
//   CURVE_CLIENTS  SERVER: directory of the public key files (*.pub) of the SLAVE nodes it
//            accepts; read again when it changes
//   CURVE_SERVER_KEY  SLAVE: the SERVER nodes' public key, as a .pub file or its Z85 text
//            (every SERVER entry of the section has this key)
//
// The lock file is LOCAL + ".lock". Every refusal names the section and the key. Loading is
// reentrant and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum CvxNodeMode : int {
    CVX_MODE_UNSET = 0,
    CVX_MODE_SERVER = 1,
    CVX_MODE_SLAVE = 2,
};

enum CvxCurve : int {
    CVX_CURVE_UNSET = 0,   // ON when CURVE_SECRET is set
    CVX_CURVE_ON = 1,
    CVX_CURVE_OFF = 2,
};

struct CvxNodeConfig {
    CvxNodeMode mode = CVX_MODE_UNSET;
    std::string name;
    std::string local;      // socket path
    std::string lock;       // lock file path: local + ".lock"
    bool local_is_default = false;
    std::string listen;     // host:port (a "tcp://" prefix dropped, the port in plain digits)
    std::vector<std::string> servers;   // host:port, spelled as listen, in configured order
    int replica = 0;
    int hwm = 1000;
    std::string metrics;    // host:port of the metrics listener; empty: none
    std::string spool;      // SLAVE: spool directory
    bool spool_is_default = false;
    uint64_t spool_size = uint64_t{256} << 20;
    int spool_sync_ms = 0;
    uint64_t max_record = uint64_t{16} << 20;
    bool compress = false;   // SLAVE: COMPRESS = ZSTD
    CvxCurve curve = CVX_CURVE_UNSET;
    std::string curve_secret;       // empty: no keys (or CURVE = OFF)
    std::string curve_clients;      // SERVER: directory of accepted public keys
    std::string curve_server_key;   // SLAVE: a .pub file or the key's Z85 text
};

inline constexpr uint64_t kMinSpoolBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxSpoolBytes = uint64_t{1} << 40;
inline constexpr uint64_t kMinMaxRecord = uint64_t{64} << 10;
inline constexpr uint64_t kMaxMaxRecord = uint64_t{1} << 30;

inline constexpr const char* CVX_SECTION = "CORVEX";

// Reads the CORVEX section of `text` (an INI, YAML or JSON file path, or inline JSON text),
// fills in the defaults and checks the result. False with `error` set to a one-line reason.
bool LoadCvxNodeConfig(const char* text, CvxNodeConfig& config, std::string& error);

// The configuration check of the corvex node (-t): reads `text` as LoadCvxNodeConfig does
// but goes on after a refused key or value, so that one run finds every fault: each refused
// key or value, each section no program reads (an INI header or a top-level YAML/JSON key
// outside the system's sections, cvx_is_known_top_key), keys before the first INI section,
// a YAML/JSON syntax fault, and the checks of the whole section (which also name a key whose
// refused value left it unset). Each finding is one line, "file:line: what" where the place is known. True when
// there is none.
bool CheckCvxNodeConfig(const char* text, std::vector<std::string>& findings);

// The default LOCAL socket path for a mode and a name.
std::string CvxDefaultLocalPath(CvxNodeMode mode, const std::string& name);

// Turns "host:port" into a ZeroMQ tcp endpoint ("tcp://host:port"); "*:port" is allowed
// only when `for_bind`. IPv6 hosts are written in brackets ("[::1]:7000"); `ipv6` tells
// whether the socket must be IPv6-enabled. False with `error` when the text is malformed.
bool CvxTcpEndpoint(const std::string& hostport, bool for_bind, std::string& endpoint,
                    bool& ipv6, std::string& error);

const char* CvxModeName(CvxNodeMode mode);
