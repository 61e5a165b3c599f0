#pragma once

#include <string>

#include "engine/status.h"
#include "engine/output.h"

// The path of OUTPUT.TMP in the directory of `path`. The directory part ends
// at the last occurrence of the first of `separators` that occurs in the path
// at all; a name without a separator gives the bare OUTPUT.TMP. The joining
// separator is always a forward slash.
std::string make_temp_path(const std::string& path, const char* separators);

// The three-word way: the range goes to a private file beside the source
// that becomes OUTPUT.TMP once complete. False when OUTPUT.TMP cannot be
// used (a symbolic link, directory, FIFO or device stands there) or the
// private file cannot be created; nothing is written then.
bool open_temp_output(const std::string& beside, int source_fd, Output* out);

// The in-place way: the range goes to a private file beside the destination,
// which then replaces the destination. Only a regular file is replaced
// (kCannotDelete otherwise); kCannotCreate when OUTPUT.TMP could not be used
// or the private file cannot be created.
Status open_in_place(const std::string& destination, int source_fd, Output* out);

// Gives a finished private file its target's name. In place, kCannotRename
// when the rename fails: the destination keeps its old file and the range is
// published as OUTPUT.TMP (or, when even that name cannot be taken, dropped);
// kWriteError, with the replaced name, when the renamed file cannot be made
// durable. In the three-word form, kCannotCreateTemp when OUTPUT.TMP cannot
// be taken.
Status complete_output(Output& out);
