// INI configuration reader shared by tidefs, tidefssvr and the corvex node.
//
// Turns an INI file into clean lines: blanks trimmed from both ends, empty lines and "#"
// comment lines dropped, INCLUDE lines replaced by the lines of the named file. The meaning of
// sections and keys belongs to the program loaders; this reader keeps no state between calls.
//
// Blanks are space, tab, CR and LF. A comment is a line whose first non-blank character is
// "#"; a "#" after other text stays part of the line. An include line is
//     INCLUDE = path
// split at its first "=": the trimmed text before it must be exactly "INCLUDE" (case-sensitive)
// and the trimmed text after it is the path (relative paths are taken from the current working
// directory). Every file is read at most once per load, which also stops include loops.
#pragma once

#include <string>
#include <vector>

#include "base/tfs_util.h"

// Appends the clean lines of `path` (and of the files it includes, spliced in at their
// INCLUDE lines) to `lines`, which is not cleared first. `loaded` holds the canonical path of
// every file read so far in this load; the caller passes an empty list and discards it
// afterwards. False, with an error line naming the cause, when the path is empty, cannot be
// resolved or opened, was already read in this load, or an included file fails; `lines` may
// then hold part of the content and is to be discarded.
bool read_ini_file_contents(const char* path, strlst_t& lines, strlst_t& loaded);

// Where a clean line came from: the file as its INCLUDE line (or the caller) named it, and its
// line number there (from 1), so that a finding can point at the line an editor shows.
struct tfs_ini_origin {
    std::string file;
    int line = 0;
};
using tfs_ini_origin_list = std::vector<tfs_ini_origin>;

// The same, also appending the origin of each line appended to `lines` to `origins` (when not
// null), entry for entry.
bool read_ini_file_contents(const char* path, strlst_t& lines, strlst_t& loaded,
                            tfs_ini_origin_list* origins);

// Splits one line at its first "=" into the trimmed key (upper-cased) and the trimmed value
// (case kept; later "=" stay in it). A line without "=" is all key with an empty value. Key
// and value pass through extract_conf_value; when either is refused, both come back empty.
void parse_ini_keyvalue(const std::string& line, std::string& key, std::string& value);

// Splits a value list such as `"pattern", "replacement"` into elements, which keep their
// double quotes. `list` is cleared first. An empty value gives no element; a value not starting
// with a double quote is one element; a comma inside a quoted element does not split it; text
// after the quoted elements that does not start with a quote is one last element, commas and
// all; a trailing comma after a closed element adds nothing, while a quoted element left open
// at the end is kept as it is (unterminated) for the pattern reader to refuse.
void parse_ini_value_list(const std::string& value, strlst_t& list);
