// The store keys that tidefs and tidefssvr both have, with one meaning and one default: how
// the transaction store (ext/quarry) is laid out and how many threads hand its records to the
// transaction plug-in. Each program puts these rows, in this order, into its main-section
// table (tfs_key_rows_join), between its store type and its plug-in path.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "lib/tfs_keys.h"

// For a Target with the fields qry_fullmap, qry_init (bool), qry_maskbit, qry_cmaskbit,
// qry_maxele, dtor_thread_count (int32_t) and qry_pagesize (an unsigned size).
template <class Target>
constexpr std::array<TfsKeyRow<Target>, 7> tfs_store_key_rows() {
    using Page = std::remove_reference_t<decltype(std::declval<Target&>().qry_pagesize)>;
    return {{
        {"QRYFULLMAP", &tfs_key_yesno, TfsKeyCheck::None, {true, 0, nullptr}, true, false,
         [](Target& t, const tfs_key_value& v) { t.qry_fullmap = v.flag; }},
        {"QRYINIT", &tfs_key_yesno, TfsKeyCheck::None, {true, 0, nullptr}, true, false,
         [](Target& t, const tfs_key_value& v) { t.qry_init = v.flag; }},
        {"QRYMASKBIT", &tfs_key_int32, TfsKeyCheck::None, {false, 8, nullptr}, true, false,
         [](Target& t, const tfs_key_value& v) { t.qry_maskbit = static_cast<int32_t>(v.number); }},
        {"QRYCMASKBIT", &tfs_key_int32, TfsKeyCheck::None, {false, 4, nullptr}, true, false,
         [](Target& t, const tfs_key_value& v) {
             t.qry_cmaskbit = static_cast<int32_t>(v.number);
         }},
        {"QRYMAXELE", &tfs_key_int32, TfsKeyCheck::None, {false, 32, nullptr}, true, false,
         [](Target& t, const tfs_key_value& v) { t.qry_maxele = static_cast<int32_t>(v.number); }},
        {"QRYPAGESIZE", &tfs_key_int64, TfsKeyCheck::None, {false, 128, nullptr}, true, false,
         [](Target& t, const tfs_key_value& v) { t.qry_pagesize = static_cast<Page>(v.number); }},
        {"DTORTHREADCNT", &tfs_key_int32, TfsKeyCheck::AboveZero, {false, 1, nullptr}, true,
         false,
         [](Target& t, const tfs_key_value& v) {
             t.dtor_thread_count = static_cast<int32_t>(v.number);
         }},
    }};
}
