// reelcopy -V: the output read back and checked against what was copied.
#pragma once

// The exit status of a copy whose output, read back, differs from what the
// copy wrote (the copy itself is not undone).
inline constexpr int verify_differs = 9;

// Before the copy: the engine shows every output block.  Where the input is
// an image file read as it stands (no compression) and the copy changes no
// byte (swapped: -s), the read-back is compared with the input read again,
// and the copy only counts each file's bytes; otherwise the digests of what
// was written start.  Returns 0, or -1 when OpenSSL cannot make a digest.
int t_verify_setup(bool swapped);
// After any positioning of the output, before the copy: where it begins.
void t_verify_start();
// A mark has ended a file of the output.
void t_verify_file_end();
// After the closing mark: the output read back and compared, each file
// that differs said on standard error, and with append (-a) the output left
// before the closing mark.  Returns the number of files that differ, or -1
// when the output could not be read back.  Closes o_file.
int t_verify_output(bool append);
