// Reading a ZeroMQ socket monitor (zmq_socket_monitor), for the node, the receiver and the
// store's plug-in alike.
#pragma once

#include <cstdint>
#include <cstring>

#include <zmq.h>

// Takes the next event waiting on `monitor`, without blocking: an event is two parts, the
// first 2 bytes of event id and 4 of value, then the endpoint, which is read and dropped.
// False when no event waits.
inline bool cvx_next_monitor_event(void* monitor, uint16_t* id, uint32_t* value = nullptr) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, monitor, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&part);
        return false;
    }
    *id = 0;
    if (value) *value = 0;
    if (zmq_msg_size(&part) >= 6) {
        memcpy(id, zmq_msg_data(&part), 2);
        if (value) memcpy(value, static_cast<const char*>(zmq_msg_data(&part)) + 2, 4);
    }
    bool more = zmq_msg_more(&part);
    zmq_msg_close(&part);
    while (more) {
        zmq_msg_init(&part);
        more = zmq_msg_recv(&part, monitor, 0) >= 0 && zmq_msg_more(&part);
        zmq_msg_close(&part);
    }
    return true;
}
