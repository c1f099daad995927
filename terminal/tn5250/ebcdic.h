// EBCDIC code page 037, the host screen's character set.
#pragma once

#include <cstdint>

namespace tarvo {

// A printable ASCII character (0x21..0x7E) for its CP037 code; a blank for
// every other code, 0x00 and 0x40 included.
uint8_t EbcdicToAscii(uint8_t e);
// The CP037 code of a printable ASCII character other than blank; 0x00 for
// 0x00; 0x40 for every other byte.
uint8_t AsciiToEbcdic(uint8_t a);

}  // namespace tarvo
