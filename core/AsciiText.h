// Letters folded to lower case byte by byte: for extensions, format names and
// preset names, which compare without case in ASCII alone (never by locale).
#pragma once

#include <cctype>
#include <string>

namespace sorvane {

inline std::string AsciiLower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace sorvane
