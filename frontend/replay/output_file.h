// Opening the files the program writes on request (the --capture and --pin-log files, the
// capture_start call, the window's recording): a name the user gives may be anything, and what
// is there must not be destroyed by truncating it, nor may the open stall the device.
//
//   frame_recorder_open / pin_log_open -> output_file_open -> the caller writes to the descriptor
//
// Refused: the program's own files in the working folder (the flash file, its lock file, NIC.ini)
// and the names output_file_protect registered (the control socket), by name and by identity
// (a link to one of them is refused as well); anything that is neither a regular file nor a
// character device (a FIFO would block the open until a reader comes, a directory or a socket
// takes no bytes); an existing regular file that is not empty and does not hold what the caller
// writes (the recognise test: a capture file's magic, a pin log's heading). A character device
// (/dev/null, /dev/full) is written as it is. Front end's thread; the protected names are set
// before any output is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// True when the first bytes of an existing file (at most 16, fewer when the file is shorter)
// show a file of the kind the caller writes, which it may replace.
using OutputRecognise = bool (*)(const uint8_t* head, std::size_t length);

// The descriptor of path opened for writing, emptied, blocking and close-on-exec; kind names
// the file in messages ("capture file"). -1, with the reason in error (naming path), when it is
// refused or cannot be opened; a file this call made is removed again then.
int output_file_open(const std::string& path, const char* kind, OutputRecognise recognise, std::string& error);

// Adds a name that outputs never take (relative names are taken in the working folder).
void output_file_protect(const std::string& path);
