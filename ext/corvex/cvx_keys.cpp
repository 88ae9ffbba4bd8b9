/*
 * Creates and reads the CURVE key files of a node, and decides from its configuration whether
 * links without keys are acceptable. CvxWriteKeyPair calls write_file twice, which creates a new
 * file or fails, and takes the secret file away again if the public one cannot be written. Reading
 * a key file opens it first and then inspects the descriptor, so the file that was checked is the
 * one read_all reads; key_line picks the key out of the text and libzmq validates it. Keys are
 * passed around as Z85 text, except in the set CvxReadClientKeys fills, which holds decoded bytes.
 * The functions share no state.
 */
#include "ext/corvex/cvx_keys.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zmq.h>

namespace {

// A key file is a few lines; anything longer is not one.
constexpr size_t kMaxKeyFile = 4096;

std::string errno_text(int err) { return strerror(err); }

// Reads the whole of an open key file.
bool read_all(int fd, const std::string& path, std::string& text, std::string& error) {
    // The one spare byte tells a full file from one that is too long: 4096 bytes leave room for a
    // last read that returns 0, while a longer file brings length to 4097 and is refused. The
    // space left therefore never reaches 0 at a read, which would look like the end of the file.
    char buffer[kMaxKeyFile + 1];
    size_t length = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + length, sizeof(buffer) - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "Could not read key file(" + path + "): " + errno_text(errno);
            return false;
        }
        if (n == 0) break;
        length += static_cast<size_t>(n);
        if (length > kMaxKeyFile) {
            error = "Key file(" + path + ") is too long to hold a key";
            return false;
        }
    }
    text.assign(buffer, length);
    return true;
}

// The first line that is neither empty nor a comment, without its blanks.
std::string key_line(const std::string& text) {
    // For "# mine\n  abc \r\n" the first round skips the comment line and the second returns
    // "abc", its blanks and the carriage return cut off. A last line without a newline counts too:
    // end becomes the size of the text, and start = end + 1 then ends the loop. The result is
    // empty when no line qualifies, which callers refuse by its length.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t a = line.find_first_not_of(" \t\r");
        size_t b = line.find_last_not_of(" \t\r");
        line = a == std::string::npos ? std::string() : line.substr(a, b - a + 1);
        if (!line.empty() && line[0] != '#') return line;
        start = end + 1;
    }
    return "";
}

bool write_file(const std::string& path, mode_t mode, const std::string& text,
                std::string& error) {
    // O_EXCL makes an existing name fail with EEXIST, a symbolic link included, so from here on
    // the file is known to be one this call created.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "Could not create key file(" + path + "): " + errno_text(errno) +
                (errno == EEXIST ? " (a key file is never overwritten; remove it first)" : "");
        return false;
    }
    // The umask may have taken bits away; the public key is meant to be read by others.
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    // write may take part of the text, so done moves on by what was accepted; a return of 0 counts
    // as failure, or the loop could spin forever.
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int err = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        error = "Could not write key file(" + path + "): " + errno_text(err);
        // Removes a half-written file, which would otherwise block the next try through O_EXCL.
        // Nobody's older key can be hit, because an existing file already returned above.
        unlink(path.c_str());
    }
    return ok;
}

}  // namespace

bool CvxDecodeKey(const std::string& text, std::string& binary) {
    // The length must be checked before decoding: Z85 turns 5 characters into 4 bytes, so 40
    // characters fill exactly the 32 bytes of the buffer and longer text would run past it.
    if (text.size() != kCvxKeyText) return false;
    uint8_t bytes[kCvxKeyBytes];
    if (!zmq_z85_decode(bytes, text.c_str())) return false;
    binary.assign(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    return true;
}

bool CvxWriteKeyPair(const std::string& base, std::string& public_text, std::string& error) {
    if (!zmq_has("curve")) {
        error = "This libzmq is built without CURVE security";
        return false;
    }
    char public_key[kCvxKeyText + 1];
    char secret_key[kCvxKeyText + 1];
    if (zmq_curve_keypair(public_key, secret_key) != 0) {
        error = std::string("Could not make a key pair: ") + zmq_strerror(errno);
        return false;
    }
    // The last part of base, "node1" for "keys/node1". It goes into the comment line of both
    // files, which key_line skips, so it has no effect on the key.
    const std::string name = base.substr(base.rfind('/') == std::string::npos
                                             ? 0
                                             : base.rfind('/') + 1);
    const std::string secret_path = base + ".key";
    const std::string public_path = base + ".pub";
    bool ok = write_file(secret_path, 0600,
                         "# corvex secret key " + name + ": keep it on this host, mode 0600\n" +
                             secret_key + "\n",
                         error);
    // The secret text leaves no copy on the stack.
    memset(secret_key, 0, sizeof(secret_key));
    // Nothing is unlinked here: write_file removes its own leftovers, and a .key file that was
    // there before must survive.
    if (!ok) return false;
    if (!write_file(public_path, 0644,
                    "# corvex public key " + name + "\n" + public_key + "\n", error)) {
        // A secret file without its public half would make a retry under the same name fail, so
        // both go.
        unlink(secret_path.c_str());
        return false;
    }
    public_text = public_key;
    return true;
}

bool CvxReadSecretKey(const std::string& path, std::string& secret_text,
                      std::string& public_text, std::string& error) {
    // O_NONBLOCK keeps open from hanging on a FIFO that has no writer; the type check below then
    // refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "Could not open secret key file(" + path + "): " +
                (errno == ELOOP ? std::string("it is a symbolic link") : errno_text(errno));
        return false;
    }
    struct stat st;
    std::string text;
    // The checks run on the descriptor and not on the path, so swapping the file after open cannot
    // change the answer. Their order is type, owner, then mode, and the first failure gives the
    // message. The owner must match exactly: even a node run as root refuses another user's file.
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        error = "Could not look at secret key file(" + path + "): " + errno_text(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "Secret key file(" + path + ") is not a regular file";
        ok = false;
    } else if (st.st_uid != geteuid()) {
        error = "Secret key file(" + path + ") belongs to user " + std::to_string(st.st_uid) +
                ", not to this one (" + std::to_string(geteuid()) + ")";
        ok = false;
    } else if ((st.st_mode & 077) != 0) {
        // Mode 0640 gives 040 under the mask 077 and is refused with the text "0640".
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "Secret key file(" + path + ") has mode " + mode +
                ": others than its owner may use it; make it private (chmod 600) and, since "
                "others may have read it, make a new key pair";
        ok = false;
    } else {
        ok = read_all(fd, path, text, error);
    }
    close(fd);
    if (!ok) return false;
    secret_text = key_line(text);
    char derived[kCvxKeyText + 1];
    // Computing the public key doubles as the validity test of the secret text. The length is
    // compared first, so an empty result of key_line never gets to libzmq.
    if (secret_text.size() != kCvxKeyText ||
        zmq_curve_public(derived, secret_text.c_str()) != 0) {
        error = "Secret key file(" + path + ") holds no key (40 characters of Z85 text, as "
                "\"corvex -k\" writes)";
        secret_text.clear();
        return false;
    }
    public_text = derived;
    return true;
}

namespace {

bool read_public_key_file(const std::string& text_or_path, std::string& public_text,
                          std::string& error) {
    std::string binary;
    // Unlike the secret file, a public key file may be a symbolic link and may have any owner or
    // mode; it only has to be a regular file.
    int fd = open(text_or_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "Public key(" + text_or_path + ") is neither 40 characters of Z85 text nor a "
                "readable file: " + errno_text(errno);
        return false;
    }
    std::string text;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) error = "Public key file(" + text_or_path + ") is not a regular file";
    ok = ok && read_all(fd, text_or_path, text, error);
    close(fd);
    if (!ok) return false;
    public_text = key_line(text);
    if (!CvxDecodeKey(public_text, binary)) {
        error = "Public key file(" + text_or_path + ") holds no key (40 characters of Z85 "
                "text, as \"corvex -k\" writes into NAME.pub)";
        return false;
    }
    return true;
}

}  // namespace

// A path of exactly 40 characters is also valid Z85 text ('/' and '.' are Z85 characters), so
// a name that is there is read as a file first, and only what names no file is taken as a key.
bool CvxReadPublicKey(const std::string& text_or_path, std::string& public_text,
                      std::string& error) {
    std::string binary;
    struct stat there;
    // lstat also finds a link whose target is gone, so such a name takes the file route and fails
    // there instead of passing as a key.
    if (lstat(text_or_path.c_str(), &there) != 0 && CvxDecodeKey(text_or_path, binary)) {
        public_text = text_or_path;
        return true;
    }
    return read_public_key_file(text_or_path, public_text, error);
}

bool CvxReadClientKeys(const std::string& dir, std::unordered_set<std::string>& keys,
                       std::vector<std::string>& skipped, std::string& error) {
    DIR* listing = opendir(dir.c_str());
    if (!listing) {
        error = "Could not read the directory of client keys(" + dir + "): " +
                errno_text(errno);
        return false;
    }
    // Cleared only once the directory is open: when opendir fails, the caller's earlier keys and
    // skipped lists stay as they were.
    keys.clear();
    skipped.clear();
    while (struct dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        // A name needs something before the ending, so a file called just ".pub" is passed over
        // without a line in skipped.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pub") != 0) continue;
        std::string text;
        std::string why;
        std::string binary;
        if (!read_public_key_file(dir + "/" + name, text, why) || !CvxDecodeKey(text, binary)) {
            skipped.push_back(why);
            continue;
        }
        // The set holds decoded bytes, not text, so lookups must use the 32-byte form. The same
        // key in two files gives one entry.
        keys.insert(binary);
    }
    closedir(listing);
    return true;
}

bool CvxIsLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    struct in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return false;
}

std::string CvxHostOf(const std::string& hostport) {
    // The last colon is used because IPv6 addresses contain colons themselves: "[::1]:7000" gives
    // "[::1]", brackets kept, the form CvxIsLoopbackHost compares with.
    size_t colon = hostport.rfind(':');
    return colon == std::string::npos ? hostport : hostport.substr(0, colon);
}

bool CvxCheckLinkSecurity(const CvxNodeConfig& config, std::string& error,
                          std::string& warning) {
    warning.clear();
    // With CURVE off or a secret configured there is neither error nor warning; whether the peer's
    // keys are set is not looked at here.
    if (config.curve == CVX_CURVE_OFF || !config.curve_secret.empty()) return true;
    const char* how =
        "make keys with \"corvex -k DIR/NAME\" and set CURVE_SECRET and %s (see KEYS in "
        "corvex(1)), or set CURVE = OFF if the link is meant to be open to anyone who can "
        "reach it";
    char advice[400];
    std::string reach;
    if (config.mode == CVX_MODE_SERVER) {
        snprintf(advice, sizeof(advice), how, "CURVE_CLIENTS");
        if (!CvxIsLoopbackHost(CvxHostOf(config.listen))) {
            error = std::string(CVX_SECTION) + " section: LISTEN(" + config.listen +
                    ") is reachable from other hosts and the node has no CURVE keys, so "
                    "anyone who reaches it could write lines: " + advice;
            return false;
        }
        reach = "LISTEN(" + config.listen + ")";
    } else {
        snprintf(advice, sizeof(advice), how, "CURVE_SERVER_KEY");
        for (const std::string& server : config.servers) {
            // One remote entry is enough to refuse the whole configuration, however many others
            // are on loopback.
            if (!CvxIsLoopbackHost(CvxHostOf(server))) {
                error = std::string(CVX_SECTION) + " section: SERVER(" + server +
                        ") is on another host and the node has no CURVE keys, so its records "
                        "would travel unencrypted and unauthenticated: " + advice;
                return false;
            }
        }
        reach = "its SERVER links";
    }
    warning = std::string(CVX_SECTION) + " section: " + reach +
              " stay on loopback and have no CURVE keys: any local user can connect to "
              "them. Set CURVE_SECRET (see KEYS in corvex(1)) or CURVE = OFF to silence this.";
    return true;
}
