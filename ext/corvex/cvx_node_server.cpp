// The SERVER half of the corvex node: records from SLAVE nodes to the first joined receiver,
// kept until the receiver acknowledges them, and each acknowledgement passed back to the
// SLAVE node the record came from (see cvx_node.h).
#include <cerrno>
#include <cstring>
#include <string>

#include "base/tfs_dbg.h"
#include "ext/corvex/cvx_clock.h"
#include "ext/corvex/cvx_node.h"
#include "ext/corvex/cvx_node_util.h"
#include "ext/corvex/cvx_proto.h"

using namespace cvx_node_util;

namespace {

// How often the node makes sure its receivers are still there while it holds records for
// them: one that vanished (killed) is found by a send that fails.
constexpr int64_t kPingIntervalMs = 1000;

}  // namespace

bool CvxNode::ServerRoom() const {
    return out_.size() < static_cast<size_t>(config_.hwm) && out_bytes_ < kServerWindowBytes;
}

void CvxNode::AddReceiver(const std::string& identity, bool announce) {
    for (const std::string& known : receivers_) {
        if (known == identity) return;
    }
    receivers_.push_back(identity);
    said_no_receiver_ = false;
    // A receiver that joins may be the restart of the one that receives now: look at once
    // whether that one is still there.
    next_ping_ms_ = 0;
    if (announce) {
        TFSMSG("A receiver joined (%zu joined; the first one receives).", receivers_.size());
    }
}

void CvxNode::RemoveReceiver(const std::string& identity) {
    for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
        if (*it != identity) continue;
        const bool front = it == receivers_.begin();
        receivers_.erase(it);
        TFSMSG("A receiver left (%zu joined).", receivers_.size());
        if (front && handed_ > 0) {
            TFSMSG("The %zu records it had not acknowledged go to the next receiver.", handed_);
        }
        if (front) handed_ = 0;
        return;
    }
}

void CvxNode::DropFrontReceiver(const char* why) {
    TFSWAN("The receiving program is gone (%s); the %zu records it had not acknowledged go to "
           "the next one that is joined or joins.",
           why, handed_);
    receivers_.pop_front();
    handed_ = 0;
}

void CvxNode::AckFromReceiver(uint64_t origin, uint64_t sequence) {
    // A receiver handles its records in the order they were handed to it and acknowledges
    // each before it takes the next, so an acknowledgement stands for every record handed
    // before it too (should one of theirs have been lost on the way). It is almost always
    // the first one.
    size_t found = handed_;
    for (size_t i = 0; i < handed_; ++i) {
        if (out_[i].origin == origin && out_[i].sequence == sequence) {
            found = i;
            break;
        }
    }
    if (found == handed_) return;   // from an earlier run of this node, or already done
    for (size_t i = 0; i <= found; ++i) {
        Out& out = out_.front();
        // Passed on once the round's acknowledgements are read (RelayAcks): the last one of a
        // stream stands for the earlier ones, so a busy stream gets one message per round.
        PendingAck& pending = pending_acks_[out.from];
        pending.origin = out.origin;
        pending.sequence = out.sequence;
        acked_.Add();
        out_bytes_ -= zmq_msg_size(&out.frame);
        zmq_msg_close(&out.frame);
        out_.pop_front();
        --handed_;
    }
}

void CvxNode::RelayAcks() {
    for (const auto& [from, pending] : pending_acks_) {
        unsigned char frame[CVX_WIRE_HEADER_SIZE];
        CvxWireHeader header;
        header.type = CVX_MSG_ACK;
        header.sequence = pending.sequence;
        header.origin = pending.origin;
        cvx_put_header(frame, header);
        // Without ROUTER_MANDATORY a SLAVE node that is not connected just misses it; it sends
        // the records again once it is back, and the receiver skips them.
        if (zmq_send(listen_, from.data(), from.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0 ||
            zmq_send(listen_, frame, sizeof(frame), ZMQ_DONTWAIT) < 0) {
            TFSMSG("Could not pass an acknowledgement on to its SLAVE node: %s.",
                   zmq_strerror(errno));
        }
    }
    pending_acks_.clear();
}

void CvxNode::HandleLocalServer(const std::string& identity, zmq_msg_t* frame) {
    CvxWireHeader header;
    if (!cvx_get_header(zmq_msg_data(frame), zmq_msg_size(frame), &header)) {
        ++stats_.frames_dropped;
        dropped_.Add();
        TFSWAN("Dropped a frame of %zu bytes from a local program: not a corvex message.",
               zmq_msg_size(frame));
        return;
    }
    switch (header.type) {
        case CVX_MSG_HELLO:
            if (header.flags == CVX_ROLE_RECEIVER) {
                AddReceiver(identity, true);
                Reply(identity, CVX_MSG_WELCOME);
            } else {
                TFSWAN("Refused a sender on LOCAL: this is a SERVER node.");
                Reply(identity, CVX_MSG_REFUSE,
                      "this corvex node runs MODE SERVER; programs send through a SLAVE node");
            }
            return;
        case CVX_MSG_READY:
            // A receiver that joined an earlier run of this node joins again.
            AddReceiver(identity, true);
            return;
        case CVX_MSG_BYE:
            RemoveReceiver(identity);
            return;
        case CVX_MSG_ACK:
            if (!receivers_.empty() && receivers_.front() == identity) {
                AckFromReceiver(header.origin, header.sequence);
            }
            return;
        default:
            ++stats_.frames_dropped;
            dropped_.Add();
            TFSWAN("Dropped a message of type %u from a local program: a SERVER node takes "
                   "records only from SLAVE nodes.",
                   header.type);
            return;
    }
}

void CvxNode::PingReceivers() {
    const int64_t now = cvx_now_ms();
    if (receivers_.empty() || now < next_ping_ms_) return;
    next_ping_ms_ = now + kPingIntervalMs;
    unsigned char frame[CVX_WIRE_HEADER_SIZE];
    CvxWireHeader header;
    header.type = CVX_MSG_PING;
    cvx_put_header(frame, header);
    for (size_t i = 0; i < receivers_.size();) {
        const std::string& identity = receivers_[i];
        if (zmq_send(local_, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
            if (errno == EHOSTUNREACH) {
                if (i == 0) {
                    DropFrontReceiver("its connection closed");
                } else {
                    receivers_.erase(receivers_.begin() + static_cast<std::ptrdiff_t>(i));
                }
                continue;
            }
            ++i;   // full: it is there, only busy
            continue;
        }
        zmq_send(local_, frame, sizeof(frame), ZMQ_DONTWAIT);
        ++i;
    }
}

void CvxNode::DeliverServer() {
    while (handed_ < out_.size() && !receivers_.empty()) {
        const std::string& identity = receivers_.front();
        if (zmq_send(local_, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
            if (errno == EHOSTUNREACH) {
                DropFrontReceiver("a record could not reach it");
                continue;
            }
            if (errno != EAGAIN) {
                TFSERR("Could not hand a record to the receiver: %s; waiting to retry.",
                       zmq_strerror(errno));
            }
            return;
        }
        // The routing part went in, so the pipe has room for the frame that completes it. The
        // node keeps its own reference until the receiver acknowledges the record.
        zmq_msg_t copy;
        zmq_msg_init(&copy);
        zmq_msg_copy(&copy, &out_[handed_].frame);
        if (zmq_msg_send(&copy, local_, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&copy);
            TFSERR("Could not hand a record to the receiver: %s; waiting to retry.",
                   zmq_strerror(errno));
            return;
        }
        ++handed_;
        ++stats_.records_out;
        sent_receiver_.Add();
    }
    if (receivers_.empty() && !out_.empty() && !said_no_receiver_) {
        TFSWAN("No receiving program has joined; holding records until one does.");
        said_no_receiver_ = true;
    }
}

// Queues a checked record for the receiver; `frame` is moved into the queue.
void CvxNode::Keep(const std::string& identity, zmq_msg_t* frame) {
    CvxWireHeader header;
    cvx_get_header(zmq_msg_data(frame), zmq_msg_size(frame), &header);
    Out& out = out_.emplace_back();
    zmq_msg_init(&out.frame);
    zmq_msg_move(&out.frame, frame);
    out.from = identity;
    out.origin = header.origin;
    out.sequence = header.sequence;
    out_bytes_ += zmq_msg_size(&out.frame);
}

// Each frame of a batch is taken as if it had come alone, in order; a malformed batch is
// dropped whole with one line (its SLAVE node sends its records again, since none of them
// is acknowledged). A batch may take the queue past HWM by less than a batch.
void CvxNode::TakeBatch(const std::string& identity, zmq_msg_t* frame) {
    const char* why = nullptr;
    if (!unbatcher_.Open(zmq_msg_data(frame), zmq_msg_size(frame), batch_spans_, &why)) {
        ++stats_.frames_dropped;
        dropped_.Add();
        TFSWAN("Dropped a batch of %zu bytes from a SLAVE node: %s.", zmq_msg_size(frame), why);
        return;
    }
    for (const auto& [offset, length] : batch_spans_) {
        zmq_msg_t one;
        zmq_msg_init_size(&one, length);
        memcpy(zmq_msg_data(&one), unbatcher_.Data() + offset, length);
        // Only records travel in a batch: anything else is dropped as from a single frame.
        if (TakeRecord(&one, "a SLAVE node's batch")) Keep(identity, &one);
        zmq_msg_close(&one);
    }
}

bool CvxNode::RunServer(volatile sig_atomic_t* stop) {
    std::string identity;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    for (;;) {
        // A stopping node takes nothing more and waits for the acknowledgements of what it
        // holds, within the linger time; what is left is sent again by its SLAVE nodes.
        if (*stop) {
            if (stop_deadline_ == 0) stop_deadline_ = cvx_now_ms() + kStopLingerMs;
            if (out_.empty() || cvx_now_ms() >= stop_deadline_) break;
        }
        held_.Set(static_cast<int64_t>(out_.size()));
        receivers_joined_.Set(static_cast<int64_t>(receivers_.size()));
        zmq_pollitem_t items[2];
        int count = 0;
        short local_events = ZMQ_POLLIN;
        if (handed_ < out_.size() && !receivers_.empty()) local_events |= ZMQ_POLLOUT;
        items[count++] = {local_, 0, local_events, 0};
        if (!*stop && ServerRoom()) items[count++] = {listen_, 0, ZMQ_POLLIN, 0};
        long timeout = out_.empty() ? kIdlePollMs : kBlockedPollMs;
        if (zmq_poll(items, count, timeout) < 0 && errno != EINTR) {
            TFSERR("Polling failed: %s; stopping.", zmq_strerror(errno));
            break;
        }
        for (int taken = 0; taken < kDrainBatch; ++taken) {
            bool well_formed = false;
            if (!RecvRouted(local_, "a local program", identity, &frame, well_formed)) break;
            if (!well_formed) continue;
            HandleLocalServer(identity, &frame);
        }
        RelayAcks();
        if (!out_.empty()) PingReceivers();
        DeliverServer();
        for (int taken = 0; taken < kDrainBatch && !*stop && ServerRoom(); ++taken) {
            bool well_formed = false;
            if (!RecvRouted(listen_, "a SLAVE node", identity, &frame, well_formed)) break;
            if (!well_formed) continue;
            CvxWireHeader header;
            if (cvx_get_header(zmq_msg_data(&frame), zmq_msg_size(&frame), &header) &&
                header.type == CVX_MSG_BATCH) {
                TakeBatch(identity, &frame);
                continue;
            }
            if (!TakeRecord(&frame, "a SLAVE node")) continue;
            Keep(identity, &frame);
        }
        DeliverServer();
        TrimHeap(!out_.empty(), cvx_now_ms());
    }
    zmq_msg_close(&frame);
    if (!out_.empty()) {
        TFSMSG("Stopping with %zu records the receiver has not acknowledged; their SLAVE nodes "
               "send them again.",
               out_.size());
    }
    return true;
}
