/*
 * Keeps one list of tool callbacks per fork point and runs them around the application's forks.
 * Registration appends under client master mode; DUZ_ForkBefore enters that mode and runs the
 * before list, and the mode stays held until an after-fork function or DUZ_ForkEndUnreported
 * leaves it.
 */
#include "duz/fork.h"

#include <vector>

#include "duz/client.h"

namespace {
struct ForkFunction {
    FORK_CALLBACK callback;
    void* arg;
};

std::vector<ForkFunction>& ForkFunctions(FPOINT point) {
    // Three lists, indexed by FPOINT values 0 to 2; the point must be checked before indexing.
    static std::vector<ForkFunction>* lists = new std::vector<ForkFunction>[3];
    return lists[point];
}

// Calls the callbacks of the point in registration order. A callback may register further
// functions: those of this point run from the next fork on.
void CallForkFunctions(FPOINT point, THREADID tid, const CONTEXT* ctxt) {
    std::vector<ForkFunction>& list = ForkFunctions(point);
    const size_t count = list.size();
    for (size_t i = 0; i < count; ++i) {
        // Copied, because a callback's push_back may reallocate the list.
        ForkFunction f = list[i];
        f.callback(tid, ctxt, f.arg);
    }
}
}  // namespace

bool DUZ_AddForkFunction(FPOINT point, FORK_CALLBACK callback, void* arg) {
    // FPOINT is unsigned, so one upper-bound test rejects every unknown point.
    if (point > FPOINT_AFTER_IN_CHILD || callback == nullptr) return false;
    EnterDuzClientMasterMode();
    CheckDuzClientLock("DUZ_AddForkFunction");
    ForkFunctions(point).push_back({callback, arg});
    ExitDuzClientMasterMode();
    return true;
}

void DUZ_ForkBefore(THREADID tid, const CONTEXT* ctxt) {
    EnterDuzClientMasterMode();
    CallForkFunctions(FPOINT_BEFORE, tid, ctxt);
}

void DUZ_ForkAfterInParent(THREADID tid, const CONTEXT* ctxt) {
    CallForkFunctions(FPOINT_AFTER_IN_PARENT, tid, ctxt);
    ExitDuzClientMasterMode();
}

void DUZ_ForkAfterInChild(THREADID tid, const CONTEXT* ctxt) {
    CallForkFunctions(FPOINT_AFTER_IN_CHILD, tid, ctxt);
    ExitDuzClientMasterMode();
}

void DUZ_ForkEndUnreported() { ExitDuzClientMasterMode(); }
