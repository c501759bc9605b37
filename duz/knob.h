// Options of the kit: option objects registered by family, the command-line parser DUZ_Init
// and the option summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum KNOB_MODE {
    KNOB_MODE_INVALID = 0,
    KNOB_MODE_OVERWRITE = 1,
    KNOB_MODE_WRITEONCE = 2,
};

class KNOB_BASE {
  public:
    KNOB_BASE(KNOB_MODE mode, const std::string& family, const std::string& name, const std::string& defaultValue,
              const std::string& purpose, const std::string& prefix);
    virtual ~KNOB_BASE();
    KNOB_BASE(const KNOB_BASE&) = delete;
    KNOB_BASE& operator=(const KNOB_BASE&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& Family() const { return family_; }
    const std::string& DefaultValue() const { return default_; }
    const std::string& Purpose() const { return purpose_; }
    KNOB_MODE Mode() const { return mode_; }
    virtual bool IsBool() const = 0;
    // The current value as text.
    virtual std::string ValueString() const = 0;
    // Sets the value from text; false when the text is not a value of this kind.
    virtual bool SetFromString(const std::string& text) = 0;
    // Back to the default value (tests).
    virtual void Reset() = 0;
    bool WasSet() const { return set_; }
    // The command line gave the option this text (the parser calls it after SetFromString).
    void NoteGiven(const std::string& text) {
        set_ = true;
        givenText_ = text;
    }
    const std::string& GivenText() const { return givenText_; }

    // Summary of every enabled option: families by name, each under its header; the options of
    // a family by name, each with its default and purpose (layout in knob.cpp).
    static std::string StringKnobSummary();
    static std::vector<KNOB_BASE*>& Registry();
    static KNOB_BASE* Find(const std::string& name);

  protected:
    friend bool DUZ_Init(int argc, char* argv[]);
    friend void DUZ_ResetKnobsForTesting();
    bool set_ = false;
    std::string givenText_;

  private:
    KNOB_MODE mode_;
    std::string family_;
    std::string name_;
    std::string default_;
    std::string purpose_;
    std::string prefix_;
};

template <class T>
class KNOB;

template <>
class KNOB<bool> : public KNOB_BASE {
  public:
    KNOB(KNOB_MODE mode, const std::string& family, const std::string& name, const std::string& defaultValue,
         const std::string& purpose, const std::string& prefix = "");
    bool Value() const { return value_; }
    operator bool() const { return value_; }
    bool IsBool() const override { return true; }
    std::string ValueString() const override { return value_ ? "1" : "0"; }
    bool SetFromString(const std::string& text) override;
    void Reset() override;

  private:
    bool value_;
};

template <>
class KNOB<std::string> : public KNOB_BASE {
  public:
    KNOB(KNOB_MODE mode, const std::string& family, const std::string& name, const std::string& defaultValue,
         const std::string& purpose, const std::string& prefix = "");
    const std::string& Value() const { return value_; }
    operator const std::string&() const { return value_; }
    bool IsBool() const override { return false; }
    std::string ValueString() const override { return value_; }
    bool SetFromString(const std::string& text) override;
    void Reset() override { value_ = DefaultValue(); set_ = false; }

  private:
    std::string value_;
};

template <>
class KNOB<uint32_t> : public KNOB_BASE {
  public:
    KNOB(KNOB_MODE mode, const std::string& family, const std::string& name, const std::string& defaultValue,
         const std::string& purpose, const std::string& prefix = "");
    uint32_t Value() const { return value_; }
    operator uint32_t() const { return value_; }
    bool IsBool() const override { return false; }
    std::string ValueString() const override { return std::to_string(value_); }
    bool SetFromString(const std::string& text) override;
    void Reset() override;

  private:
    uint32_t value_;
};

// The header of a family in the summary.
class KNOB_COMMENT {
  public:
    KNOB_COMMENT(const std::string& family, const std::string& header);
    ~KNOB_COMMENT();
    KNOB_COMMENT(const KNOB_COMMENT&) = delete;
    KNOB_COMMENT& operator=(const KNOB_COMMENT&) = delete;
    const std::string& Family() const { return family_; }
    const std::string& Header() const { return header_; }
    static std::vector<KNOB_COMMENT*>& Registry();

  private:
    std::string family_;
    std::string header_;
};

// Parses the command line into the option objects and starts the kit (message types off,
// record stores set up). True: a command-line error (already reported on standard error) or a
// help request; false: the options hold their values.
// Stand-alone program: every element after argv[0] is parsed. Plug-in (ClientInt()->engine set
// by the engine): argv is the engine's command line, and the tool's arguments are the elements
// from the tool's path (the element after "-t") up to "--"; without that part the process ends
// with a fatal error.
// Options of the families "supported" and "supported:basic" are accepted only when the first
// element parsed is the developer switch DUZ_DEVELOPER_SWITCH.
bool DUZ_Init(int argc, char* argv[]);
// True once DUZ_Init has succeeded.
bool DUZ_Initialized();

// The developer switch that enables the "supported" families (and lists them in the summary).
constexpr const char* DUZ_DEVELOPER_SWITCH = "-duz_developer";
// True when the family's options may be given and are listed.
bool KNOB_FamilyEnabled(const std::string& family);

// Tests only: every option back to its default and not set, the developer switch off.
void DUZ_ResetKnobsForTesting();

// The kit's own options.
extern KNOB<uint32_t> KnobMaxSec;
extern KNOB<uint32_t> KnobMaxRtn;
extern KNOB<uint32_t> KnobMaxSym;
extern KNOB<bool> KnobRecycle;
extern KNOB<bool> KnobRecycleRtn;
// The engine's switch for routines of code generated at run time ("duztool:sym"); the image
// model does not read it.
extern KNOB<bool> KnobJitRoutines;
