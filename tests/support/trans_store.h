// The store the record-sending helpers set into: a memory store with transactions enabled,
// whose plug-in (libqryrelay.so.1) forwards every set through the local corvex node. Exit
// statuses as those helpers give them: 2 the transaction could not be enabled, 3 a set or a
// send failed, 4 the store or the plug-in could not be set up.
#pragma once

#include <string>

#include "ext/quarry/quarry.h"

// Attaches store, loads the plug-in and enables the transaction with conf (the text of the
// plug-in's configuration). 0 when ready; else the exit status (the plug-in is unloaded
// again when the transaction is refused).
// REQUIRES: QRYShm::SetTransThreadPool called before store was made.
inline int open_trans_store(QRYShm& store, const std::string& conf) {
    if (!store.Attach(nullptr, false, true, false, false, 10, 0, 1024, 4096)) return 4;
    if (!QRYTransDynLib::get()->Load(nullptr)) return 4;
    if (!store.Transaction(true, nullptr, nullptr, 0,
                           reinterpret_cast<const unsigned char*>(conf.c_str()), conf.size() + 1,
                           nullptr)) {
        QRYTransDynLib::get()->Unload();
        return 2;
    }
    return 0;
}

// Unloads the plug-in (so every set has reached the local node) and detaches the store.
// Returns status (that of the sets) unless it was 0 and the unload failed (4), or a record
// did not reach the node: a send failed or the unload dropped it (3).
inline int close_trans_store(QRYShm& store, int status) {
    if (!QRYTransDynLib::get()->Unload()) status = status ? status : 4;
    if (QRYTransDynLib::get()->SendFailures() != 0 || QRYTransDynLib::get()->GivenUp() != 0) {
        status = 3;
    }
    store.Detach(0);
    return status;
}
