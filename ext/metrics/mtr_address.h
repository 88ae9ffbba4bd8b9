// The address of a metrics listener as the METRICS key takes it, checked without opening
// anything (the configuration loaders use it; they need no HTTP server).
#pragma once

#include <string>

// Checks "host:port": a host name or IPv4 address, an IPv6 address in brackets
// ("[::1]:9100"), or "*" for every address; a port from 1 to 65535. Sets `host` (without
// the brackets) and `port` (plain digits). False with `error` saying what is wrong.
bool MtrParseAddress(const std::string& text, std::string& host, std::string& port,
                     std::string& error);
