#include "duz/record_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <exception>

#include "duz/util.h"
#if DUZ_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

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
    if (active_ && !stripe->Resize(capacity_, static_cast<uint32_t>(next_)))
        DUZ_AssertFail(__FILE__, __func__, __LINE__, std::string("record store ") + name_ + ": out of memory\n");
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
    bool ok = true;
    try {
        inUse_.resize(capacity, false);
    } catch (const std::exception&) {
        ok = false;
    }
    // Only the indices ever handed out (and the unused index 0) hold records worth copying.
    const uint32_t used = static_cast<uint32_t>(next_);
    for (size_t i = 0; ok && i < stripes_.size(); ++i) ok = stripes_[i]->Resize(capacity, used);
    if (!ok) {
        DUZ_AssertFail(__FILE__, __func__, __LINE__,
                       std::string("record store ") + name_ + " cannot hold " + std::to_string(capacity) +
                           " records: out of memory\n");
    }
    capacity_ = capacity;
}

bool ARRAYSTRIPE_BASE::Resize(uint32_t capacity, uint32_t used) {
    // Fresh anonymous pages read as zero and take no memory until they are written, so the
    // whole capacity is reserved at once and paid for record by record. A fresh mapping every
    // time, so that storage really moves on growth.
    const size_t bytes = static_cast<size_t>(capacity) * recordSize_;
    void* storage = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (storage == MAP_FAILED) return false;
#if DUZ_ADDRESS_SANITIZER
    // The leak checker looks for pointers in the heap, not in mappings of our own: the records
    // hold the only pointers to their names and buffers.
    __lsan_register_root_region(storage, bytes);
    if (data_ != nullptr) __lsan_unregister_root_region(data_, reservedBytes_);
#endif
    if (data_ != nullptr) {
        // Growth moves the old pages to the start of the new storage instead of copying them,
        // so the records are never held twice; where the system cannot move them they are
        // copied.
        const bool moved = capacity >= used && bytes >= reservedBytes_ &&
                           ::mremap(data_, reservedBytes_, reservedBytes_, MREMAP_MAYMOVE | MREMAP_FIXED, storage) ==
                               storage;
        if (!moved) {
            std::memcpy(storage, data_, static_cast<size_t>(std::min(used, capacity)) * recordSize_);
            ::munmap(data_, reservedBytes_);
        }
    }
    data_ = static_cast<unsigned char*>(storage);
    reservedBytes_ = bytes;
    return true;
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
