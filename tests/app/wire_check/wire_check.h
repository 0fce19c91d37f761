// The wire format's routines against the C library's, case by case, on the host and the board.
//
// Number tokens go to Parse_Number and to strtol with the number rule's bounds; command lines
// to Line_Read and to strtok with strtol; status frames, written one after another into the
// same text as the firmware writes them, to Frame_FormatStatus and to snprintf. The cases come from a fixed generator, so every build
// runs the same ones, and the report names each boundary case and digests the rest. The host
// program and the board image (in the emulator) each write one report; the board test
// compares the two byte for byte, and each report counts where ours and the library differ.
#pragma once

#include <cstdint>
#include <string_view>

// Where the report goes, a piece of text at a time.
using WireCheck_Write = void (*)(std::string_view text);

// Runs every case and writes the report, which ends with the line "end\n". Returns the number
// of cases in which ours and the library disagreed.
std::uint32_t WireCheck_Run(WireCheck_Write write);
