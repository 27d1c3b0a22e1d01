#pragma once

// How deeply a JSON text nests its lists and objects, told before any parser sees it: a deeply nested
// text costs the parser time and memory out of all proportion, and copying or destroying the parsed
// value recurses once per level. Plain C++ without Qt: the application's JSON reader, the core and the
// core service all read with this one limit.

#include <cstddef>
#include <string_view>

namespace tavrin::jsontext {

// The deepest nesting of lists and objects a text may have; no document or answer of ours nests anywhere
// near this.
inline constexpr std::size_t kMaxNesting = 512;

// True when text opens more than kMaxNesting lists and objects at once (strings are skipped).
inline bool nestsTooDeeply(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

} // namespace tavrin::jsontext
