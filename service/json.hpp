// The JSON string encoder of the handshake and the tail stream. Its escaping
// is exact: HTML-significant characters, U+2028/U+2029, and one \ufffd for
// each byte that is not valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace halvoren {

// Appends the escaped form of `bytes` (without the surrounding quotes).
void appendJsonEscaped(std::string& out, std::string_view bytes);

// `bytes` as one JSON string, quotes included.
std::string jsonString(std::string_view bytes);

// Encodes one JSON string that arrives in pieces. A UTF-8 sequence cut at the
// end of a piece is held back and joined with the next piece, so the output
// equals jsonString of all the pieces at once; finish() ends the string (an
// incomplete sequence left then becomes one \ufffd per byte).
class jsonStringEncoder {
public:
    // Appends the escaped text of `piece` to `out`.
    void add(std::string& out, std::string_view piece);
    // Appends what is held back, escaped, to `out`.
    void finish(std::string& out);

private:
    std::string pending_; // at most 3 bytes of a cut sequence
};

} // namespace halvoren
