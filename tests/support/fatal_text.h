// Matching the kit's fatal messages in death tests.
#pragma once

#include <string>

// A regular expression that matches text literally.
inline std::string Literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// The kit's fatal message: the function, then the text (the source file and line come first).
inline std::string FatalIn(const std::string& function, const std::string& text) {
    return Literal(function) + ".*" + Literal(text);
}

// The same, with the text right after the function: the message names the function that
// raised it, "<file>:<line>: <function>: <text>".
inline std::string FatalFrom(const std::string& function, const std::string& text) {
    return Literal(": " + function + ": " + text);
}
