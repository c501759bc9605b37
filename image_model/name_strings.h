// The name strings that symbol and routine records own. A large image has one per symbol, so
// they are kept in slots of large blocks rather than in one heap allocation each; freed slots are
// reused. Like the rest of the image model, not for use by several threads at once.
#pragma once

#include <string>

// A new string holding name.
std::string* NewNameString(const std::string& name);
// Destroys a string made by NewNameString and gives its slot back; null does nothing.
void DeleteNameString(const std::string* name);
