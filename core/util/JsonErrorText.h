#pragma once

#include <string>

namespace qk {

// The JSON library's error text without the piece of input it quotes. A parse error ends in
// "; last read: '<input near the error>'", optionally followed by "; expected <token>", and a
// number overflow reads "number overflow parsing '<number>'". The input may be an API secret or
// a server's answer holding a seed, and the exceptions that carry the text log themselves, so the
// quote goes; the position and the library's diagnosis stay. Only fixed texts are kept after the
// cut, so whatever the quoted input holds (quotes or a fake "; expected" included) none of it
// survives.
std::string jsonErrorWithoutInput(const std::string& message);

}  // namespace qk
