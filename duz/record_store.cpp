#include "duz/record_store.h"

#include <climits>
#include <exception>

ARRAYBASE::ARRAYBASE(const char* name, uint32_t capacity, bool activeAtDeclaration)
    : name_(name), capacity_(capacity), active_(false) {
    Registry().push_back(this);
    if (activeAtDeclaration) {
        // Columns are declared after their pool; they are sized when they register.
        active_ = true;
        inUse_.assign(capacity_, false);
    }
}

std::vector<ARRAYBASE*>& ARRAYBASE::Registry() {
    static std::vector<ARRAYBASE*> registry;
    return registry;
}

void ARRAYBASE::AddStripe(ARRAYSTRIPE_BASE* stripe) {
    stripes_.push_back(stripe);
    if (active_) stripe->Resize(capacity_);
}

void ARRAYBASE::Activate(uint32_t capacity) {
    ASSERT(next_ == 1, std::string("record store ") + name_ + " resized after first use\n");
    ASSERT(capacity >= 2 && capacity <= (1u << 30), std::string("bad capacity for record store ") + name_ + "\n");
    Resize(capacity);
    active_ = true;
}

void ARRAYBASE::Grow() {
    // Indices are signed 32-bit: 2^30 records is the most a pool holds.
    ASSERT(capacity_ < (1u << 30), std::string("record store ") + name_ + " is exhausted\n");
    Resize(capacity_ * 2);
}

void ARRAYBASE::Resize(uint32_t capacity) {
    // Memory that cannot be had ends the process like an exhausted pool (a large capacity from
    // the command line, or growth on a full machine), never with an exception.
    try {
        inUse_.resize(capacity, false);
        for (ARRAYSTRIPE_BASE* s : stripes_) s->Resize(capacity);
    } catch (const std::exception&) {
        DUZ_AssertFail(__FILE__, __func__, __LINE__,
                       std::string("record store ") + name_ + " cannot hold " + std::to_string(capacity) +
                           " records: out of memory\n");
    }
    capacity_ = capacity;
}

int32_t ARRAYBASE::New() {
    ASSERT(active_, std::string("record store ") + name_ + " used before DUZ_Init\n");
    int32_t index;
    if (recycle_ && !freeStack_.empty()) {
        index = freeStack_.back();
        freeStack_.pop_back();
        --freeCount_;
    } else {
        if (static_cast<uint32_t>(next_) >= capacity_) Grow();
        index = next_++;
    }
    inUse_[static_cast<size_t>(index)] = true;
    return index;
}

void ARRAYBASE::Free(int32_t index) {
    ASSERT(index > 0 && index < next_ && inUse_[static_cast<size_t>(index)],
           std::string("record store ") + name_ + ": freeing index " + std::to_string(index) + " that is not in use\n");
    inUse_[static_cast<size_t>(index)] = false;
    ++freeCount_;
    if (recycle_) freeStack_.push_back(index);
}

bool ARRAYBASE::InUse(int32_t index) const {
    return index > 0 && index < next_ && inUse_[static_cast<size_t>(index)];
}

void ARRAYBASE::Memset(int32_t index, int byte) {
    ASSERT(index > 0 && index < next_, std::string("record store ") + name_ + ": index " + std::to_string(index) +
                                           " was never handed out\n");
    for (ARRAYSTRIPE_BASE* s : stripes_) s->Clear(index, byte);
}

void InitializeStripes(uint32_t maxSec, uint32_t maxRtn, uint32_t maxSym, bool recycle, bool recycleRtn) {
    for (ARRAYBASE* base : ARRAYBASE::Registry()) {
        std::string name = base->Name();
        bool isRtn = name == "rtn pool";
        if (!base->Active()) {
            uint32_t capacity = base->Capacity();
            if (name == "img pool") capacity = 1024;
            else if (name == "sec pool") capacity = maxSec;
            else if (isRtn) capacity = maxRtn;
            else if (name == "sym pool") capacity = maxSym;
            base->Activate(capacity);
        }
        base->SetRecycle(isRtn ? (recycle && recycleRtn) : recycle);
    }
}
