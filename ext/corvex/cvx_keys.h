// CURVE key files of corvex nodes, and the checks a node makes of its link security.
//
// A key is 32 bytes, written as 40 characters of Z85 text. A key file holds the key on its
// first line that is neither empty nor a comment ("#"); comment lines may say whose key it
// is. NAME.key holds a secret key (mode 0600, owned by the user that runs the node); NAME.pub
// the public key that belongs to it (mode 0644), which may be copied anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "ext/corvex/cvx_config.h"

inline constexpr size_t kCvxKeyBytes = 32;
inline constexpr size_t kCvxKeyText = 40;

// Writes a fresh key pair: `base` + ".key" (0600) and `base` + ".pub" (0644). Neither may exist
// already (nothing is overwritten; a link in their place is not followed). The public key's
// text goes into `public_text`. False with `error` (and no file left behind).
bool CvxWriteKeyPair(const std::string& base, std::string& public_text, std::string& error);

// Reads a secret key file. Refused when it is a symbolic link, not a regular file, owned by
// another user, or readable or writable by group or others. `public_text` gets the public key
// that belongs to it. False with `error`.
bool CvxReadSecretKey(const std::string& path, std::string& secret_text,
                      std::string& public_text, std::string& error);

// A public key given as its 40 characters of Z85 text or as the path of a .pub file.
bool CvxReadPublicKey(const std::string& text_or_path, std::string& public_text,
                      std::string& error);

// The 32 bytes of a Z85 key; false when the text is not one.
bool CvxDecodeKey(const std::string& text, std::string& binary);

// Reads every *.pub file of `dir` into `keys` (32 bytes each). A file that holds no key is
// named in `skipped` (one line each) and left out. False with `error` when the directory
// cannot be read.
bool CvxReadClientKeys(const std::string& dir, std::unordered_set<std::string>& keys,
                       std::vector<std::string>& skipped, std::string& error);

// True when `host` (as in host:port, IPv6 in brackets) can be reached only from this host:
// 127.0.0.0/8, [::1] or localhost.
bool CvxIsLoopbackHost(const std::string& host);

// The host part of "host:port" or "[host]:port" (the text before the last colon; all of it
// when there is none).
std::string CvxHostOf(const std::string& hostport);

// The rule of link security: a node whose TCP links would leave this host (a SERVER node's
// LISTEN, any of a SLAVE node's SERVER entries not on loopback) must have CURVE keys unless
// the section says CURVE = OFF. False with `error` (saying how to make keys) when the node must
// not start; otherwise `warning` is set when its links are open (to be logged once).
bool CvxCheckLinkSecurity(const CvxNodeConfig& config, std::string& error,
                          std::string& warning);
