// What a file has beyond its bytes, on Windows.
#include "platform/metadata.h"

namespace platform {

// A new Windows file takes its rights from the directory's inherited ACL,
// as the file it replaces did; there are no mode bits to carry over.
bool read_metadata(int, Metadata*) { return true; }
Metadata new_file_metadata(const Directory&) { return Metadata(); }
Metadata without_privileges(const Metadata& metadata) { return metadata; }
Applied apply_metadata(int, const Metadata&) { return Applied::kDone; }
bool apply_set_id(int, const Metadata&) { return true; }

}  // namespace platform
