// Growable record stores of the kit. A pool (ARRAYBASE) hands out indices from 1; each of its
// columns (ARRAYSTRIPE) stores one record per index, by value. When the next never-used index
// reaches the capacity, the capacity doubles and every column is reallocated (records move:
// hold indices, never addresses). Freed indices are reused most recently freed first while
// recycling is on. Records must be trivially copyable: they are zero-filled and moved as bytes.
//
// A column's storage is reserved at the capacity, not filled: every record below the capacity
// reads as zero until it is written, but the memory of a record is only touched once its index
// is handed out. A pool of 16384 records that holds ten costs a few pages, and growth copies
// only the records that were ever handed out.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "duz/messages.h"

class ARRAYSTRIPE_BASE;

class ARRAYBASE {
  public:
    // A pool that is active at declaration serves at once (the kit's own pools); the others wait
    // for InitializeStripes, which DUZ_Init calls.
    ARRAYBASE(const char* name, uint32_t capacity, bool activeAtDeclaration = false);
    ARRAYBASE(const ARRAYBASE&) = delete;
    ARRAYBASE& operator=(const ARRAYBASE&) = delete;

    int32_t New();
    void Free(int32_t index);
    void Memset(int32_t index, int byte);

    const char* Name() const { return name_; }
    uint32_t Capacity() const { return capacity_; }
    bool Active() const { return active_; }
    bool Recycle() const { return recycle_; }
    void SetRecycle(bool on) { recycle_ = on; }
    // True for an index that has been handed out and not freed since.
    bool InUse(int32_t index) const;
    // Number of indices in use.
    uint32_t Used() const { return static_cast<uint32_t>(next_ - 1) - freeCount_; }

    // Sets the capacity (before first use) and reserves every column at it.
    void Activate(uint32_t capacity);

    void AddStripe(ARRAYSTRIPE_BASE* stripe);
    static std::vector<ARRAYBASE*>& Registry();

  private:
    void Grow();
    // Moves the in-use marks and every column to storage of capacity records (contents kept).
    void Resize(uint32_t capacity);

    const char* name_;
    uint32_t capacity_;
    bool active_;
    bool recycle_ = false;
    int32_t next_ = 1;
    uint32_t freeCount_ = 0;        // indices freed and not handed out again (recycled or not)
    std::vector<int32_t> freeStack_;
    std::vector<bool> inUse_;
    std::vector<ARRAYSTRIPE_BASE*> stripes_;
};

class ARRAYSTRIPE_BASE {
  public:
    virtual ~ARRAYSTRIPE_BASE() = default;
    ARRAYSTRIPE_BASE(const ARRAYSTRIPE_BASE&) = delete;
    ARRAYSTRIPE_BASE& operator=(const ARRAYSTRIPE_BASE&) = delete;

    // Moves the column to fresh storage of capacity records: the first `used` records are
    // copied, every other record reads as zero. False when the memory cannot be had (the column
    // is then unchanged).
    bool Resize(uint32_t capacity, uint32_t used);
    void Clear(int32_t index, int byte) {
        std::memset(data_ + static_cast<size_t>(index) * recordSize_, byte, recordSize_);
    }
    // Bytes of storage the column holds (reserved, not necessarily touched).
    size_t ReservedBytes() const { return reservedBytes_; }

  protected:
    explicit ARRAYSTRIPE_BASE(size_t recordSize) : recordSize_(recordSize) {}
    unsigned char* data_ = nullptr;

  private:
    size_t recordSize_;
    size_t reservedBytes_ = 0;
};

template <class T>
class ARRAYSTRIPE : public ARRAYSTRIPE_BASE {
    static_assert(std::is_trivially_copyable_v<T>, "records are moved and cleared as bytes");

  public:
    ARRAYSTRIPE(ARRAYBASE* base, const char* name, const char* family)
        : ARRAYSTRIPE_BASE(sizeof(T)), base_(base), name_(name), family_(family) {
        base_->AddStripe(this);
    }
    T& operator[](int32_t index) { return Records()[static_cast<size_t>(index)]; }
    const T& operator[](int32_t index) const { return Records()[static_cast<size_t>(index)]; }
    T* Addr(int32_t index) { return &Records()[static_cast<size_t>(index)]; }
    ARRAYBASE* Base() const { return base_; }
    const char* Name() const { return name_; }
    const char* Family() const { return family_; }

  private:
    // The storage holds zero bytes or copies of records, which are trivially copyable.
    T* Records() const { return reinterpret_cast<T*>(data_); }

    ARRAYBASE* base_;
    const char* name_;
    const char* family_;
};

// Called by DUZ_Init. Pools not active at declaration (the image model's) get their capacity
// ("img pool" 1024, "sec pool", "rtn pool", "sym pool" from the kit's options; any other pool
// its declared capacity) and their columns. Every pool then recycles by recycle, the routine
// pool by recycle and recycleRtn together.
void InitializeStripes(uint32_t maxSec, uint32_t maxRtn, uint32_t maxSym, bool recycle, bool recycleRtn);
