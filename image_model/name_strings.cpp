#include "image_model/name_strings.h"

#include <new>
#include <vector>

#include "duz/util.h"

// Under AddressSanitizer every string is a heap allocation of its own, so that a use after
// free or a leak of a name is still reported.
#if !DUZ_ADDRESS_SANITIZER
namespace {

union SLOT {
    SLOT* nextFree;
    alignas(std::string) unsigned char bytes[sizeof(std::string)];
};

class SLOT_POOL {
  public:
    void* Take() {
        if (free_ == nullptr) AddBlock();
        SLOT* slot = free_;
        free_ = slot->nextFree;
        return slot;
    }
    void Give(void* p) {
        SLOT* slot = static_cast<SLOT*>(p);
        slot->nextFree = free_;
        free_ = slot;
    }

  private:
    void AddBlock() {
        constexpr size_t kSlots = 2048;
        SLOT* block = static_cast<SLOT*>(::operator new(kSlots * sizeof(SLOT)));
        blocks_.push_back(block);
        for (size_t i = kSlots; i-- > 0;) {
            block[i].nextFree = free_;
            free_ = &block[i];
        }
    }

    SLOT* free_ = nullptr;
    std::vector<SLOT*> blocks_;  // kept until the process ends
};

// Never destroyed: records may still own names while other static objects go away at exit.
SLOT_POOL& Pool() {
    static SLOT_POOL* pool = new SLOT_POOL;
    return *pool;
}

}  // namespace
#endif

std::string* NewNameString(const std::string& name) {
#if DUZ_ADDRESS_SANITIZER
    return new std::string(name);
#else
    void* slot = Pool().Take();
    try {
        return new (slot) std::string(name);
    } catch (...) {
        Pool().Give(slot);
        throw;
    }
#endif
}

void DeleteNameString(const std::string* name) {
    if (name == nullptr) return;
#if DUZ_ADDRESS_SANITIZER
    delete name;
#else
    name->~basic_string();
    Pool().Give(const_cast<std::string*>(name));
#endif
}
