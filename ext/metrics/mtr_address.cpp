/*
 * Splits the address at its last colon, checks the port digit by digit, strips IPv6 brackets and
 * screens the host's characters, looking nothing up; on failure host and port may hold partial
 * text.
 */
#include "ext/metrics/mtr_address.h"

bool MtrParseAddress(const std::string& text, std::string& host, std::string& port,
                     std::string& error) {
    const size_t colon = text.rfind(':');
    // In "[::1]" the last colon lies inside the brackets, before "]", so it separates no port.
    const size_t bracket = text.rfind(']');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
        (bracket != std::string::npos && bracket > colon)) {
        error = "must be host:port";
        return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    long number = 0;
    for (char c : port) {
        // Testing number before each digit bounds it: 65536 followed by another digit stops here,
        // so a long port cannot overflow.
        if (c < '0' || c > '9' || number > 65535) {
            error = "has no port from 1 to 65535";
            return false;
        }
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535) {
        error = "has no port from 1 to 65535";
        return false;
    }
    // Drops leading zeros: "0080" becomes "80".
    port = std::to_string(number);
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3) {
            error = "has an unclosed IPv6 bracket";
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        error = "writes an IPv6 address without brackets";
        return false;
    }
    for (unsigned char c : host) {
        if (c <= ' ' || c == '/' || c == ';' || c == '[' || c == ']') {
            error = "holds a character a host name cannot";
            return false;
        }
    }
    return true;
}
