// Bytes as the control socket's texts carry them: lower-case hexadecimal, two digits a byte
// (frames, files, serial lines), read back with blanks and colons between the bytes skipped.
// Pure functions, called by the control thread and the frame and serial hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// "0a1b...": two lower-case digits for each byte.
std::string hex_text(const uint8_t* bytes, std::size_t count);

// The bytes of a hexadecimal text (either case; ' ' and ':' between digits skipped) into out.
// Null when the text was whole bytes, else what is wrong with it ("holds a character that is no
// hexadecimal digit", "must hold whole bytes"), for the caller's message about its parameter.
const char* hex_text_bytes(const std::string& text, std::vector<uint8_t>& out);
