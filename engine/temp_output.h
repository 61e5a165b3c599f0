#pragma once

#include <string>

#include "engine/status.h"
#include "engine/output.h"

// The path of OUTPUT.TMP in the directory of `path`. The directory part ends
// at the last occurrence of the first of `separators` that occurs in the path
// at all; a name without a separator gives the bare OUTPUT.TMP. The joining
// separator is always a forward slash.
std::string make_temp_path(const std::string& path, const char* separators);

// Opens OUTPUT.TMP beside `beside` as the output, truncating a regular file
// already there. Anything else at that name (a symbolic link, a FIFO, a
// device, a directory) is refused. When OUTPUT.TMP is the source itself, the
// range goes to a file of its own that takes OUTPUT.TMP's place at the end.
bool open_temp_output(const std::string& beside, int source_fd, Output* out);

// The in-place way: the range goes to OUTPUT.TMP beside the destination, which
// then replaces the destination. Only a regular file is replaced
// (kCannotDelete otherwise); kCannotCreate when OUTPUT.TMP cannot be opened.
Status open_in_place(const std::string& destination, int source_fd, Output* out);

// Puts a finished temporary file in the place it was made for.
// kCannotRename when that fails (the replaced name then keeps its old file),
// or when the change cannot be made durable.
Status complete_replacement(Output& out);
