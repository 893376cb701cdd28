#pragma once
// Standard output and error as plain bytes. The Windows C runtime turns every line feed written
// to them into a carriage return and a line feed; a program whose messages end with exactly one
// line feed switches that off first.

namespace pelio::platform {

// No effect where the streams carry bytes unchanged already (Linux).
void use_binary_standard_streams();

}  // namespace pelio::platform
