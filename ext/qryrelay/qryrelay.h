// The C interface of a store transaction plug-in such as libqryrelay.so.1. The store loads
// the plug-in by name with dlopen and finds these four symbols with dlsym.
//
//  qryrelay_start   called once, with the configuration text (file path, or JSON text) and
//                   its length; 0 when the plug-in is ready to send, -1 otherwise (for
//                   qryrelay: when the local corvex node does not run).
//  qryrelay_send    called for every transaction record (see qry_trans_record.h), possibly
//                   from several store threads at once; records of one key always come from
//                   one thread. Blocks while the network is full, and (qryrelay) while the
//                   local node is gone, until it is back (never drops). 0: the plug-in has
//                   taken the record and answers for it from then on (qryrelay keeps it until
//                   the node has acknowledged it, and sends it again to a restarted node);
//                   -1: not taken.
//  qryrelay_stop    sends what is still queued, then releases everything; it returns within
//                   a few seconds (qryrelay: at most about 3) even when the network takes
//                   nothing, and logs how many taken records it had to give up.
//                   The store calls it only after the last send has returned, except when the
//                   plug-in did not take every record in the time the unload allows: then a
//                   send may still be waiting, and it must fail (-1) so that the store's
//                   threads can end.
//  qryrelay_version a static text naming the plug-in and its version.
#pragma once

#include <cstddef>

extern "C" {
int qryrelay_start(const char* parameter, size_t parameter_length);
int qryrelay_send(const void* record, size_t record_length);
void qryrelay_stop(void);
const char* qryrelay_version(void);
}
