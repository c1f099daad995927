// EBCDIC code page 037 for the printable ASCII characters the host screens use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::hostsim {

// ASCII text to CP037; characters outside 0x20..0x7E become an EBCDIC blank.
std::string ToEbcdic(std::string_view ascii);
// CP037 to ASCII; codes without a printable ASCII character (null included)
// become '?' unless they are blank or null, which become ' '.
std::string FromEbcdic(std::string_view ebcdic);
// One code; 0 when the code has no printable ASCII character.
char EbcdicToAscii(uint8_t code);

}  // namespace tarvo::hostsim
