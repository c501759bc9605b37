/*
 * Parses command-line options into self-registering option objects, starts the kit, and builds the
 * option summary. Each KNOB adds itself to a static registry when constructed and removes itself
 * when destroyed. Parse finds each option by name, sets it with SetFromString and records it with
 * NoteGiven. DUZ_Init picks which part of argv to parse, runs Parse, turns off the warning, phase
 * and information messages, and on its first success sizes the record stores from the capacity and
 * recycle options. developerMode, set by each Parse, decides whether the "supported" families are
 * accepted and listed.
 */
#include "duz/knob.h"

#include <algorithm>
#include <map>

#include "duz/client.h"
#include "duz/messages.h"
#include "duz/record_store.h"

namespace {
// Set only after the record stores are set up, so a later successful DUZ_Init parses again but
// leaves the stores as they are.
bool initialized = false;
// Written by every Parse from the first element of its span and read by KNOB_FamilyEnabled, so the
// summary lists what the last parse enabled.
bool developerMode = false;

// Capacities the record stores accept (see ARRAYBASE::Activate).
constexpr uint32_t kMinCapacity = 2;
// 2^30 = 1073741824. Checking the same bounds as Activate lets a bad capacity be reported as a
// command-line error instead of ending in an assertion.
constexpr uint32_t kMaxCapacity = 1u << 30;

bool ParseUnsigned(const std::string& text, uint32_t& out) {
    // At most 10 digits keeps v below 10^10, so it cannot overflow uint64_t before the check
    // below. For example, "4294967296" passes this length test and fails at UINT32_MAX. Signs and
    // spaces are rejected, and out is written only on success.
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

// Compares addresses, because the capacity options are the three objects defined at the end of
// this file.
bool IsCapacityKnob(const KNOB_BASE* k) { return k == &KnobMaxSec || k == &KnobMaxRtn || k == &KnobMaxSym; }

// Headers of the families the kit knows, used when no KNOB_COMMENT names one.
std::string KitFamilyHeader(const std::string& family) {
    if (family == "duztool") return "Tool controls";
    if (family == "kit") return "Kit controls";
    if (family == "supported") return "Supported controls";
    if (family == "supported:basic") return "Supported basic controls";
    return family;
}

// Families whose options are accepted only after the developer switch.
bool IsDeveloperFamily(const std::string& family) { return family == "supported" || family == "supported:basic"; }

// Always returns true, so a caller can return its result as Parse's error result.
bool CommandLineError(const std::string& text) {
    MessageTypeError.Message(text + "\n");
    return true;
}

// The elements to parse: [first, end) of argv.
struct Span {
    int first;
    int end;
};

// Plug-in: the tool's arguments are argv[path + 1 .. "--"), path being the element after "-t".
Span ToolPart(int argc, char* argv[]) {
    int t = 1;
    while (t < argc && std::string(argv[t]) != "-t") ++t;
    int path = t + 1;
    int dashes = path + 1;
    while (dashes < argc && std::string(argv[dashes]) != "--") ++dashes;
    // Fatal when there is no "-t", nothing follows it, "--" directly follows it, or no "--" comes
    // after the path. Example: "engine -t tool.so -a 1 -- app" gives t=1, path=2 and dashes=5, so
    // the span is [3,5): "-a 1".
    if (t >= argc || path >= argc || std::string(argv[path]) == "--" || dashes >= argc)
        DUZ_FatalError("the engine's command line has no tool part \"-t TOOL [tool options] --\"\n");
    return {path + 1, dashes};
}

// Parses argv[span]: false on success, true on a help request or after reporting an error.
bool Parse(char* argv[], Span span) {
    int i = span.first;
    // The switch counts only as the first element of the span. An empty span leaves developer mode
    // off.
    developerMode = i < span.end && std::string(argv[i]) == DUZ_DEVELOPER_SWITCH;
    if (developerMode) ++i;
    for (; i < span.end; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "-help") return true;
        if (arg == DUZ_DEVELOPER_SWITCH)
            return CommandLineError(std::string("the developer switch ") + DUZ_DEVELOPER_SWITCH +
                                    " must be the first option");
        if (arg.size() < 2 || arg[0] != '-')
            return CommandLineError("unexpected element \"" + arg + "\" where an option is expected");
        // Only the first dash is stripped, so "--x" looks up the name "-x".
        KNOB_BASE* knob = KNOB_BASE::Find(arg.substr(1));
        // Options of a family that is never enabled are unknown on the command line.
        if (!knob || (!KNOB_FamilyEnabled(knob->Family()) && !IsDeveloperFamily(knob->Family())))
            return CommandLineError("unknown option " + arg);
        // Reached only for a developer family without the switch, which gets its own message.
        if (!KNOB_FamilyEnabled(knob->Family()))
            return CommandLineError("option " + arg + " needs the developer switch " + DUZ_DEVELOPER_SWITCH +
                                    " as the first option");
        std::string value;
        if (knob->IsBool()) {
            value = "1";
            // The next element becomes the value only when it does not start with '-'. "-recycle
            // 0" sets false, while "-recycle -max_sec 8" sets true and leaves "-max_sec" as the
            // next option. An empty element is taken as a value and rejected.
            if (i + 1 < span.end && argv[i + 1][0] != '-') {
                value = argv[++i];
                if (value != "0" && value != "1")
                    return CommandLineError("option " + arg + " takes 0 or 1, not \"" + value + "\"");
            }
        } else {
            // Non-boolean options always consume the next element, even when it starts with '-'.
            if (i + 1 >= span.end) return CommandLineError("option " + arg + " needs a value");
            value = argv[++i];
        }
        // Kept so that a rejected value leaves the option as it was.
        const std::string before = knob->ValueString();
        if (!knob->SetFromString(value) ||
            (IsCapacityKnob(knob) &&
             (static_cast<const KNOB<uint32_t>*>(knob)->Value() < kMinCapacity ||
              static_cast<const KNOB<uint32_t>*>(knob)->Value() > kMaxCapacity))) {
            knob->SetFromString(before);
            return CommandLineError("option " + arg + " takes a number from " + std::to_string(kMinCapacity) +
                                    " to " + std::to_string(kMaxCapacity) + ", not \"" + value + "\"");
        }
        // set_ is set only by NoteGiven, so the first occurrence always passes this test.
        // Repeating the same value is accepted: "-max_sec 100 -max_sec 100" passes, while
        // "-max_sec 100 -max_sec 200" is fatal.
        if (knob->WasSet() && knob->Mode() == KNOB_MODE_WRITEONCE && knob->ValueString() != before)
            DUZ_FatalError("option " + arg + " can be given once: it holds \"" + before + "\" and cannot take \"" +
                           value + "\"\n");
        knob->NoteGiven(value);
    }
    return false;
}
}  // namespace

KNOB_BASE::KNOB_BASE(KNOB_MODE mode, const std::string& family, const std::string& name,
                     const std::string& defaultValue, const std::string& purpose, const std::string& prefix)
    : mode_(mode), family_(family), name_(name), default_(defaultValue), purpose_(purpose), prefix_(prefix) {
    // The registry is a function-local static, so it exists before the first global option is
    // constructed, whatever the initialization order.
    Registry().push_back(this);
}

KNOB_BASE::~KNOB_BASE() {
    auto& r = Registry();
    // Removes every entry for this object.
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

std::vector<KNOB_BASE*>& KNOB_BASE::Registry() {
    static std::vector<KNOB_BASE*> registry;
    return registry;
}

KNOB_BASE* KNOB_BASE::Find(const std::string& name) {
    // Linear search in registration order; when two options share a name, the first registered
    // wins.
    for (KNOB_BASE* k : Registry())
        if (k->Name() == name) return k;
    return nullptr;
}

// Layout: the families in order of name, separated by an empty line; each family starts with
// its header line (the KNOB_COMMENT text, else the kit's header for the family, else the
// family's name), then one entry per option
// in order of name:
//   -NAME  [default VALUE]
//       PURPOSE
// Lines end with a line feed except the last one (the tools' usage adds it).
std::string KNOB_BASE::StringKnobSummary() {
    // std::map orders the families by name. Options of disabled families are left out entirely.
    std::map<std::string, std::vector<KNOB_BASE*>> byFamily;
    for (KNOB_BASE* k : Registry())
        if (KNOB_FamilyEnabled(k->Family())) byFamily[k->Family()].push_back(k);
    std::string out;
    for (auto& [family, knobs] : byFamily) {
        std::string header = KitFamilyHeader(family);
        // The first KNOB_COMMENT registered for the family takes precedence over the kit's header.
        for (KNOB_COMMENT* c : KNOB_COMMENT::Registry())
            if (c->Family() == family) {
                header = c->Header();
                break;
            }
        // The "\n\n" between families gives the empty separating line, and nothing is appended
        // after the last entry.
        if (!out.empty()) out += "\n\n";
        out += header;
        // A stable sort keeps options with equal names in registration order.
        std::stable_sort(knobs.begin(), knobs.end(),
                         [](const KNOB_BASE* a, const KNOB_BASE* b) { return a->Name() < b->Name(); });
        for (const KNOB_BASE* k : knobs)
            out += "\n-" + k->Name() + "  [default " + k->DefaultValue() + "]\n    " + k->Purpose();
    }
    return out;
}

KNOB<bool>::KNOB(KNOB_MODE mode, const std::string& family, const std::string& name, const std::string& defaultValue,
                 const std::string& purpose, const std::string& prefix)
    : KNOB_BASE(mode, family, name, defaultValue, purpose, prefix), value_(defaultValue == "1") {}

bool KNOB<bool>::SetFromString(const std::string& text) {
    // On rejection the value stays unchanged.
    if (text != "0" && text != "1") return false;
    value_ = text == "1";
    return true;
}

// givenText_ is left as it is; DUZ_ResetKnobsForTesting clears it.
void KNOB<bool>::Reset() {
    value_ = DefaultValue() == "1";
    set_ = false;
}

KNOB<std::string>::KNOB(KNOB_MODE mode, const std::string& family, const std::string& name,
                        const std::string& defaultValue, const std::string& purpose, const std::string& prefix)
    : KNOB_BASE(mode, family, name, defaultValue, purpose, prefix), value_(defaultValue) {}

bool KNOB<std::string>::SetFromString(const std::string& text) {
    // Every text is accepted, including the empty one.
    value_ = text;
    return true;
}

KNOB<uint32_t>::KNOB(KNOB_MODE mode, const std::string& family, const std::string& name,
                     const std::string& defaultValue, const std::string& purpose, const std::string& prefix)
    : KNOB_BASE(mode, family, name, defaultValue, purpose, prefix), value_(0) {
    // A default that does not parse leaves the value at 0, because ParseUnsigned writes only on
    // success.
    ParseUnsigned(defaultValue, value_);
}

bool KNOB<uint32_t>::SetFromString(const std::string& text) { return ParseUnsigned(text, value_); }

void KNOB<uint32_t>::Reset() {
    // Zeroed first so that a default that does not parse resets to 0 rather than keeping the
    // current value.
    value_ = 0;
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

KNOB_COMMENT::~KNOB_COMMENT() {
    auto& r = Registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

// Any family not named here is never enabled, so its options are unknown on the command line and
// missing from the summary.
bool KNOB_FamilyEnabled(const std::string& family) {
    if (family == "duztool" || family == "duztool:sym" || family == "kit") return true;
    return IsDeveloperFamily(family) && developerMode;
}


// The defaults of 16384 lie within [2, 2^30]. Write-once means a second, different value is fatal.
KNOB<uint32_t> KnobMaxSec(KNOB_MODE_WRITEONCE, "kit", "max_sec", "16384", "Initial capacity of the section pool");
KNOB<uint32_t> KnobMaxRtn(KNOB_MODE_WRITEONCE, "kit", "max_rtn", "16384", "Initial capacity of the routine pool");
KNOB<uint32_t> KnobMaxSym(KNOB_MODE_WRITEONCE, "kit", "max_sym", "16384", "Initial capacity of the symbol pool");
KNOB<bool> KnobRecycle(KNOB_MODE_WRITEONCE, "kit", "recycle", "1", "Reuse freed stripe elements");
KNOB<bool> KnobRecycleRtn(KNOB_MODE_WRITEONCE, "kit", "recycle_rtn", "1", "Reuse freed rtn");
KNOB<bool> KnobJitRoutines(KNOB_MODE_WRITEONCE, "duztool:sym", "jit_routines", "0",
                           "Accept routines that generated code reports at run time (engine side).");

bool DUZ_Initialized() { return initialized; }

void DUZ_ResetKnobsForTesting() {
    for (KNOB_BASE* k : KNOB_BASE::Registry()) {
        k->Reset();
        // Reset restores only the value and the set flag, so the given text is cleared here.
        k->givenText_.clear();
    }
    developerMode = false;
}

bool DUZ_Init(int argc, char* argv[]) {
    // Stand-alone default: every element after argv[0].
    Span span{1, argc};
    if (ClientInt()->engine != nullptr) span = ToolPart(argc, argv);
    // On an error or a help request, the message types and stores are left untouched.
    if (Parse(argv, span)) return true;
    // MessageTypeError stays on, so later command-line errors are still printed.
    MessageTypeWarning.Enable(false);
    MessageTypePhase.Enable(false);
    MessageTypeInfo.Enable(false);
    if (!initialized) {
        // The options are read only here, at the first success; later parses do not resize the
        // stores.
        InitializeStripes(KnobMaxSec, KnobMaxRtn, KnobMaxSym, KnobRecycle, KnobRecycleRtn);
        initialized = true;
    }
    return false;
}
