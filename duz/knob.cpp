#include "duz/knob.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "duz/messages.h"
#include "duz/record_store.h"

namespace {
bool initialized = false;

bool ParseUnsigned(const std::string& text, uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}
}  // namespace

KNOB_BASE::KNOB_BASE(KNOB_MODE mode, const std::string& family, const std::string& name,
                     const std::string& defaultValue, const std::string& purpose, const std::string& prefix)
    : mode_(mode), family_(family), name_(name), default_(defaultValue), purpose_(purpose), prefix_(prefix) {
    Registry().push_back(this);
}

KNOB_BASE::~KNOB_BASE() {
    auto& r = Registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

std::vector<KNOB_BASE*>& KNOB_BASE::Registry() {
    static std::vector<KNOB_BASE*> registry;
    return registry;
}

KNOB_BASE* KNOB_BASE::Find(const std::string& name) {
    for (KNOB_BASE* k : Registry())
        if (k->Name() == name) return k;
    return nullptr;
}

std::string KNOB_BASE::StringKnobSummary() {
    std::map<std::string, std::vector<KNOB_BASE*>> byFamily;
    for (KNOB_BASE* k : Registry()) byFamily[k->Family()].push_back(k);
    std::string out;
    for (auto& [family, knobs] : byFamily) {
        std::string header = family;
        for (KNOB_COMMENT* c : KNOB_COMMENT::Registry())
            if (c->Family() == family) header = c->Header();
        out += "\n" + header + ":\n";
        std::sort(knobs.begin(), knobs.end(), [](KNOB_BASE* a, KNOB_BASE* b) { return a->Name() < b->Name(); });
        for (KNOB_BASE* k : knobs)
            out += "-" + k->Name() + "  [default " + k->DefaultValue() + "]\n\t" + k->Purpose() + "\n";
    }
    return out;
}

KNOB<bool>::KNOB(KNOB_MODE mode, const std::string& family, const std::string& name, const std::string& defaultValue,
                 const std::string& purpose, const std::string& prefix)
    : KNOB_BASE(mode, family, name, defaultValue, purpose, prefix), value_(defaultValue == "1") {}

bool KNOB<bool>::SetFromString(const std::string& text) {
    if (text != "0" && text != "1") return false;
    value_ = text == "1";
    return true;
}

void KNOB<bool>::Reset() {
    value_ = DefaultValue() == "1";
    set_ = false;
}

KNOB<std::string>::KNOB(KNOB_MODE mode, const std::string& family, const std::string& name,
                        const std::string& defaultValue, const std::string& purpose, const std::string& prefix)
    : KNOB_BASE(mode, family, name, defaultValue, purpose, prefix), value_(defaultValue) {}

bool KNOB<std::string>::SetFromString(const std::string& text) {
    value_ = text;
    return true;
}

KNOB<uint32_t>::KNOB(KNOB_MODE mode, const std::string& family, const std::string& name,
                     const std::string& defaultValue, const std::string& purpose, const std::string& prefix)
    : KNOB_BASE(mode, family, name, defaultValue, purpose, prefix), value_(0) {
    ParseUnsigned(defaultValue, value_);
}

bool KNOB<uint32_t>::SetFromString(const std::string& text) { return ParseUnsigned(text, value_); }

void KNOB<uint32_t>::Reset() {
    ParseUnsigned(DefaultValue(), value_);
    set_ = false;
}

std::vector<KNOB_COMMENT*>& KNOB_COMMENT::Registry() {
    static std::vector<KNOB_COMMENT*> registry;
    return registry;
}

KNOB_COMMENT::KNOB_COMMENT(const std::string& family, const std::string& header) : family_(family), header_(header) {
    Registry().push_back(this);
}

KNOB<uint32_t> KnobMaxSec(KNOB_MODE_WRITEONCE, "kit", "max_sec", "16384", "initial capacity of the section pool");
KNOB<uint32_t> KnobMaxRtn(KNOB_MODE_WRITEONCE, "kit", "max_rtn", "16384", "initial capacity of the routine pool");
KNOB<uint32_t> KnobMaxSym(KNOB_MODE_WRITEONCE, "kit", "max_sym", "16384", "initial capacity of the symbol pool");
KNOB<bool> KnobRecycle(KNOB_MODE_WRITEONCE, "kit", "recycle", "1", "Reuse freed stripe elements");
KNOB<bool> KnobRecycleRtn(KNOB_MODE_WRITEONCE, "kit", "recycle_rtn", "1", "Reuse freed rtn");

bool DUZ_Initialized() { return initialized; }

bool DUZ_Init(int argc, char* argv[]) {
    bool failed = false;
    for (int i = 1; i < argc && !failed; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "-help") return true;
        if (arg.size() < 2 || arg[0] != '-') {
            MessageTypeError.Message("unexpected command-line element \"" + arg + "\"");
            return true;
        }
        KNOB_BASE* knob = KNOB_BASE::Find(arg.substr(1));
        if (!knob) {
            MessageTypeError.Message("unknown option \"" + arg + "\"");
            return true;
        }
        std::string value;
        if (knob->IsBool()) {
            value = "1";
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                value = argv[++i];
                if (value != "0" && value != "1") {
                    MessageTypeError.Message("option " + arg + " takes 0 or 1, not \"" + value + "\"");
                    return true;
                }
            }
        } else {
            if (i + 1 >= argc) {
                MessageTypeError.Message("option " + arg + " needs a value");
                return true;
            }
            value = argv[++i];
        }
        if (knob->WasSet() && knob->Mode() == KNOB_MODE_WRITEONCE && knob->givenText_ != value)
            DUZ_FatalError("option -" + knob->Name() + " is write-once: second value \"" + value +
                           "\" differs from \"" + knob->givenText_ + "\"");
        if (!knob->SetFromString(value)) {
            MessageTypeError.Message("bad value \"" + value + "\" for option " + arg);
            return true;
        }
        knob->set_ = true;
        knob->givenText_ = value;
    }
    MessageTypeWarning.Enable(false);
    MessageTypePhase.Enable(false);
    MessageTypeInfo.Enable(false);
    if (!initialized) {
        InitializeStripes(KnobMaxSec, KnobMaxRtn, KnobMaxSym, KnobRecycle, KnobRecycleRtn);
        initialized = true;
    }
    return false;
}
