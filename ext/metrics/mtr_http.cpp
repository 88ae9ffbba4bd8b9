/*
 * Serves a registry's text over HTTP. Start parses and resolves the address, binds a listening
 * socket itself and hands it to libmicrohttpd, whose own thread then calls answer for each
 * request; answer renders the registry at that moment and send_text queues the reply. daemon_ is
 * the running state, set by a successful Start and cleared by Stop. No lock guards it, so calls to
 * Start and Stop must not overlap.
 */
#include "ext/metrics/mtr_http.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr unsigned kConnectionTimeoutS = 10;
constexpr unsigned kConnectionLimit = 64;

// Queues text as the whole reply. MHD_NO, returned when no response could be made or queued, makes
// libmicrohttpd close the connection.
MHD_Result send_text(MHD_Connection* connection, unsigned status, const std::string& text,
                     const char* content_type) {
    // Copied because the callers pass temporary strings, which are gone before libmicrohttpd sends
    // the reply.
    MHD_Response* response = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    MHD_Result result = MHD_queue_response(connection, status, response);
    // Drops only this function's reference; a queued response keeps its own until it is sent.
    MHD_destroy_response(response);
    return result;
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* upload_size, void** state) {
    // The first call for a request only announces its head; answer on the second, once any
    // body is read (and ignored).
    static int marker;
    // Only the address of marker matters. It is never written, so requests can share it, while
    // each request's own state starts null.
    if (*state != &marker) {
        *state = &marker;
        return MHD_YES;
    }
    // Zero tells libmicrohttpd that this piece of the body was consumed; the reply waits for the
    // call that brings no more data.
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    const auto* registry = static_cast<const MtrRegistry*>(cls);
    const bool get = strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                     strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    const char* plain = "text/plain; charset=utf-8";
    // The path is tested before the method, so a POST to another path gets 404, not 405.
    if (strcmp(url, "/metrics") != 0) {
        return send_text(connection, MHD_HTTP_NOT_FOUND, "Not found; see /metrics\n", plain);
    }
    if (!get) {
        return send_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", plain);
    }
    return send_text(connection, MHD_HTTP_OK, registry->Render(), kContentType);
}

// libmicrohttpd's own messages would go to standard error, past the program's log.
void quiet_log(void*, const char*, va_list) {}

}  // namespace

MtrListener::~MtrListener() { Stop(); }

bool MtrListener::Start(const std::string& address, const MtrRegistry* registry,
                        std::string& error) {
    if (daemon_ != nullptr) {
        error = "metrics listener(" + address + ") is already running";
        return false;
    }
    std::string host;
    std::string port;
    std::string why;
    if (!MtrParseAddress(address, host, port, why)) {
        error = "metrics address(" + address + ") " + why;
        return false;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    // A null node with AI_PASSIVE yields the wildcard addresses; with a named host the flag has no
    // effect.
    const int rc = getaddrinfo(host == "*" ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "metrics address(" + address + ") cannot be resolved: " + gai_strerror(rc);
        return false;
    }
    // The first address that binds; for "*" the IPv6 wildcard (which also takes IPv4) comes
    // first where the host has it.
    int fd = -1;
    int last_errno = 0;
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(fd, at->ai_addr, at->ai_addrlen) != 0 || listen(fd, 32) != 0) {
            last_errno = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "could not listen on metrics address(" + address + "): " + strerror(last_errno);
        return false;
    }
    registry_ = registry;
    // The port argument is 0 because the bound socket is passed as an option. The options are
    // variadic, so each value must have the exact type libmicrohttpd reads, and MHD_OPTION_END
    // must close the list.
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        &answer, const_cast<MtrRegistry*>(registry),
        MHD_OPTION_EXTERNAL_LOGGER, &quiet_log, nullptr,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS,
        MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
        MHD_OPTION_END);
    if (daemon_ == nullptr) {
        // Saved first, since fcntl and close may overwrite errno.
        const int err = errno;
        // Closed here unless libmicrohttpd already closed it on its way out.
        if (fcntl(fd, F_GETFD) != -1) close(fd);
        error = "could not start the HTTP server on metrics address(" + address + "): " +
                strerror(err);
        return false;
    }
    return true;
}

void MtrListener::Stop() {
    if (daemon_ == nullptr) return;
    // Joins the server thread and closes the listening socket, so no request reads the registry
    // once this returns.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}
