// Skip stack for YAML walkers: follows the events of values that a walker steps over.
#include <cstdlib>

#include "ext/corvex/conf/cvx_conf.h"

namespace {

constexpr size_t kInitialCapacity = 8;

bool IsStart(yaml_event_type_t type) {
    return type == YAML_STREAM_START_EVENT || type == YAML_DOCUMENT_START_EVENT ||
           type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT;
}

// The start event that an end event closes; YAML_NO_EVENT for any other event.
yaml_event_type_t OpenerOf(yaml_event_type_t type) {
    switch (type) {
    case YAML_STREAM_END_EVENT: return YAML_STREAM_START_EVENT;
    case YAML_DOCUMENT_END_EVENT: return YAML_DOCUMENT_START_EVENT;
    case YAML_SEQUENCE_END_EVENT: return YAML_SEQUENCE_START_EVENT;
    case YAML_MAPPING_END_EVENT: return YAML_MAPPING_START_EVENT;
    default: return YAML_NO_EVENT;
    }
}

}  // namespace

CVXYamlDataStack::CVXYamlDataStack() : entries_(nullptr), count_(0), capacity_(0) {}

CVXYamlDataStack::~CVXYamlDataStack() { free(entries_); }

bool CVXYamlDataStack::push(yaml_event_type_t type) {
    if (count_ == capacity_) {
        size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_ * 2;
        void* grown = realloc(entries_, capacity * sizeof(cvx_yaml_data_pair_type));
        if (grown == nullptr) return false;
        entries_ = static_cast<cvx_yaml_data_pair_type*>(grown);
        capacity_ = capacity;
    }
    entries_[count_++] = cvx_yaml_data_pair_type{type, 0};
    return true;
}

// A value (scalar, alias or closed container) is complete: it either answers a pending key,
// which is then done as well, or counts as one more item of the enclosing container.
void CVXYamlDataStack::value_done() {
    if (count_ == 0) return;
    cvx_yaml_data_pair_type& top = entries_[count_ - 1];
    if (top.type == YAML_SCALAR_EVENT) {
        --count_;
    } else {
        ++top.count;
    }
}

bool CVXYamlDataStack::add(yaml_event_type_t type) {
    if (type == YAML_SCALAR_EVENT || type == YAML_ALIAS_EVENT) {
        if (count_ == 0) {
            // The first event of a skip: a key whose value follows.
            return push(YAML_SCALAR_EVENT);
        }
        value_done();
        return true;
    }
    if (IsStart(type)) return push(type);

    yaml_event_type_t opener = OpenerOf(type);
    if (opener == YAML_NO_EVENT) return true;  // no event: nothing to follow

    bool dropped_lone_scalar = false;
    if (count_ > 0 && entries_[count_ - 1].type == YAML_SCALAR_EVENT) {
        // A key with no value before an end: it was a lone scalar, not a key.
        --count_;
        dropped_lone_scalar = true;
    }
    if (count_ == 0) {
        // The end belongs to the walker's own container when it closes what a lone scalar sat
        // in; with nothing skipped before it, it closes nothing at all.
        return dropped_lone_scalar;
    }
    if (entries_[count_ - 1].type != opener) return false;
    --count_;
    value_done();
    return true;
}
