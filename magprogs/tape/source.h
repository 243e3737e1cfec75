// Where the bytes of an image come from: a file read at any offset, or a
// stream (a pipe, a decompressor) read once from its start.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Bytes in order, once: a pipe, or a decompressor over one.
class byte_stream {
 public:
  virtual ~byte_stream() = default;
  // Up to n bytes; 0 at the end, -1 with errno set on failure.
  virtual ssize_t pull(unsigned char *p, size_t n) = 0;
  // The compression read through ("gzip"), or nullptr for none.
  virtual const char *compression() const { return nullptr; }
};

// A compression named by the first bytes of a file, or nullptr.
const char *compression_magic(const unsigned char *p, size_t n);

// The stream of fd, after the bytes `head` already read from it,
// decompressed when `compression` names one.  nullptr with errno set when
// the decompressor cannot be set up.
std::unique_ptr<byte_stream> open_stream(int fd, std::vector<unsigned char> head, const char *compression);

class byte_source {
 public:
  virtual ~byte_source() = default;
  // The bytes [off, off + len): a pointer to them, valid until the next call,
  // with *got set to how many there are (fewer only at the end).  nullptr
  // with errno set when they cannot be read (ESPIPE: behind a stream).
  virtual const unsigned char *at(off_t off, size_t len, size_t &got) = 0;
  // Nothing before off is asked for again.
  virtual void release(off_t /*off*/) {}
  virtual bool seekable() const = 0;
  // Bytes of the image; on a stream those seen so far.
  virtual int64_t size() const = 0;
  // A stream's compression, or nullptr.
  virtual const char *compression() const { return nullptr; }
  // A stream keeps in memory the bytes of a record of at most n bytes (and
  // of a block the tools read, whatever n), and no more: a codec asks for
  // no record longer than most_held(), and at() fails with EFBIG for bytes
  // beyond what the stream keeps.  A file has no such limit.
  virtual void hold(size_t /*n*/) {}
  virtual uint64_t most_held() const { return UINT64_MAX; }
  // At the end of the tape's data: a compressed stream is read on to its
  // end and checked there.  0 when it ends soundly (and for anything that
  // is not compressed); -1 with errno EIO and tape_reason() set when its
  // check fails, it is cut off, or bytes that are no part of it follow it,
  // the same at every call after.
  virtual int finish() { return 0; }
  // Writing (a file only): cuts the file at `at`, then appends the bytes.
  // On failure the file is cut back to `at` and -1 returned with errno set;
  // *written tells the bytes that did reach the file before the failure.
  virtual int put(off_t /*at*/, const unsigned char * /*p*/, size_t /*n*/, size_t &written) {
    written = 0;
    errno = EBADF;
    return -1;
  }
  // Cuts the file at `at` (after a failure, to keep whole objects only).
  virtual int cut(off_t /*at*/) {
    errno = EBADF;
    return -1;
  }
  virtual int sync() { return 0; }
};

std::unique_ptr<byte_source> file_source(int fd, int64_t size);
std::unique_ptr<byte_source> stream_source(std::unique_ptr<byte_stream> s);
